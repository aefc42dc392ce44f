// Fuzzy c-means transcribed loop by loop: weighted memberships, centres, distances, objective
// and new memberships each in a pass of its own, every sum in the order the method fixes.
// Do not optimise this file: it is what the library's fuzzyCMeans must equal.
#include "fuzzy_cmeans_oracle.h"

#include <cmath>
#include <cstdlib>
#include <limits>
#include <vector>

#include "array_owners.h"

namespace {

// A voxel whose row holds a value that is not finite takes no part.
bool placedRow(float** Y, int K, int j) {
  for (int k = 1; k <= K; k++)
    if (!std::isfinite(Y[j][k])) return false;
  return true;
}

// The memberships of voxel j from the ratios of its distances to its smallest distance.
void shareByDistanceRatios(double** D, double** U, int C, int j, double power) {
  bool found = false;
  double nearest = 0.0;
  for (int i = 1; i <= C; i++) {
    if (std::isnan(D[i][j])) continue;
    if (!found || D[i][j] < nearest) nearest = D[i][j];
    found = true;
  }
  if (!found) {
    for (int i = 1; i <= C; i++) U[i][j] = 1.0 / C;
    return;
  }
  double sum = 0.0;
  for (int i = 1; i <= C; i++) {
    if (std::isnan(D[i][j]))
      U[i][j] = 0.0;
    else if (D[i][j] == nearest)
      U[i][j] = 1.0;
    else
      U[i][j] = std::pow(nearest / D[i][j], power);
    sum += U[i][j];
  }
  for (int i = 1; i <= C; i++) U[i][j] = U[i][j] / sum;
}

bool usableSum(double sum) { return sum > 0.0 && sum < std::numeric_limits<double>::infinity(); }

}  // namespace

void fuzzyCMeansOracle(float** Y, int V, int K, int C, unsigned seed, FuzzyCMeansResult& result,
                       FuzzyCMeansProgress progress, void* context, int maxIterations) {
  fuzzyCMeansOracle(Y, V, K, C, seed, result, progress, context, maxIterations, kDefaultFuzzifier);
}

