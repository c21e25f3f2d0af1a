#!/bin/bash
# Cross build for the device (armhf: 32-bit ARM, hard float, glibc).
#   tools/cross-build.sh          install what is missing, build build/armhf
#   tools/cross-build.sh --test   ... and run its tests under qemu-arm-static
#   tools/cross-build.sh --vm     instead: build/armhf-vm, the tests of the armhf
#                                 guest of the VM tier (label vm_arm)
# The host tools (device sandbox, package tool) run on this machine, so they
# come from the host tree build/host, which is configured and its tools built
# first; the armhf tree imports them (UPDATE_HOST_BUILD_DIR). Tests marked
# host only are reported as skipped. See tools/build-common.sh for settings.
set -euo pipefail
. "$(dirname "$0")/build-common.sh"

run_tests=0
run_vm=0
for arg in "$@"; do
    case $arg in
        --test) run_tests=1 ;;
        --vm) run_vm=1 ;;
        *) echo "usage: $0 [--test|--vm]" >&2; exit 2 ;;
    esac
done

ARMHF_DIR=$UPDATE_BUILD_ROOT/armhf

update_install_deps armhf

if [ "$run_vm" = 1 ]; then
    # The device's own kernel: qemu-system-arm guests with real MTD. The
    # device sandbox runs there too, so a tree of its own builds it for armhf
    # (the compiler and flags of build/armhf: its objects come from the
    # compiler cache) with only what those tests run.
    ARMHF_VM_DIR=$UPDATE_BUILD_ROOT/armhf-vm
    update_configure armhf "$ARMHF_VM_DIR" -DUPDATE_HOST_BUILD_DIR= -DUPDATE_GUEST_TOOLS=ON
    update_build "$ARMHF_VM_DIR" vm-arm
    update_ctest "$ARMHF_VM_DIR" -L '^vm_arm$'
    exit
fi

update_configure_host
update_build "$HOST_DIR" host-tools

# Release, as the device's build: the suite checks the code the device runs,
# and some warnings only appear with the optimiser's analysis.
update_configure armhf "$ARMHF_DIR" -DUPDATE_HOST_BUILD_DIR="$HOST_DIR"
update_build "$ARMHF_DIR"

# The result must be a program for the device, not for this machine.
exe=$ARMHF_DIR/src/entry/update
desc=$(file -b "$exe")
echo "$exe: $desc"
case $desc in
    *"ELF 32-bit LSB"*"ARM, EABI5"*"/lib/ld-linux-armhf.so.3"*) ;;
    *) echo "cross-build: $exe is not an armhf executable" >&2; exit 1 ;;
esac

if [ "$run_tests" = 1 ]; then
    # The VM tier boots an amd64 kernel for the host binaries: not for armhf.
    update_ctest "$ARMHF_DIR" -LE '^vm$'
fi
