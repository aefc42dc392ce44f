#!/bin/sh
# The numerical, file and feature tests link only their layers: none of the given programs
# needs the NIfTI, PNG or zlib library.
#   check_no_image_libraries.sh PROGRAM...
set -u
status=0
for program in "$@"; do
  needed=$(ldd "$program") || { echo "FAIL: ldd cannot read $program"; exit 1; }
  found=$(echo "$needed" | grep -Ei 'nifti|znz|png|libz\.')
  if [ -n "$found" ]; then
    echo "FAIL: $program needs image or compression libraries:
$found"
    status=1
  fi
done
[ $status -eq 0 ] && echo "no image or compression library in: $*"
exit $status
