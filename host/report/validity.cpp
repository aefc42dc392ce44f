#include "validity.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <nlohmann/json.hpp>

#include "json_write.h"
#include "text.h"

namespace mzhost {

namespace {

enum class VoxelKind { Unused, Defined, Undefined };

// The voxels every map covers.
std::size_t voxelsOfAllMaps(const NrVmpSet& maps) {
  if (maps.maps.empty()) return 0;
  // Maps of unequal length are cut to the shortest, so a grid index below the result is valid in
  // every map and later loops need no bounds test of their own.
  std::size_t n = maps.maps[0].voxels.size();
  for (const NrVmp& map : maps.maps) n = std::min(n, map.voxels.size());
  return n;
}

// Needs g below voxelsOfAllMaps. A NaN in one map makes the whole voxel undefined, even when its
// other maps hold ordinary values.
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
      // Both sums gather over all voxels and are divided by V at the end. Map values 8 and 2 give
      // u = 0.8 and 0.2, adding 0.64 + 0.04 = 0.68 to squares and about 0.179 + 0.322 = 0.500 to
      // entropy.
      squares += u * u;
      // log(0) is minus infinity and 0 times it is NaN, so a zero membership is skipped to count
      // as 0.
      if (u > 0) entropy -= u * std::log(u);
      // The strict comparison keeps the earlier index on a tie.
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
  // No membership is negative, so -1 stays distinct from a true membership of 0 at a used voxel.
  std::vector<double> u(n, -1.0);
  // The cluster index is 0-based here; one out of range yields a volume of full length holding
  // only -1.
  if (cluster < 0 || cluster >= static_cast<int>(maps.maps.size())) return u;
  for (std::size_t g = 0; g < n; ++g)
    if (kindOf(maps, g) == VoxelKind::Defined) u[g] = maps.maps[cluster].voxels[g] / 10.0;
  return u;
}

}  // namespace mzhost

namespace mzhost {

// The extern declaration in the header gives this const pointer external linkage; without it the
// name would be local to this file.
const char* const kDegenerateAdvice =
    "try --fuzzifier auto (or a smaller --fuzzifier), or --pca to cluster fewer dimensions";

namespace {

std::string figure(double v) {
  if (!std::isfinite(v)) return "null";
  return significant(v, 6);
}

std::string clusterList(const std::vector<int>& clusters) {
  std::string text;
  for (int c : clusters) text += (text.empty() ? "" : ", ") + std::to_string(c);
  return text;
}

}  // namespace

DegenerateFindings checkDegenerate(const PartitionSummary& p, const ClusteringRunSummary* summary) {
  DegenerateFindings f;
  // Returning the default findings makes any() false. It also keeps the NaN coefficient of an
  // empty partition out of the comparison below.
  if (p.clusters < 2 || p.voxels == 0) return f;
  f.partitionCoefficient = p.partitionCoefficient;
  f.uniformValue = 1.0 / p.clusters;
  // With 4 clusters the uniform value is 0.25, so a coefficient of 0.2505 is flagged and 0.26 is
  // not.
  f.uniform = std::fabs(p.partitionCoefficient - f.uniformValue) <= kUniformTolerance;
  for (std::size_t i = 0; i < p.sizes.size(); ++i)
    if (p.sizes[i] == 0) f.emptyClusters.push_back(static_cast<int>(i) + 1);
  // Centre numbers start at 1, so a closestCentreA of 0 skips the check just as a null summary
  // does, leaving the centre fields at 0.
  if (summary != nullptr && summary->closestCentreA > 0) {
    f.centreA = summary->closestCentreA;
    f.centreB = summary->closestCentreB;
    f.centreDistance = summary->closestCentreDistance;
    f.dataSpread = summary->dataSpread;
    // A spread of 50 puts the limit at 0.5: a distance of 0.4 is flagged, 0.6 is not. With a
    // spread of 0 the strict comparison can't hold, so coinciding centres need the second
    // condition.
    f.closeCentres = f.centreDistance < kCloseCentresFraction * f.dataSpread ||
                     (f.dataSpread == 0 && f.centreDistance == 0);
  }
  return f;
}

std::string degenerateAdvice(const DegenerateContext& given) {
  std::vector<std::string> tries;
  if (given.fuzzifier && !given.fuzzifierAuto)
    tries.push_back("a smaller --fuzzifier than " + significant(*given.fuzzifier, 4) +
                    " (or --fuzzifier auto)");
  else if (!given.fuzzifierAuto)
    tries.push_back("--fuzzifier auto (or a smaller --fuzzifier)");
  if (given.clusters > 2)
    tries.push_back("fewer clusters (--clusters " + std::to_string(given.clusters - 1) + ")");
  if (given.restarts <= 1) tries.push_back("more starts (--restarts 10)");
  if (!given.pca) tries.push_back("--pca to cluster fewer dimensions");
  if (tries.empty())
    return "with the fuzzifier estimated, two clusters, several starts and PCA the data may "
           "hold no cluster structure: try another mask or preparation";
  std::string text = "try ";
  for (std::size_t i = 0; i < tries.size(); ++i)
    text += (i == 0 ? "" : i + 1 == tries.size() ? " or " : ", ") + tries[i];
  return text;
}

std::vector<std::string> degenerateWarnings(const DegenerateFindings& f) {
  auto adviceOf = [](const DegenerateFindings& found) {
    return found.advice.empty() ? std::string(kDegenerateAdvice) : found.advice;
  };
  std::vector<std::string> lines;
  if (f.uniform)
    lines.push_back("the result is degenerate: the partition coefficient " +
                    figure(f.partitionCoefficient) + " is within " + figure(kUniformTolerance) +
                    " of 1/C = " + figure(f.uniformValue) +
                    ", every voxel holds about as much of every cluster; " + adviceOf(f));
  if (f.closeCentres)
    lines.push_back("the result is degenerate: the centres of clusters " +
                    std::to_string(f.centreA) + " and " + std::to_string(f.centreB) + " lie " +
                    figure(f.centreDistance) + " apart, less than 1 % of the data's spread " +
                    figure(f.dataSpread) + "; " + adviceOf(f));
  if (!f.emptyClusters.empty())
    lines.push_back(std::string("the result is degenerate: ") +
                    (f.emptyClusters.size() == 1 ? "cluster " : "clusters ") +
                    clusterList(f.emptyClusters) +
                    (f.emptyClusters.size() == 1 ? " holds" : " hold") +
                    " no voxel's largest membership; " + adviceOf(f));
  return lines;
}

nlohmann::ordered_json degenerateJson(const DegenerateFindings& f) {
  if (!f.any()) return nullptr;
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  if (f.uniform)
    j["uniform_memberships"] = {{"partition_coefficient", jsonRounded(f.partitionCoefficient, 6)},
                                {"one_over_c", jsonRounded(f.uniformValue, 6)},
                                {"tolerance", jsonRounded(kUniformTolerance, 6)}};
  if (f.closeCentres)
    j["close_centres"] = {{"clusters", {f.centreA, f.centreB}},
                          {"distance", jsonRounded(f.centreDistance, 6)},
                          {"data_spread", jsonRounded(f.dataSpread, 6)},
                          {"fraction", jsonRounded(kCloseCentresFraction, 6)}};
  if (!f.emptyClusters.empty()) j["empty_clusters"] = f.emptyClusters;
  return j;
}

}  // namespace mzhost
