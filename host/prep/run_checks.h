// Checks of a run that find what would make its result mean little, for the host to warn about
// before the plug-in starts. Neither changes the run.
//
// likelyNonSteadyVolumes: the volumes at the start that had not reached steady state, found as
// fMRIPrep's non-steady-state detector finds them: the run's global signal (the mean over the
// voxels whose time course has a non-zero finite mean) is compared with its median, in units
// of its median absolute deviation (scaled by 1.4826 to a standard deviation); the leading
// volumes further than 3.5 of those units from it are counted, up to the first that is not.
// 0 when the signal does not vary, or when more than a quarter of the run would count (that is
// not a start that settles). `firstZ` gets the first volume's deviation in those units.
//
// examineBaselines: event-related averaging divides each trial's window by its baseline, the
// mean of the pre + 1 volumes from the window's start to the onset. For every voxel the plug-in
// would use (inside `mask` when given, its samples' mean not 0), over the trials whose window
// lies inside the run (`starts` 1-based onset volumes), a baseline is unstable when it lies
// within three of the voxel's standard deviations (over the whole run) of 0, so that its own
// noise dominates every relative change, or when the baselines of two trials have opposite
// signs: a run demeaned upstream has such baselines everywhere, a raw run nowhere in the brain.
#pragma once

#include <vector>

#include "host_state.h"

namespace mzhost {

int likelyNonSteadyVolumes(const VtcDocument& run, double& firstZ);

struct BaselineFindings {
  long long voxels = 0;    // examined: the voxels the plug-in would use
  long long unstable = 0;  // of those, with a baseline near 0 or baselines of both signs
  int trials = 0;          // trials whose window lies inside the run
};

BaselineFindings examineBaselines(const VtcDocument& run, const std::vector<unsigned char>* mask,
                                  const std::vector<int>& starts, int pre, int post);

}  // namespace mzhost
