// Fuzzy c-means clustering with fuzzifier 1.25, the session's fourth stage.
//
// fuzzyCMeans is the method alone: it clusters the V rows of Y[1..V][1..K] into C clusters
// from random memberships drawn with srand(seed) and rand(), and needs no host. It iterates
// until the objective changes by less than 1e-4 between two iterations, at most 2500 times.
// A voxel that lies on one or more centres (distance 0), where the update rule has no value,
// gets its membership shared equally among the centres nearest to it and 0 for the others;
// so memberships stay numbers in [0, 1] that sum to 1 per voxel.
//
// clusterVoxels is the stage: it asks for the number of clusters, runs fuzzyCMeans and logs
// its progress every 50th iteration.
#pragma once

#include "array_owners.h"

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
                 int maxIterations = kFuzzyMaxIterations);

struct SessionState;

// Stage: stops the busy cursor, asks "Select number of Clusters" (4, 1..V), shows it again and
// clusters the reduced data. The seed is *fixedSeed when given, otherwise the calendar time.
// Releases the reduced data matrix. Never ends the session.
void clusterVoxels(SessionState& s, const unsigned* fixedSeed);
