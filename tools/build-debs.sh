#!/bin/bash
# The Debian packages, built from a clean copy of the committed tree in
# build/deb/ (see tools/build-common.sh for settings):
#   fwupdate_VERSION_armhf.deb           the updater for the device, cross-built
#   fwupdate-pkgtool_VERSION_ARCH.deb    the package tool for this machine
# Each package is listed and checked by lintian (an error or a warning fails
# the job; debian/*.lintian-overrides say why a tag is accepted). Then the
# armhf package is unpacked into a throw-away root and its programs run there
# under qemu-arm-static, and the package tool runs from its unpacked package.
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
device=("$out"/fwupdate_*_armhf.deb)
host=("$out"/fwupdate-pkgtool_*_"$(dpkg --print-architecture)".deb)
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

echo "== the device package in a throw-away armhf root"
root=$out/armhf-root
dpkg -x "${device[0]}" "$root"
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
# The links run their tools: flashcp's usage names the program as started.
status=0
err=$(run_arm "$root/usr/sbin/flashcp" -h 2>&1) || status=$?
echo "$err"
[ "$status" -eq 1 ] && [ "$err" = "Usage: $root/usr/sbin/flashcp [-v] -g file_offset -l file_length -o flash_offset" ] ||
    fail "the flashcp link did not run the flash copy tool"

echo "== the host package"
hostroot=$out/host-root
dpkg -x "${host[0]}" "$hostroot"
"$hostroot/usr/bin/pkgtool" --help
"$hostroot/usr/bin/pkgtool" keygen --private "$out/sign.pem" --public "$out/pub_key" --bits 1024
grep -q '^N = ' "$out/pub_key" || fail "pkgtool keygen wrote no public key file"
echo "build-debs: ok"
