// A brain mask computed from the run itself, for runs that come without one (--mask epi).
//
// The mean image over the run's volumes is thresholded at the valley of its histogram (256
// bins from its smallest to its largest value, smoothed over 5 bins): the lowest bin between
// the background's peak (the highest bin of the lower half) and the highest bin above the
// background's slope. Of the voxels above the threshold, the largest 26-connected component is
// kept (found with the library's cluster labelling, nclu3D, then grown over its 26-neighbours
// so that it is whole whatever nclu3D's storage-order rule split), and every hole in it is
// filled: each voxel outside it that cannot be reached from the grid's border through
// 6-neighbouring outside voxels joins the mask.
#pragma once

#include <vector>

#include "host_state.h"

namespace mzhost {

struct EpiMask {
  std::vector<unsigned char> inside;  // one byte per grid voxel, x fastest
  double threshold = 0;
  long long voxels = 0;  // inside the mask
};

// `mean` holds one value per voxel of the nx * ny * nz grid (x fastest); a value that is not a
// finite number counts as background.
EpiMask epiMaskOfMean(const std::vector<float>& mean, int nx, int ny, int nz);

// The mean over time of each grid voxel of `run` (samples voxel-major).
std::vector<float> runMeanImage(const VtcDocument& run);

}  // namespace mzhost
