#!/bin/sh
# The manual page renders without a single groff warning.
#   check_man_page.sh PAGE
set -eu
warnings=$(groff -man -Tutf8 -ww -z "$1" 2>&1)
if [ -n "$warnings" ]; then
  echo "$warnings" >&2
  exit 1
fi
