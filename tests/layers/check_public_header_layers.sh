#!/bin/sh
# The public headers of the numerical library, the files and the features all live in
# include/fuzzy_clustering/, where one include folder cannot keep them apart. The order holds
# all the same: the numerical library includes no header of the files or the features, and the
# files and the features include none of each other's.
#   check_public_header_layers.sh SOURCE_DIR
set -u
source=$1
status=0
files_headers="design_matrix.h matrix_files.h voxel_table.h"
features_headers="cluster_labelling.h shape_features.h spectral_features.h"
numeric_units="arrays fitting fourier linear_algebra random sorting special_functions statistical_tests svd"
check() { # LAYER_FILES... -- FORBIDDEN_HEADERS...
  layer_files=$1 forbidden=$2
  for file in $layer_files; do
    [ -f "$file" ] || continue
    for header in $forbidden; do
      if grep -Eq "#include [\"<](fuzzy_clustering/)?$header[\">]" "$file"; then
        echo "FAIL: $file includes $header, a header of a layer beside or above it"
        status=1
      fi
    done
  done
}
numeric_files="$source/numeric/*.cpp $source/numeric/*.h"
for unit in $numeric_units; do numeric_files="$numeric_files $source/include/fuzzy_clustering/$unit.h"; done
check "$numeric_files" "$files_headers $features_headers"
files_files="$source/files/*.cpp"
for h in $files_headers; do files_files="$files_files $source/include/fuzzy_clustering/$h"; done
check "$files_files" "$features_headers"
features_files="$source/features/*.cpp"
for h in $features_headers; do features_files="$features_files $source/include/fuzzy_clustering/$h"; done
check "$features_files" "$files_headers"
[ $status -eq 0 ] && echo "numeric, files and features include only their own and lower headers"
exit $status
