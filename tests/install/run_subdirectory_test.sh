#!/bin/sh
# Builds the consumer program in a project of its own that adds this source tree with
# add_subdirectory, as a project that vendors it would, and runs it.
#   run_subdirectory_test.sh SOURCE_DIR C++_COMPILER
set -eu
source=$1
cxx=$2

work=$(mktemp -d "${TMPDIR:-/tmp}/mz_subdirectory_XXXXXX")
trap 'rm -rf "$work"' EXIT

fail() {
  echo "add_subdirectory test: $*" >&2
  exit 1
}

cmake -S "$source/tests/install/subdirectory" -B "$work/build" -DMZ_SOURCE_DIR="$source" \
  -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_BUILD_TYPE=RelWithDebInfo >"$work/cmake.log" 2>&1 || {
  cat "$work/cmake.log" >&2
  fail "the project does not configure"
}
cmake --build "$work/build" --target consumer -j 4 >"$work/build.log" 2>&1 || {
  cat "$work/build.log" >&2
  fail "the consumer does not build"
}
"$work/build/consumer" || fail "the consumer fails its checks"
echo "add_subdirectory test: passed"
