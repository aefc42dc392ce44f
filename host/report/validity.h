// Validity figures of the fuzzy partition a clustering run leaves in the host, read from its
// cluster maps: map i holds 10 times each used voxel's membership in cluster i and 0 at every
// other voxel, so a membership is the map value / 10.
//
// A grid voxel counts as used where any map is non-zero or not a number (the memberships of a
// used voxel add up to 1, so one of them is non-zero). A used voxel with a membership that is
// not a number (the plug-in's result for a voxel that coincides with a centre) has no defined
// memberships: it is counted apart and left out of the figures and the sizes.
//
// partitionCoefficient = (1/V) sum_j sum_i u_ij^2, from 1/C (all memberships equal) to 1
// (crisp); partitionEntropy = -(1/V) sum_j sum_i u_ij ln u_ij, natural logarithm with
// 0 ln 0 = 0, from 0 (crisp) to ln C. V is the number of voxels with defined memberships; both
// are NaN when there is none. Nothing here fails or prints.
#pragma once

#include <vector>

#include "host_state.h"

namespace mzhost {

struct PartitionSummary {
  int clusters = 0;
  int voxels = 0;           // used voxels with defined memberships
  int undefinedVoxels = 0;  // used voxels with a membership that is not a number
  double partitionCoefficient = 0;
  double partitionEntropy = 0;
  // Per cluster: the voxels whose largest membership it holds (a tie goes to the lower
  // cluster number).
  std::vector<int> sizes;
};

PartitionSummary summarisePartition(const NrVmpSet& maps);

// Cluster i's membership at every grid voxel: the map value / 10 at used voxels, -1 at the
// others (and at voxels with undefined memberships).
std::vector<double> membershipVolume(const NrVmpSet& maps, int cluster);

}  // namespace mzhost
