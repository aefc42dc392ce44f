// The label images of a clustering run, in the forms segmentation tools read (the BIDS
// derivatives' "dseg" and "probseg"):
//   the label volume   per grid voxel the cluster (1..C) of its largest membership, the lower
//                      cluster on a tie; 0 where no voxel was used (every map holds 0) and
//                      where a membership is not a number (labelVolume, derivatives.h)
//   labelTableTsv      the lookup table: a header "index\tname", then one row per cluster
//   probabilityVolumes per cluster the memberships in 0..1 (map value / 10), 0 where not used
// writeLabelImages writes the label volume as a 3-D int16 NIfTI to `dseg`, its table
// to `dsegTable`, and, when `probseg` is not empty, the memberships as float32 NIfTI there, all
// in the run's space and through `outputs` (atomic_write.h), renamed into place when the caller
// commits it. A surface run's (surface_io.h) are in its own format instead: the labels as
// .dlabel.nii or .label.gii with the clusters' label table, the memberships as .dscalar.nii or
// .func.gii. The paths are the caller's (any naming scheme: beside the maps, or a BIDS
// derivative name). False with one line naming the file on failure.
#pragma once

#include <string>
#include <vector>

#include "atomic_write.h"
#include "host_state.h"
#include "nifti_io.h"

namespace mzhost {

std::string labelTableTsv(const NrVmpSet& maps);
std::vector<std::vector<float>> probabilityVolumes(const NrVmpSet& maps);

struct LabelImagePaths {
  std::string dseg, dsegTable, probseg;  // probseg empty: not written
};

bool writeLabelImages(const LabelImagePaths& paths, const ImageSpace& run, const NrVmpSet& maps,
                      OutputSet& outputs, std::string& reason);

// Writes a mask (one byte per grid voxel, non-zero inside) as a 3-D int16 NIfTI of 0 and 1 in
// the run's space through `outputs`; false with one line naming the file.
bool writeMaskImage(const std::string& target, const ImageSpace& run,
                    const std::vector<unsigned char>& inside, const std::string& description,
                    OutputSet& outputs, std::string& reason);

}  // namespace mzhost
