#!/bin/sh
# JSON is written through nlohmann's library only (host/io/json_write.h): no source outside the
# tests builds it by hand, which shows as a quoted key inside a string literal (\"key\":).
#   check_no_handwritten_json.sh SOURCE_DIR
set -u
source=$1
found=$(cd "$source" && grep -rnE '\\"[A-Za-z_][A-Za-z_0-9.]*\\": ?' --include='*.cpp' --include='*.h' \
  numeric files features clustering frame session plugin host python/src examples bench 2>/dev/null)
if [ -n "$found" ]; then
  echo "FAIL: JSON built by hand:
$found"
  exit 1
fi
echo "no JSON is built by hand"
