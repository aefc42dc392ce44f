// Fuzzy c-means clustering, the method of the session's fourth stage (clustering_stage.h).
//
// fuzzyCMeans clusters the V rows of Y[1..V][1..K] into C clusters
// from random memberships drawn with srand(seed) and rand(), and needs no host. It iterates
// until the objective changes by less than 1e-4 between two iterations, at most 2500 times.
// A voxel that lies on one or more centres (distance 0), where the update rule has no value,
// gets its membership shared equally among the centres nearest to it and 0 for the others;
// so memberships stay numbers in [0, 1] that sum to 1 per voxel.
// The fuzzifier m (1 < m; the session's is 1.25) weights the centres with memberships to the
// power m and gives memberships from distances to the power -2 / (m - 1).
#pragma once

#include "array_owners.h"
#include "fuzzifier.h"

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

// Replaces whatever `result` held. Y is only read. C, V >= 1; K >= 0. maxIterations (taken
// into 1..2500) lowers the iteration limit, for measuring a given number of iterations.
void fuzzyCMeans(float** Y, int V, int K, int C, unsigned seed, FuzzyCMeansResult& result,
                 FuzzyCMeansProgress progress = nullptr, void* context = nullptr,
                 int maxIterations = kFuzzyMaxIterations, double fuzzifier = kDefaultFuzzifier);
