#!/bin/sh
# Gives a device root the /lib of the device: a directory that holds the
# dynamic loader itself (the updater copies it to RAM before a run), with the
# host's libraries reachable through links.
#   device-lib.sh ROOT
set -eu
root=$1
rm -f "$root/lib"
mkdir -p "$root/lib"
for f in /usr/lib/*; do ln -sf "$f" "$root/lib/"; done
: > "$root/lib/ld-2.36.so"
