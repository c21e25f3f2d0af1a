#!/bin/sh
# The README's test command: installs what building and testing need, then
# runs every job CI checks (host suite, armhf under emulation, ASan+UBSan,
# TSan). Run as root on Debian 12 (the device sandbox needs namespaces).
set -eu
exec bash "$(dirname "$0")/run-all-tests.sh" "$@"
