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
  double objective;  // objective of the last iteration (of the start kept)
  // Appended fields: what a run needs to be repeated and judged.
  unsigned int seed;         // seed of the start kept (the calendar time when none was set)
  unsigned int firstSeed;    // seed of the first start; start k used firstSeed + k - 1
  double fuzzifier;          // the fuzzifier used
  double fuzzifierEstimate;  // the estimate for V and K (estimateFuzzifier), whether used or not
  int fuzzifierAuto;         // 1 when the fuzzifier was the estimate (held to at most 3)
  int restarts;              // starts run
  int keptStart;             // 1-based start whose result was kept
  int setAsideVoxels;        // used voxels left out: their prepared time course was not finite
  // For judging the result: the root mean square distance of the clustered rows from their
  // mean (the data's spread), and the two centres closest to each other (1-based; 0 and a
  // distance of 0 when C = 1), all in the K dimensions clustered.
  double dataSpread;
  double closestCentreDistance;
  int closestCentreA, closestCentreB;
  int pcaSolver;  // kPcaSolverSvdcmp or kPcaSolverCovariance: how the PCA found its components
};

// One start of fuzzy c-means in the last session.
struct ClusteringStart {
  unsigned int seed;
  int iterations;
  double objective;  // of its last iteration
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
// Every following session clusters with fuzzifier m, 1 < m <= 3 (returns 1), or with the
// estimate for its used voxels and dimensions held to at most 3 (setClusteringFuzzifierAuto);
// clearClusteringFuzzifier returns to 1.25. A value outside (1, 3] returns 0 and changes nothing.
int setClusteringFuzzifier(double m);
void setClusteringFuzzifierAuto();
void clearClusteringFuzzifier();

// Every following session runs n starts of fuzzy c-means, 1 <= n <= 1000 (returns 1), seeded
// S, S + 1, ..., and keeps the one with the lowest final objective (the first among equals; an
// objective that is not a number never wins over one that is). Out of range: 0, no change.
int setClusteringRestarts(int n);

// Every following session runs its heavy stages on n worker threads, 1 <= n <= 1024 (returns
// 1); 0 returns to the automatic choice: the environment variable MZ_THREADS when it holds a
// positive number, else the cores in the process's affinity mask. The results are the same bits
// at any count; every worker is joined before execute returns. Out of range: 0, no change.
int setClusteringThreads(int n);

// How the PCA finds its components. svdcmp (the default, the plug-in's own host knows no other)
// decomposes the mean-free V x L matrix itself in float. The covariance route forms the L x L
// cross product of that matrix in double, decomposes it in double (Householder tridiagonal
// reduction and QL), orders the components by singular value (the root of the eigenvalue) as
// svdcmp's are ordered, gives each axis the sign that makes its largest loading positive, and
// takes the scores as the rows times the axes in double: far faster when L is large, and closer
// to a double-precision SVD. Both give the same bits at any thread count. Returns 1, or 0 (no
// change) for any other value.
enum { kPcaSolverSvdcmp = 0, kPcaSolverCovariance = 1 };
int setClusteringPcaSolver(int solver);

// Announces that the following sessions cluster the same data into first, first + 1, ...,
// last clusters, one session each, in that order, every other answer the same. The first such
// session then clusters all the counts from its own up at once on one pool of threads, and
// the later sessions take their results, each leaving its time courses unprepared where the
// kept reduction was made from the same ones and its voxel table file as the last session
// wrote it: the same maps, log lines, records and files as sessions one by one, in less time.
// setClusteringSweep(0, 0) withdraws the announcement and releases what was kept. Returns 1, or 0
// (no change) for 1 <= first <= last not holding.
int setClusteringSweep(int first, int last);

// Copies the starts of the last session that reached clustering, at most `capacity` of them,
// into starts[0..]; returns how many it ran (0 when none did).
int getLastClusteringStarts(ClusteringStart* starts, int capacity);
}
