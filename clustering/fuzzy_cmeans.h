// Fuzzy c-means clustering, the method of the session's fourth stage (clustering_stage.h).
//
// fuzzyCMeans clusters the V rows of Y[1..V][1..K] into C clusters from random memberships
// drawn from the random source it is handed (random_source.h), and needs no host and keeps no
// state between runs: runs in several threads at once do not meet. It iterates until the objective
// changes by less than 1e-4 between two iterations, at most 2500 times. The fuzzifier m
// (1 < m <= 3; the session's is 1.25) weights the centres and the objective with memberships
// to the power m and gives memberships from distances to the power -2 / (m - 1).
//
// Memberships are always numbers in [0, 1] that sum to 1 per voxel:
// - where the update rule has no value (a voxel on a centre, or so near or so far that the
//   sum of its inverse distance powers is infinite or 0), the voxel takes the rule's limit,
//   computed from ratios to its smallest distance: centres at that distance share it;
// - a cluster that no voxel weighs keeps its previous centre (the origin before the first);
// - a row holding a value that is not finite is set aside: it weighs nothing in the centres
//   and the objective, and is shared equally among the C clusters.
// At the fuzzifier 1.25 every other voxel follows the plain rule, d^-8 over the sum of its
// C values; at any other fuzzifier every voxel takes the distance ratios.
#pragma once

#include "array_owners.h"
#include "fuzzifier.h"
#include "random_source.h"

constexpr int kFuzzyMaxIterations = 2500;
constexpr double kFuzzyStopChange = 1e-4;

struct FuzzyCMeansResult {
  FloatMatrix memberships;  // 1..C x 1..V: the final memberships rounded to float
  DoubleMatrix centres;     // 1..C x 1..K: the centres of the last iteration
  DoubleVector objective;   // 1..2500: J[t] of iteration t, 0 past the last iteration
  int iterations = 0;       // iterations run, 1..2500
};

// Called at every 50th iteration t, before its work, with |J[t-1] - J[t-2]|.
using FuzzyCMeansProgress = void (*)(int iteration, double lastChange, void* context);

// Replaces whatever `result` held. Y is only read. C, V >= 1; K >= 0. The start takes C x V
// draws of `random`, cluster by cluster and voxel by voxel. maxIterations (taken into
// 1..2500) lowers the iteration limit, for measuring a given number of iterations. The
// fuzzifier is 1.25.
void fuzzyCMeans(float** Y, int V, int K, int C, RandomSource& random, FuzzyCMeansResult& result,
                 FuzzyCMeansProgress progress = nullptr, void* context = nullptr,
                 int maxIterations = kFuzzyMaxIterations);

// The same with the fuzzifier m. One outside (1, 3], or not a number, is taken as 1.25;
// hosts check what users give before it gets here. stopChange replaces the 1e-4 of the stop
// test (the iteration stops once the objective changes by less than it). threads >= 1 holds
// the run's worker team to at most that many threads; 0 takes the process's setting
// (thread_pool.h). The results are the same bits for any thread count.
void fuzzyCMeans(float** Y, int V, int K, int C, RandomSource& random, FuzzyCMeansResult& result,
                 FuzzyCMeansProgress progress, void* context, int maxIterations, double fuzzifier,
                 double stopChange = kFuzzyStopChange, int threads = 0);

// Both with the engine's own generator seeded with `seed`: GlibcRandom(seed), the start that
// glibc's srand(seed) and rand() give, on any C library, and no draw from rand().
void fuzzyCMeans(float** Y, int V, int K, int C, unsigned seed, FuzzyCMeansResult& result,
                 FuzzyCMeansProgress progress = nullptr, void* context = nullptr,
                 int maxIterations = kFuzzyMaxIterations);
void fuzzyCMeans(float** Y, int V, int K, int C, unsigned seed, FuzzyCMeansResult& result,
                 FuzzyCMeansProgress progress, void* context, int maxIterations, double fuzzifier,
                 double stopChange = kFuzzyStopChange, int threads = 0);

// One clustering of fuzzyCMeansSideBySide: C clusters from the draws of `random` into `result`,
// with its own progress callback and context. The clusterings of one group run one after
// another, in order; the groups run side by side.
struct FuzzyCMeansJob {
  int C = 1;
  RandomSource* random = nullptr;
  FuzzyCMeansResult* result = nullptr;
  FuzzyCMeansProgress progress = nullptr;
  void* context = nullptr;
  int group = 0;  // from 0
};

// Several clusterings of the same rows at once, on one pool of `threads` threads (0: the
// process's setting). Each result is the bits that fuzzyCMeans gives with the same arguments.
// The threads go to whichever clustering's iteration has room for them, at every iteration,
// each clustering taking the team it would have alone while the others need the rest, and
// more once they do not: the one that runs longest ends with the threads the others no
// longer need. A job's progress callback is called from
// any of the pool's threads, never from two at once for one group.
void fuzzyCMeansSideBySide(float** Y, int V, int K, const FuzzyCMeansJob* jobs, int count,
                           int maxIterations, double fuzzifier,
                           double stopChange = kFuzzyStopChange, int threads = 0);

// The distances[0..C-1] of one point (point[0..K-1]) to C centres (C x K, row-major) as
// fuzzyCMeans measures them: the absolute difference when K is 1, otherwise the Euclidean
// distance with its squares summed in ascending column order, in double: the same bits as the
// engine's distances. For points that were not clustered, with fuzzyMemberships below.
void fuzzyDistances(const double* point, const double* centres, int C, int K, double* distances);

// The memberships[0..C-1] of one point whose distances[0..C-1] to C centres are given, by the
// rule of fuzzyCMeans's membership update at the fuzzifier m (taken as fuzzyCMeans takes it),
// with the same limit where the rule has no value: the same bits as the engine's update.
// For points that were not clustered, such as new samples for centres found before.
void fuzzyMemberships(const double* distances, int C, double fuzzifier, double* memberships);
