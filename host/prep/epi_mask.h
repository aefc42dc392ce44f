// A brain mask computed from the run itself, for runs that come without one (--mask epi).
//
// The mean image over the run's volumes is thresholded at the valley of its histogram (256
// bins from its smallest to its largest finite value, counted in double precision so that any
// float range fits, smoothed over 5 bins): the lowest bin between the background's peak (the
// highest bin of the lower half) and the highest bin above the background's slope. Of the
// voxels above the threshold, the largest 26-connected component is kept (a true labelling by
// union-find, whatever the storage order; of equal components, the one whose first voxel comes
// first in grid order), and every hole in it is filled: each voxel outside it that cannot be
// reached from the grid's border through 6-neighbouring outside voxels joins the mask.
//
// A field of view that holds only brain has no background peak: then thresholding would cut
// into the tissue. The histogram is taken to have a background when its background peak lies
// in the lowest quarter of the range and is parted from a brighter peak by a valley at most
// half as high as either; otherwise every voxel with a finite mean is kept and `noBackground`
// says so, for the host to warn.
#pragma once

#include <vector>

#include "host_state.h"

namespace mzhost {

struct EpiMask {
  std::vector<unsigned char> inside;  // one byte per grid voxel, x fastest
  double threshold = 0;
  long long voxels = 0;       // inside the mask
  bool noBackground = false;  // no background peak was found: every finite voxel is kept
};

// `mean` holds one value per voxel of the nx * ny * nz grid (x fastest); a value that is not a
// finite number counts as background.
EpiMask epiMaskOfMean(const std::vector<float>& mean, int nx, int ny, int nz);

// The largest 26-connected component of the voxels flagged in `above` (one byte per voxel of
// the nx * ny * nz grid, x fastest): 1 for its voxels, 0 elsewhere; all 0 when none is flagged.
// Of components of equal size, the one holding the voxel first in grid order is taken.
std::vector<unsigned char> largestComponent26(const std::vector<unsigned char>& above, int nx,
                                              int ny, int nz);

// The mean over time of each grid voxel of `run` (samples voxel-major).
std::vector<float> runMeanImage(const VtcDocument& run);

}  // namespace mzhost
