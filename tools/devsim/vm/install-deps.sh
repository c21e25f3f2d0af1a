#!/bin/sh
# Installs the Debian packages the VM tier needs. Idempotent: packages that are
# already present are left alone, so a second run costs a fraction of a second.
# The guest kernel itself is not installed here (it never goes into /boot); the
# runner fetches it with apt-get download into its cache.
set -eu

PACKAGES="
qemu-system-x86 busybox-static mtd-utils kmod cpio xz-utils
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
