// The plug-in's exported extensions: functions beyond the host interface that a stand-in host
// finds by name with dlsym and that the plug-in's own host never calls, so that inside that
// host the plug-in behaves as it always has. This header, the host API (host_api.h) and the
// record layouts (host_records.h) are the only plug-in headers a host includes.
#pragma once

extern "C" {
// What the last session that reached clustering computed.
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

// Seeds every following session with `seed` instead of the calendar time;
// clearClusteringSeed returns to the calendar time.
void setClusteringSeed(unsigned int seed);
void clearClusteringSeed();

// Fills *summary from the last session that reached clustering; 0 when none has.
int getLastClusteringRunSummary(ClusteringRunSummary* summary);

// Writes the voxel table of every following session to `path` (copied) instead of
// "Clustering.vox" in the working folder; null or "" returns to that name.
void setClusteringVoxelTablePath(const char* path);
}
