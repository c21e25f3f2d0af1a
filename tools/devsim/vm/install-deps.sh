#!/bin/sh
# Installs the Debian packages the VM tier needs. Idempotent. The guest kernel
# itself is not installed here (it never goes into /boot); the runner fetches
# it with apt-get download into its cache.
set -eu
exec sh "$(dirname "$0")/../../apt-install.sh" vm-install-deps \
    qemu-system-x86 busybox-static mtd-utils kmod cpio xz-utils
