// The session's fourth stage: the number of clusters, then fuzzy c-means (fuzzy_cmeans.h)
// over the reduced data.
//
// Stops the busy cursor, asks "Select number of Clusters" (4, 1..V), shows it again and runs
// `restarts` starts seeded S, S + 1, ... where S is *fixedSeed when given and otherwise the
// calendar time in seconds (its low 32 bits). The start with the lowest final objective is
// kept (the first among equals; an objective that is not a number loses to any that is). The
// fuzzifier is `fuzzifier`, or with `autoFuzzifier` the estimate for V voxels in K dimensions
// (fuzzifier.h) held to at most 3. Each start logs its progress every 50th iteration. With the
// defaults (one start, 1.25) this is the stage as the plug-in's own host knows it. Releases
// the reduced data matrix; never ends the session.
#pragma once

struct SessionState;

struct ClusteringOptions {
  const unsigned* fixedSeed = nullptr;
  double fuzzifier = 1.25;
  bool autoFuzzifier = false;
  int restarts = 1;
};

void clusterVoxels(SessionState& s, const ClusteringOptions& options);

// Whether a host has announced a sweep (setClusteringSweep): its sessions differ only in the
// number of clusters, so the earlier stages may look for what the last session left.
bool clusteringSweepAnnounced();
