#!/bin/sh
# Installs every Debian package that building and testing need. Idempotent:
# packages already present are left alone, so a second run costs seconds.
set -eu

PACKAGES="
cmake g++ make pkg-config file
libcurl4-openssl-dev libmbedtls-dev libmxml-dev
libgtest-dev libgmock-dev libbenchmark-dev zlib1g-dev
libfuse3-dev fuse3 busybox-static util-linux
openssl
tftpd-hpa python3-pyftpdlib
"

missing=""
for p in $PACKAGES; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
        missing="$missing $p"
    fi
done

if [ -n "$missing" ]; then
    if [ "$(id -u)" -ne 0 ]; then
        echo "install-deps: need root to install:$missing" >&2
        exit 1
    fi
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -q
    # shellcheck disable=SC2086
    apt-get install -y -q --no-install-recommends $missing
fi
