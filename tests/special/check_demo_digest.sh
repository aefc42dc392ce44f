#!/bin/sh
# The demo's outputs are the same bytes as the stored digests say: the data generator and
# mzhost are run as `make demo` runs them, and the maps and label image are compared after
# decompression (a gzip stream may be made by another deflater and still hold the same image).
#   check_demo_digest.sh BIN_DIR DIGEST_FILE WORK_DIR
set -u
bin=$1 digests=$2 work=$3
rm -rf "$work" && mkdir -p "$work" || exit 1
"$bin/make_demo_data" "$work" >/dev/null || { echo "FAIL: make_demo_data"; exit 1; }
cd "$work" || exit 1
"$bin/mzhost" --vtc bold.nii.gz --mask mask.nii.gz --events events.tsv --condition faces \
  --pre 2 --post 8 --pca share:90 --clusters 4 --seed 1 --out maps.nii.gz --batch \
  >mzhost.log 2>&1 || { echo "FAIL: mzhost ended with $?"; cat mzhost.log; exit 1; }
[ -s "$digests" ] || { echo "FAIL: no digests in $digests"; exit 1; }
status=0
while read -r want name; do
  case $name in
    *.gz) have=$(gzip -dc "$name" | sha256sum | cut -d' ' -f1) ;;
    *) have=$(sha256sum "$name" | cut -d' ' -f1) ;;
  esac
  if [ "$have" != "$want" ]; then
    echo "FAIL: $name has digest $have, the stored one is $want"
    status=1
  fi
done <"$digests"
[ $status -eq 0 ] && echo "the demo's maps, centres and labels match the stored digests"
exit $status
