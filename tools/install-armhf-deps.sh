#!/bin/sh
# Installs what the armhf cross build and its emulated test run need: the
# cross compiler, the user-mode emulator and the armhf -dev packages of every
# library the build links. Idempotent: with everything present it only checks.
set -eu

PACKAGES="
g++-arm-linux-gnueabihf
qemu-user-static
pkgconf:armhf
libcurl4-openssl-dev:armhf
libmbedtls-dev:armhf
libmxml-dev:armhf
libgtest-dev:armhf
libgmock-dev:armhf
libbenchmark-dev:armhf
zlib1g-dev:armhf
"

installed() {
    dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'
}

need_update=0
if ! dpkg --print-foreign-architectures | grep -qx armhf; then
    if [ "$(id -u)" -ne 0 ]; then
        echo "install-armhf-deps: need root to add the armhf architecture" >&2
        exit 1
    fi
    dpkg --add-architecture armhf
    need_update=1
fi

missing=""
for p in $PACKAGES; do
    installed "$p" || missing="$missing $p"
done

if [ -n "$missing" ]; then
    if [ "$(id -u)" -ne 0 ]; then
        echo "install-armhf-deps: need root to install:$missing" >&2
        exit 1
    fi
    need_update=1
fi

if [ "$need_update" -eq 1 ]; then
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -q
fi
if [ -n "$missing" ]; then
    # The armhf -dev packages pull their amd64 twins to the same version, so
    # amd64 libraries may be upgraded here as well.
    # shellcheck disable=SC2086
    apt-get install -y -q --no-install-recommends $missing
fi
