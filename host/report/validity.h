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

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "host_state.h"
#include "plugin_extensions.h"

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

namespace mzhost {

// Degenerate results: a partition that is well formed but says nothing. Three checks, each
// run only with C >= 2 and at least one voxel with defined memberships:
//   uniform        the partition coefficient lies within 1e-3 of 1/C: every voxel holds about
//                  1/C of every cluster (fuzzy c-means ended at the grand mean);
//   close centres  the two closest centres lie nearer to each other than 1 % of the data's
//                  spread (the root mean square distance of the clustered rows from their
//                  mean, as the plug-in reports it): two clusters are one;
//   empty clusters a cluster holds no voxel's largest membership.
// The plug-in's figures come from its run summary; without one the second check is not run.
constexpr double kUniformTolerance = 1e-3;
constexpr double kCloseCentresFraction = 0.01;

struct DegenerateFindings {
  bool uniform = false;
  double partitionCoefficient = 0, uniformValue = 0;  // PC and 1/C
  bool closeCentres = false;
  int centreA = 0, centreB = 0;  // 1-based
  double centreDistance = 0, dataSpread = 0;
  std::vector<int> emptyClusters;  // 1-based
  std::string advice;              // what to try (degenerateAdvice); the general advice when empty
  bool any() const { return uniform || closeCentres || !emptyClusters.empty(); }
};

DegenerateFindings checkDegenerate(const PartitionSummary& partition,
                                   const ClusteringRunSummary* summary);

// One line per finding, for standard error ("the result is degenerate: ...").
std::vector<std::string> degenerateWarnings(const DegenerateFindings& findings);

// The JSON value recorded for the findings: null when there is none, otherwise an object with
// one member per failed check and its figures.
nlohmann::ordered_json degenerateJson(const DegenerateFindings& findings);

// What to try, for the report's banner and the warnings.
extern const char* const kDegenerateAdvice;

// What was given to the run that matters for the advice.
struct DegenerateContext {
  bool fuzzifierAuto = false;
  std::optional<double> fuzzifier;  // --fuzzifier M
  bool pca = false;
  int restarts = 1;
  int clusters = 0;
};

// Advice that fits what was given: "try ..." naming only what was not tried yet (--fuzzifier
// auto or a smaller fuzzifier, fewer clusters, more starts, PCA), or, when all of it was, that
// the data may hold no such structure.
std::string degenerateAdvice(const DegenerateContext& given);

}  // namespace mzhost
