#!/bin/sh
# Installs what the armhf cross build and its emulated test run need: the
# cross compiler, the user-mode emulator and the armhf -dev packages of every
# library the build links (FUSE for the device sandbox and p11-kit for the
# package tool, both built for the VM tier's armhf guest). Idempotent: with everything present it only checks.
set -eu

PACKAGES="
g++-arm-linux-gnueabihf
crossbuild-essential-armhf
qemu-user-static
pkgconf:armhf
libcurl4-openssl-dev:armhf
libmbedtls-dev:armhf
libmxml-dev:armhf
libgtest-dev:armhf
libgmock-dev:armhf
libbenchmark-dev:armhf
zlib1g-dev:armhf
libfuse3-dev:armhf
libp11-kit-dev:armhf
"

if ! dpkg --print-foreign-architectures | grep -qx armhf; then
    if [ "$(id -u)" -ne 0 ]; then
        echo "install-armhf-deps: need root to add the armhf architecture" >&2
        exit 1
    fi
    dpkg --add-architecture armhf
fi

# The armhf -dev packages pull their amd64 twins to the same version, so
# amd64 libraries may be upgraded here as well.
# shellcheck disable=SC2086
exec sh "$(dirname "$0")/apt-install.sh" install-armhf-deps $PACKAGES
