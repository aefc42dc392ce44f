#!/bin/sh
# The given programs and modules hold nothing of the host bindings: no host function pointer
# (hostfn::) and no InitMZAccess. The clustering engine stands on the numerical library alone,
# so what links only it (the Python module, the oracles' tests) must not bring the bindings.
#   check_no_host_bindings.sh FILE...
set -u
status=0
for file in "$@"; do
  [ -n "$file" ] || continue
  symbols=$(nm -C "$file" 2>/dev/null) || { echo "FAIL: nm cannot read $file"; exit 1; }
  found=$(echo "$symbols" | grep -E 'hostfn::|InitMZAccess')
  if [ -n "$found" ]; then
    echo "FAIL: $file holds host bindings:
$found"
    status=1
  fi
done
[ $status -eq 0 ] && echo "no host bindings in: $*"
exit $status
