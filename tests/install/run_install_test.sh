#!/bin/sh
# Installs the built tree into a fresh prefix and uses it as an outside project would: builds
# the consumer program with find_package and with pkg-config, runs both, and runs the installed
# mzhost, which must find the installed plug-in beside it.
#   run_install_test.sh BUILD_DIR SOURCE_DIR C++_COMPILER
set -eu
build=$1
source=$2
cxx=$3

# shellcheck source=test_steps.sh
. "$source/tests/install/test_steps.sh"
begin_test "install test" mz_install
quietly install.log "cmake --install failed" cmake --install "$build" --prefix "$prefix"

for file in bin/mzhost lib/libClusteringPlugin.so lib/libfuzzyclustering.a \
  lib/pkgconfig/fuzzyclustering.pc lib/cmake/FuzzyClustering/FuzzyClusteringConfig.cmake \
  lib/cmake/FuzzyClustering/FuzzyClusteringConfigVersion.cmake share/man/man1/mzhost.1 \
  include/fuzzy_clustering/arrays.h include/fuzzy_clustering/sorting.h \
  include/fuzzy_clustering/svd.h include/fuzzy_clustering/special_functions.h \
  include/fuzzy_clustering/statistical_tests.h include/fuzzy_clustering/linear_algebra.h \
  include/fuzzy_clustering/fitting.h include/fuzzy_clustering/fourier.h \
  include/fuzzy_clustering/random.h include/fuzzy_clustering/voxel_table.h \
  include/fuzzy_clustering/design_matrix.h include/fuzzy_clustering/matrix_files.h \
  include/fuzzy_clustering/shape_features.h include/fuzzy_clustering/spectral_features.h \
  include/fuzzy_clustering/cluster_labelling.h \
  lib/cmake/FuzzyClustering/FuzzyClusteringTargets.cmake; do
  [ -f "$prefix/$file" ] || fail "missing $file"
done
# The installed library is the numerical library, files and features only.
sh "$source/tests/layers/check_library_members.sh" "$prefix/lib/libfuzzyclustering.a" "$source" ||
  fail "the installed library holds more than numeric, file and feature objects"

# With find_package.
quietly cmake.log "the consumer does not configure with find_package" \
  cmake -S "$source/tests/install/consumer" -B "$work/with-cmake" \
  -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_CXX_COMPILER="$cxx"
quietly build.log "the consumer does not build with find_package" \
  cmake --build "$work/with-cmake"
"$work/with-cmake/consumer" || fail "the consumer built with find_package fails its checks"

# With pkg-config.
pc_flags=$(PKG_CONFIG_PATH="$prefix/lib/pkgconfig" pkg-config --cflags --libs fuzzyclustering) ||
  fail "pkg-config does not know fuzzyclustering"
# shellcheck disable=SC2086 # the flags are words
"$cxx" -std=c++17 -o "$work/consumer-pc" "$source/tests/install/consumer/consumer.cpp" \
  $pc_flags || fail "the consumer does not build with pkg-config"
"$work/consumer-pc" || fail "the consumer built with pkg-config fails its checks"

# The installed host and the installed plug-in.
version=$("$prefix/bin/mzhost" --version) || fail "mzhost --version failed"
echo "$version"
echo "$version" | grep -qxF "plug-in 2.0 ($prefix/lib/libClusteringPlugin.so)" ||
  fail "the installed mzhost does not load the installed plug-in"
info=$("$prefix/bin/mzhost" --info) || fail "the installed mzhost --info failed"
echo "$info"
echo "$info" | grep -qxF "version: 2.0" || fail "mzhost --info gives no plug-in version 2.0"
echo "install test: passed"
