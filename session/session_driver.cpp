// ClusteringPlugin::execute's session: the five stages in their order, over one state that
// releases every array it holds whichever stage ends the session. The choices that a
// stand-in host sets through the extensions (seed, fuzzifier, restarts) are kept here and
// handed to the clustering stage; without them the session runs as in the plug-in's own host.
#include <algorithm>
#include <string>
#include <vector>

#include "cluster_maps.h"
#include "clustering_stage.h"
#include "fuzzifier.h"
#include "pca_reduction.h"
#include "session.h"
#include "session_state.h"
#include "thread_pool.h"
#include "time_course_preparation.h"
#include "voxel_selection.h"

namespace {

std::string voxelTablePath;  // empty: "Clustering.vox" in the working folder
constexpr int kMostRestarts = 1000;

bool hasFixedSeed = false;
unsigned fixedSeed = 0;
double chosenFuzzifier = kDefaultFuzzifier;
bool autoFuzzifier = false;
int chosenRestarts = 1;
int chosenPcaSolver = kPcaSolverSvdcmp;

bool haveSummary = false;
ClusteringRunSummary lastSummary = {};
std::vector<ClusteringStart> lastStarts;

void keepSummary(const SessionState& s) {
  const ClusteringRecord& r = s.clusteringRecord;
  lastSummary.usedVoxels = s.V;
  lastSummary.timePoints = s.T;
  lastSummary.features = s.L;
  lastSummary.dimensions = s.K;
  lastSummary.clusters = s.C;
  lastSummary.pcaApplied = s.pcaApplied ? 1 : 0;
  lastSummary.iterations = s.clustering.iterations;
  lastSummary.objective = s.clustering.objective[s.clustering.iterations];
  lastSummary.seed = r.seed;
  lastSummary.firstSeed = r.firstSeed;
  lastSummary.fuzzifier = r.fuzzifier;
  lastSummary.fuzzifierEstimate = r.fuzzifierEstimate;
  lastSummary.fuzzifierAuto = r.autoFuzzifier ? 1 : 0;
  lastSummary.restarts = static_cast<int>(r.starts.size());
  lastSummary.keptStart = r.keptStart;
  lastSummary.setAsideVoxels = s.setAsideVoxels;
  lastSummary.dataSpread = r.dataSpread;
  lastSummary.closestCentreDistance = r.closestCentreDistance;
  lastSummary.closestCentreA = r.closestA;
  lastSummary.closestCentreB = r.closestB;
  lastSummary.pcaSolver = s.pcaSolver;
  lastStarts = r.starts;
  haveSummary = true;
}

}  // namespace

namespace {

// The session proper; runClusteringSession brackets it for the kept PCA reduction.
bool runSessionStages() {
  SessionState s;
  if (!voxelTablePath.empty()) s.voxelTablePath = voxelTablePath;
  if (!selectVoxels(s)) return false;
  if (!prepareTimeCourses(s)) return false;
  s.pcaSolver = chosenPcaSolver;
  reduceDimensions(s);
  ClusteringOptions options;
  options.fixedSeed = hasFixedSeed ? &fixedSeed : nullptr;
  options.fuzzifier = chosenFuzzifier;
  options.autoFuzzifier = autoFuzzifier;
  options.restarts = chosenRestarts;
  clusterVoxels(s, options);
  keepSummary(s);
  return writeClusterMaps(s);
}

}  // namespace

bool runClusteringSession() {
  beginReductionSession();
  const bool reachedMaps = runSessionStages();
  endReductionSession();
  return reachedMaps;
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
int setClusteringFuzzifier(double m) {
  if (!(m > 1.0 && m <= kLargestFuzzifier)) return 0;  // also refuses a NaN
  chosenFuzzifier = m;
  autoFuzzifier = false;
  return 1;
}

void setClusteringFuzzifierAuto() { autoFuzzifier = true; }

void clearClusteringFuzzifier() {
  chosenFuzzifier = kDefaultFuzzifier;
  autoFuzzifier = false;
}

int setClusteringRestarts(int n) {
  if (n < 1 || n > kMostRestarts) return 0;
  chosenRestarts = n;
  return 1;
}

int setClusteringPcaSolver(int solver) {
  if (solver != kPcaSolverSvdcmp && solver != kPcaSolverCovariance) return 0;
  chosenPcaSolver = solver;
  return 1;
}

int setClusteringThreads(int n) {
  if (n < 0 || n > 1024) return 0;
  setThreadCount(n);
  return 1;
}

int getLastClusteringStarts(ClusteringStart* starts, int capacity) {
  if (!haveSummary) return 0;
  const int n = static_cast<int>(lastStarts.size());
  if (starts != nullptr)
    std::copy_n(lastStarts.begin(), std::min(std::max(capacity, 0), n), starts);
  return n;
}
