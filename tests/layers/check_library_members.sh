#!/bin/sh
# The static library for other programs holds the numerical library, the files and the
# features, and nothing of the session or the plug-in: every member is the object of a source
# file in numeric/, files/ or features/, and no member defines a plug-in entry point, the
# session or a host function pointer.
#   check_library_members.sh LIBRARY SOURCE_DIR
set -u
lib=$1
source=$2
status=0
members=$(ar t "$lib") || { echo "FAIL: cannot list $lib"; exit 1; }
[ -n "$members" ] || { echo "FAIL: $lib is empty"; exit 1; }
for member in $members; do
  name=${member%.o}
  if [ ! -f "$source/numeric/$name" ] && [ ! -f "$source/files/$name" ] &&
    [ ! -f "$source/features/$name" ]; then
    echo "FAIL: $member is not an object of numeric/, files/ or features/"
    status=1
  fi
done
symbols=$(nm -C --defined-only "$lib" | grep -E ' (createPlugin|runClusteringSession|InitMZAccess|hostfn::)')
if [ -n "$symbols" ]; then
  echo "FAIL: $lib defines plug-in or session symbols:
$symbols"
  status=1
fi
[ $status -eq 0 ] && echo "$lib holds only numeric, file and feature objects"
exit $status
