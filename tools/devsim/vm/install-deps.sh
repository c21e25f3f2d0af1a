#!/bin/sh
# Installs the Debian packages the VM tier needs (tools/run-all-tests.sh runs
# it before any test). Idempotent. The guest kernel itself is not installed
# (it never goes into /boot): run-in-vm fetches it with apt-get download into
# its cache, once per build tree (the test vm_prepare). The boot environment tests make
# blocks with mkenvimage (u-boot-tools), read them with fw_printenv
# (libubootenv-tool) and trace the updater with strace.
set -eu
exec sh "$(dirname "$0")/../../apt-install.sh" vm-install-deps \
    qemu-system-x86 busybox-static mtd-utils kmod cpio xz-utils \
    u-boot-tools libubootenv-tool strace
