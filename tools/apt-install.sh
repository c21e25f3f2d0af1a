#!/bin/sh
# Installs the Debian packages named that are not installed yet:
#   apt-install.sh WHO PACKAGE...
# WHO names the caller in messages. Idempotent: with everything present it
# only checks, which costs a fraction of a second.
set -eu
who=$1
shift

missing=""
for p in "$@"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
        missing="$missing $p"
    fi
done
[ -z "$missing" ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
    echo "$who: need root to install:$missing" >&2
    exit 1
fi
export DEBIAN_FRONTEND=noninteractive
apt-get update -q
# shellcheck disable=SC2086
apt-get install -y -q --no-install-recommends $missing
