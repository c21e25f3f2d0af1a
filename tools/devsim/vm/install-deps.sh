#!/bin/sh
# Installs the Debian packages the VM tier needs (tools/run-all-tests.sh runs
# it before any test). Idempotent. The guest kernel itself is not installed
# (it never goes into /boot): run-in-vm fetches it with apt-get download into
# its cache, once per build tree (the test vm_prepare). The boot environment tests make
# blocks with mkenvimage (u-boot-tools), read them with fw_printenv
# (libubootenv-tool) and trace the updater with strace. The armhf guest runs
# on qemu-system-arm; its kernel and root are armhf packages fetched the same
# way (run-in-vm --arch armhf, the test vm_arm_prepare).
set -eu
exec sh "$(dirname "$0")/../../apt-install.sh" vm-install-deps \
    qemu-system-x86 qemu-system-arm busybox-static mtd-utils kmod cpio xz-utils \
    u-boot-tools libubootenv-tool strace
