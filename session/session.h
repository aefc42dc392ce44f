// The clustering session: one call of ClusteringPlugin::execute.
#pragma once

// Runs one clustering session through the bound host functions: voxel selection, time-course
// preparation, optional PCA, fuzzy c-means seeded with the calendar time (or the seed set by
// setClusteringSeed), and the cluster maps. Returns
// true when the maps were created (saved or not), false after any early exit. Every array it
// allocates is released before it returns.
bool runClusteringSession();

// Extensions for the stand-in host, found by name with dlsym: a fixed seed for the sessions
// that follow (instead of the calendar time), and what the last session computed.
extern "C" {
struct ClusteringRunSummary {
  int usedVoxels;    // V
  int timePoints;    // T
  int features;      // L
  int dimensions;    // K
  int clusters;      // C
  int pcaApplied;    // 0 or 1
  int iterations;    // fuzzy c-means iterations run
  double objective;  // objective of the last iteration
};
// Seeds every following session with `seed`; clearClusteringSeed returns to the calendar time.
void setClusteringSeed(unsigned int seed);
void clearClusteringSeed();
// Fills *summary from the last session that reached clustering; 0 when none has.
int getLastClusteringRunSummary(ClusteringRunSummary* summary);
}
