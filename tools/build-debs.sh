#!/bin/bash
# The Debian packages, built from a clean copy of the committed tree in
# build/deb/ (see tools/build-common.sh for settings):
#   appliance-updater_VERSION_armhf.deb   the updater for the device, cross-built
#   appliance-pkgtool_VERSION_ARCH.deb    the package tool for this machine
# Each package is listed and checked by lintian (an error or a warning fails
# the job; debian/*.lintian-overrides say why a tag is accepted). Then the
# armhf package is installed with dpkg into a throw-away armhf root beside
# mtd-utils:armhf (fetched with apt-get download into build/deb-cache), and
# the programs of both run there under qemu-arm-static; the package tool runs
# from its unpacked package.
set -euo pipefail
. "$(dirname "$0")/build-common.sh"

out=$UPDATE_BUILD_ROOT/deb
update_install_deps armhf

rm -rf "$out"
mkdir -p "$out/src"
# Only what is committed: a build tree or a stray file in the checkout must
# not reach a package.
git -C "$UPDATE_SRC" archive --format=tar HEAD | tar -x -C "$out/src"

export DEB_BUILD_OPTIONS="nocheck parallel=$UPDATE_JOBS"
(cd "$out/src" && dpkg-buildpackage -aarmhf -Pcross,nocheck -B -us -uc)
(cd "$out/src" && dpkg-buildpackage -B -us -uc)

shopt -s nullglob
device=("$out"/appliance-updater_*_armhf.deb)
host=("$out"/appliance-pkgtool_*_"$(dpkg --print-architecture)".deb)
if [ ${#device[@]} -ne 1 ] || [ ${#host[@]} -ne 1 ]; then
    echo "build-debs: expected one device and one host package in $out" >&2
    ls -l "$out" >&2
    exit 1
fi

for deb in "${device[0]}" "${host[0]}"; do
    echo "== $(basename "$deb")"
    dpkg-deb -I "$deb"
    dpkg-deb -c "$deb"
done

echo "== lintian"
lintian --fail-on error,warning --display-info --info "${device[0]}" "${host[0]}"

fail() {
    echo "build-debs: $*" >&2
    exit 1
}

echo "== the device package beside mtd-utils in a throw-away armhf root"
# The device's flash tools come from mtd-utils; both packages must install
# together. A download, not an install: the host keeps its own mtd-utils.
cache=$UPDATE_BUILD_ROOT/deb-cache
mkdir -p "$cache"
mtd=("$cache"/mtd-utils_*_armhf.deb)
if [ ! -e "${mtd[0]:-}" ]; then
    (cd "$cache" && apt-get download mtd-utils:armhf)
    mtd=("$cache"/mtd-utils_*_armhf.deb)
fi
root=$out/armhf-root
mkdir -p "$root/var/lib/dpkg/updates" "$root/var/lib/dpkg/info"
touch "$root/var/lib/dpkg/status"
dpkg --root="$root" --add-architecture armhf
# Only the two packages: their libraries (libc, libcurl) come from this
# machine's armhf multiarch packages when the programs run.
dpkg --root="$root" --force-depends --force-not-root -i "${mtd[0]}" "${device[0]}" ||
    fail "dpkg refused to install mtd-utils and the device package together"
for pkg in mtd-utils appliance-updater; do
    [ "$(dpkg-query --root="$root" -W -f='${db:Status-Abbrev}' "$pkg:armhf")" = "ii " ] ||
        fail "$pkg is not installed in $root"
done
# -L /: the armhf loader and libraries of the multiarch packages.
run_arm() {
    qemu-arm-static -L / "$@"
}
status=0
usage=$(run_arm "$root/usr/sbin/update" -help) || status=$?
echo "$usage"
[ "$status" -eq 0 ] || fail "update -help exited with $status"
[ "$(echo "$usage" | head -n1)" = "Update v2.01" ] || fail "update -help printed no usage text"
file -b "$root/usr/sbin/update" | grep -q 'ARM, EABI5' || fail "the device package holds no armhf program"
# The links run their tools: each usage names the program as started.
tools=$root/usr/libexec/appliance-updater
expect_usage() {
    local status=0 err
    err=$(run_arm "$tools/$1" "${@:3}" 2>&1) || status=$?
    echo "$err"
    [ "$status" -eq 1 ] && [ "$err" = "Usage: $tools/$1 $2" ] || fail "the $1 link did not run its tool"
}
expect_usage flashcp "[-v] -g file_offset -l file_length -o flash_offset" -h
expect_usage flash_eraseall "device"
# mtd-utils' own programs, the ones the updater runs among them, keep their
# names on the PATH.
for prog in flashcp nandwrite ubiupdatevol; do
    out_text=$(run_arm "$root/usr/sbin/$prog" --version 2>&1) || fail "mtd-utils' $prog did not run"
    echo "$out_text" | grep -q 'mtd-utils' || fail "$root/usr/sbin/$prog is not mtd-utils' $prog: $out_text"
done

echo "== the host package"
hostroot=$out/host-root
dpkg -x "${host[0]}" "$hostroot"
"$hostroot/usr/bin/pkgtool" --help
"$hostroot/usr/bin/pkgtool" keygen --private "$out/sign.pem" --public "$out/pub_key" --bits 1024
grep -q '^N = ' "$out/pub_key" || fail "pkgtool keygen wrote no public key file"
echo "build-debs: ok"
