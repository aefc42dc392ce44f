#!/bin/sh
# check_leak_canary.sh PROGRAM: PROGRAM leaks one block and returns 0. Under LeakSanitizer it
# must print the leak report and end with a failing status.
output=$("$1" 2>&1)
status=$?
case "$output" in
  *"LeakSanitizer: detected memory leaks"*) ;;
  *) echo "no leak report: the leak checker is off"; echo "$output"; exit 1 ;;
esac
[ "$status" -ne 0 ] || { echo "the leak left the status at 0"; exit 1; }
echo "a leak ends its process with status $status and its report"
