// ClusteringPlugin::execute's session: the five stages in their order, over one state that
// releases every array it holds whichever stage ends the session.
#include <string>

#include "cluster_maps.h"
#include "fuzzy_cmeans.h"
#include "pca_reduction.h"
#include "session.h"
#include "session_state.h"
#include "time_course_preparation.h"
#include "voxel_selection.h"

namespace {

std::string voxelTablePath;  // empty: "Clustering.vox" in the working folder

bool hasFixedSeed = false;
unsigned fixedSeed = 0;

bool haveSummary = false;
ClusteringRunSummary lastSummary = {};

void keepSummary(const SessionState& s) {
  lastSummary.usedVoxels = s.V;
  lastSummary.timePoints = s.T;
  lastSummary.features = s.L;
  lastSummary.dimensions = s.K;
  lastSummary.clusters = s.C;
  lastSummary.pcaApplied = s.pcaApplied ? 1 : 0;
  lastSummary.iterations = s.clustering.iterations;
  lastSummary.objective = s.clustering.objective[s.clustering.iterations];
  haveSummary = true;
}

}  // namespace

bool runClusteringSession() {
  SessionState s;
  if (!voxelTablePath.empty()) s.voxelTablePath = voxelTablePath;
  if (!selectVoxels(s)) return false;
  if (!prepareTimeCourses(s)) return false;
  reduceDimensions(s);
  clusterVoxels(s, hasFixedSeed ? &fixedSeed : nullptr);
  keepSummary(s);
  return writeClusterMaps(s);
}

void setClusteringSeed(unsigned int seed) {
  fixedSeed = seed;
  hasFixedSeed = true;
}

void clearClusteringSeed() { hasFixedSeed = false; }

int getLastClusteringRunSummary(ClusteringRunSummary* summary) {
  if (!haveSummary || !summary) return 0;
  *summary = lastSummary;
  return 1;
}

void setClusteringVoxelTablePath(const char* path) { voxelTablePath = path ? path : ""; }
