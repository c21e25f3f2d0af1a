#!/bin/sh
# expect-abort.sh COMMAND...: passes when COMMAND (a sandboxed program with a
# heap overflow) ends killed by SIGABRT (status 134 through the sandbox) after
# an AddressSanitizer report on its standard error.
err=$("$@" 2>&1 >/dev/null)
status=$?
report="ERROR: AddressSanitizer: heap-buffer-overflow"
case $err in
    *"$report"*) reported=1 ;;
    *) reported=0 ;;
esac
if [ "$status" -ne 134 ] || [ "$reported" -ne 1 ]; then
    echo "expected status 134 (SIGABRT) and \"$report\"; got status $status and:" >&2
    printf '%s\n' "$err" >&2
    exit 1
fi
echo "status 134 after the report"