// One function, longer than the library's others, on purpose: it reads as the method does, step
// after step, so that a reader can hold it against the method's text.
void fuzzyCMeansOracle(float** Y, int V, int K, int C, unsigned seed, FuzzyCMeansResult& result,
                       FuzzyCMeansProgress progress, void* context, int maxIterations,
                       double fuzzifier) {
  if (!(fuzzifier > 1.0 && fuzzifier <= kLargestFuzzifier)) fuzzifier = kDefaultFuzzifier;
  const double ratioPower = 2.0 / (fuzzifier - 1.0);
  DoubleVector J(1, kFuzzyMaxIterations);
  for (int t = 1; t <= kFuzzyMaxIterations; t++) J[t] = 0.0;

  std::srand(seed);

  DoubleMatrix U(1, C, 1, V);
  DoubleMatrix UW(1, C, 1, V);
  DoubleVector voxelSum(1, V);
  for (int j = 1; j <= V; j++) voxelSum[j] = 0.0;
  FloatMatrix mapMemberships(1, C, 1, V);

  // Random start, drawn cluster by cluster, voxel by voxel.
  for (int i = 1; i <= C; i++)
    for (int j = 1; j <= V; j++) U[i][j] = std::rand() / 2147483647.0;
  for (int j = 1; j <= V; j++) {
    for (int i = 1; i <= C; i++) voxelSum[j] += U[i][j];
    // All C draws 0: no cluster is preferred, so the voxel starts equally in each.
    if (voxelSum[j] == 0.0) {
      for (int i = 1; i <= C; i++) U[i][j] = 1.0 / C;
      continue;
    }
    for (int i = 1; i <= C; i++) U[i][j] = U[i][j] / voxelSum[j];
  }

  std::vector<bool> placed(V + 1);
  for (int j = 1; j <= V; j++) placed[j] = placedRow(Y, K, j);

  // Every centre starts at the origin; a cluster of weight 0 keeps the centre it had.
  DoubleMatrix W(1, C, 1, K);
  for (int i = 1; i <= C; i++)
    for (int k = 1; k <= K; k++) W[i][k] = 0.0;
  DoubleMatrix squaredDifferences(1, V, 1, K);
  DoubleVector clusterWeight(1, C);
  DoubleMatrix D(1, C, 1, V);

  int t = 1;
  for (;;) {
    if (t % 50 == 0 && progress) progress(t, std::fabs(J[t - 1] - J[t - 2]), context);

    // Weighted memberships and the weight of each cluster.
    for (int i = 1; i <= C; i++) clusterWeight[i] = 0.0;
    for (int i = 1; i <= C; i++)
      for (int j = 1; j <= V; j++) {
        UW[i][j] = placed[j] ? std::pow(U[i][j], fuzzifier) : 0.0;
        clusterWeight[i] += UW[i][j];
      }

    // Centres: weighted means of the rows.
    for (int i = 1; i <= C; i++)
      for (int k = 1; k <= K; k++) {
        double sum = 0.0;
        for (int j = 1; j <= V; j++)
          if (placed[j]) sum += static_cast<double>(Y[j][k]) * UW[i][j];
        if (clusterWeight[i] != 0.0) W[i][k] = sum / clusterWeight[i];
      }

    // Distances of every voxel to every centre.
    for (int i = 1; i <= C; i++)
      for (int j = 1; j <= V; j++) {
        if (K == 1) {
          D[i][j] = std::fabs(W[i][1] - static_cast<double>(Y[j][1]));
          continue;
        }
        for (int k = 1; k <= K; k++) {
          const double difference = static_cast<double>(Y[j][k]) - W[i][k];
          squaredDifferences[j][k] = difference * difference;
        }
        double sum = 0.0;
        for (int k = 1; k <= K; k++) sum += squaredDifferences[j][k];
        D[i][j] = std::sqrt(sum);
      }

    // Objective.
    for (int i = 1; i <= C; i++) {
      double clusterSum = 0.0;
      for (int j = 1; j <= V; j++)
        if (placed[j]) clusterSum += D[i][j] * D[i][j] * UW[i][j];
      J[t] += clusterSum;
    }

    // New memberships.
    // At 1.25 the inverse powers -2 / (1.25 - 1) = -8 over their sum where that sum is a
    // positive finite number; elsewhere, and at every other fuzzifier, the distance ratios.
    for (int j = 1; j <= V; j++) {
      if (!placed[j]) {
        for (int i = 1; i <= C; i++) U[i][j] = 1.0 / C;
        continue;
      }
      if (fuzzifier != kDefaultFuzzifier) {
        shareByDistanceRatios(D.get(), U.get(), C, j, ratioPower);
        continue;
      }
      voxelSum[j] = 0.0;
      for (int i = 1; i <= C; i++) {
        U[i][j] = std::pow(D[i][j], -8.0);
        voxelSum[j] += U[i][j];
      }
      if (!usableSum(voxelSum[j])) {
        shareByDistanceRatios(D.get(), U.get(), C, j, ratioPower);
        continue;
      }
      for (int i = 1; i <= C; i++) U[i][j] = U[i][j] / voxelSum[j];
    }

    // Stop test; the first iteration has nothing to compare with.
    if (t == 1) {
      t = 2;
      if (t > maxIterations) break;
      continue;
    }
    const double change = std::fabs(J[t] - J[t - 1]);
    t++;
    if (t > maxIterations) break;
    if (change < kFuzzyStopChange) break;
  }

  for (int i = 1; i <= C; i++)
    for (int j = 1; j <= V; j++) mapMemberships[i][j] = static_cast<float>(U[i][j]);

  result.memberships = std::move(mapMemberships);
  result.centres = std::move(W);
  result.objective = std::move(J);
  result.iterations = t - 1;
}
