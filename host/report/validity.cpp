#include "validity.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace mzhost {

namespace {

enum class VoxelKind { Unused, Defined, Undefined };

// The voxels every map covers.
std::size_t voxelsOfAllMaps(const NrVmpSet& maps) {
  if (maps.maps.empty()) return 0;
  std::size_t n = maps.maps[0].voxels.size();
  for (const NrVmp& map : maps.maps) n = std::min(n, map.voxels.size());
  return n;
}

VoxelKind kindOf(const NrVmpSet& maps, std::size_t g) {
  bool used = false, undefined = false;
  for (const NrVmp& map : maps.maps) {
    const float v = map.voxels[g];
    if (std::isnan(v)) undefined = true;
    if (v != 0) used = true;  // true for NaN as well
  }
  if (!used) return VoxelKind::Unused;
  return undefined ? VoxelKind::Undefined : VoxelKind::Defined;
}

}  // namespace

PartitionSummary summarisePartition(const NrVmpSet& maps) {
  PartitionSummary s;
  s.clusters = static_cast<int>(maps.maps.size());
  s.sizes.assign(maps.maps.size(), 0);
  const std::size_t n = voxelsOfAllMaps(maps);
  double squares = 0, entropy = 0;
  for (std::size_t g = 0; g < n; ++g) {
    const VoxelKind kind = kindOf(maps, g);
    if (kind == VoxelKind::Unused) continue;
    if (kind == VoxelKind::Undefined) {
      ++s.undefinedVoxels;
      continue;
    }
    ++s.voxels;
    std::size_t largest = 0;
    for (std::size_t i = 0; i < maps.maps.size(); ++i) {
      const double u = maps.maps[i].voxels[g] / 10.0;
      squares += u * u;
      if (u > 0) entropy -= u * std::log(u);
      if (maps.maps[i].voxels[g] > maps.maps[largest].voxels[g]) largest = i;
    }
    ++s.sizes[largest];
  }
  if (s.voxels == 0) {
    s.partitionCoefficient = s.partitionEntropy = std::numeric_limits<double>::quiet_NaN();
  } else {
    s.partitionCoefficient = squares / s.voxels;
    s.partitionEntropy = entropy / s.voxels;
  }
  return s;
}

std::vector<double> membershipVolume(const NrVmpSet& maps, int cluster) {
  const std::size_t n = voxelsOfAllMaps(maps);
  std::vector<double> u(n, -1.0);
  if (cluster < 0 || cluster >= static_cast<int>(maps.maps.size())) return u;
  for (std::size_t g = 0; g < n; ++g)
    if (kindOf(maps, g) == VoxelKind::Defined) u[g] = maps.maps[cluster].voxels[g] / 10.0;
  return u;
}

}  // namespace mzhost
