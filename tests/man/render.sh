#!/bin/sh
# Renders every manual page with all warnings on: any warning fails.
#   render.sh GROFF MANDIR
set -u
groff=$1
dir=$2
status=0
count=0
for page in "$dir"/*.[1-8]; do
    count=$((count + 1))
    # -t: the pages that hold a table ask for tbl on their first line.
    warnings=$(LC_ALL=C.UTF-8 "$groff" -ww -t -man -Tutf8 -z "$page" 2>&1)
    if [ -n "$warnings" ]; then
        echo "$page:"
        echo "$warnings"
        status=1
    fi
done
if [ "$count" -eq 0 ]; then
    echo "no manual pages in $dir"
    exit 1
fi
exit $status
