#!/bin/sh
# Builds the consumer program in a project of its own that adds this source tree with
# add_subdirectory, as a project that vendors it would, and runs it.
#   run_subdirectory_test.sh SOURCE_DIR C++_COMPILER
set -eu
source=$1
cxx=$2

# shellcheck source=test_steps.sh
. "$source/tests/install/test_steps.sh"
begin_test "add_subdirectory test" mz_subdirectory
quietly cmake.log "the project does not configure" \
  cmake -S "$source/tests/install/subdirectory" -B "$work/build" -DMZ_SOURCE_DIR="$source" \
  -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMZ_INSTALL=OFF
quietly build.log "the consumer does not build" \
  cmake --build "$work/build" --target consumer -j 4
"$work/build/consumer" || fail "the consumer fails its checks"
# Installing the parent installs its program and nothing of ours.
quietly install.log "the parent does not install" cmake --install "$work/build" --prefix "$prefix"
installed=$(cd "$prefix" && find . -type f | sort)
[ "$installed" = "./bin/consumer" ] || fail "the parent's install holds more than its program:
$installed"
echo "add_subdirectory test: passed"
