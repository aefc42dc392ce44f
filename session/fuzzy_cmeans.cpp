// Fuzzy c-means over the reduced data matrix. The order of every sum is part of the result:
// each element below is added in the order the method fixes (ascending voxel, cluster or
// column), so that a given seed gives the same bits on every run and every machine.
//
// How it is fast without changing a bit. The rows of Y are walked once per iteration, in
// blocks of a few voxels, and each block does all the work that needs those rows while they
// are in the first-level cache: the distances to the current centres, the objective's terms,
// the new memberships, their weights for the next iteration and the next centres' sums. Each
// element still sees exactly the operations of the plain rule in the same order; only whole
// voxels move through the stages together. The next iteration's weights and sums are thus
// ready before the stop test; after the last iteration they are simply not used.
//
// Vectors run across clusters: memberships, weights and distances are stored voxel by voxel
// with the clusters side by side, and the centres column by column, so that four clusters'
// sums advance together, each one still in ascending voxel or column order. The pow calls
// are the library's own, one per element, with the rule's arguments; they set the floor.
#include "fuzzy_cmeans.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>

namespace {

// At the default fuzzifier the memberships take the exponent -2 / (1.25 - 1) = -8 directly.
constexpr double kDefaultMembershipExponent = -8.0;

constexpr int kLanes = 4;  // clusters per vector
constexpr int kBlock = 4;  // voxels walked together: independent sums to hide add latency
constexpr int kPrefetchBlocks = 2;

// Four doubles, seen in place in a double array at any element (unaligned, may alias). In the
// default build the compiler splits each operation into two SSE2 halves, in the AVX2 build it
// is one instruction. Reached by reference only, so no vector crosses a function boundary.
typedef double Lanes
    __attribute__((vector_size(kLanes * sizeof(double)), aligned(sizeof(double)), may_alias));

// Four floats, seen in place likewise; widened to Lanes exactly.
typedef float FloatLanes
    __attribute__((vector_size(kLanes * sizeof(float)), aligned(sizeof(float)), may_alias));

inline __attribute__((always_inline)) const FloatLanes& floatLanesAt(const float* p) {
  return *reinterpret_cast<const FloatLanes*>(p);
}
inline __attribute__((always_inline)) Lanes& lanesAt(double* p) {
  return *reinterpret_cast<Lanes*>(p);
}
inline __attribute__((always_inline)) const Lanes& lanesAt(const double* p) {
  return *reinterpret_cast<const Lanes*>(p);
}

// The square roots of four doubles in place, correctly rounded as std::sqrt's. SSE2's two-lane
// root is in every x86-64 processor, so it serves both builds, and, unlike std::sqrt, it
// needs no test for a negative argument on the side (a sum of squares never is one).
inline __attribute__((always_inline)) void rootsInPlace(double* p) {
#if defined(__SSE2__)
  for (int l = 0; l < kLanes; l += 2) _mm_storeu_pd(p + l, _mm_sqrt_pd(_mm_loadu_pd(p + l)));
#else
  for (int l = 0; l < kLanes; l++) p[l] = std::sqrt(p[l]);
#endif
}

// Memberships from distance ratios: u[i] = r[i] / sum of r, with r[i] = (nearest / d[i])^power
// and nearest the smallest distance, so that every r lies in [0, 1] and nothing overflows.
// It is the update rule rewritten, and its limit where the rule has no value: centres at the
// smallest distance (0, or too near for the inverse powers) share the voxel equally, and
// a distance that is not a number counts as infinitely far. A voxel with no distance that is
// a number is shared equally among all C clusters.
void shareByDistanceRatios(const double* d, double* u, int C, double power) {
  double nearest = 0.0;
  bool found = false;
  for (int i = 0; i < C; i++)
    if (!std::isnan(d[i]) && (!found || d[i] < nearest)) {
      nearest = d[i];
      found = true;
    }
  if (!found) {
    for (int i = 0; i < C; i++) u[i] = 1.0 / C;
    return;
  }
  double sum = 0.0;
  for (int i = 0; i < C; i++) {
    if (std::isnan(d[i]))
      u[i] = 0.0;
    else if (d[i] == nearest)
      u[i] = 1.0;
    else
      u[i] = std::pow(nearest / d[i], power);
    sum += u[i];
  }
  for (int i = 0; i < C; i++) u[i] = u[i] / sum;
}

// The direct rule divides by the sum of the inverse powers; it holds where that sum is a
// positive finite number. (Not a number fails both tests.)
bool usableSum(double sum) { return sum > 0.0 && sum < std::numeric_limits<double>::infinity(); }

// Working arrays of one run, allocated once before the first iteration. Cluster i (from 0)
// of voxel j (from 0) sits at j * Cp + i; centre column k (from 0) of cluster i at k * Cp + i.
// The Cp - C padding lanes hold values that are computed and never read.
struct Work {
  int V = 0, K = 0, C = 0;
  double fuzzifier = kDefaultFuzzifier;
  double ratioPower = 8.0;       // 2 / (fuzzifier - 1)
  bool directRule = true;        // the default fuzzifier: inverse powers divided by their sum
  const bool* placed = nullptr;  // per voxel: its row is finite; nullptr when every row is
  long Cp = 0;                // C rounded up to whole vectors; long, so that offsets never overflow
  double* U = nullptr;        // V x Cp memberships
  double* UW = nullptr;       // V x Cp weighted memberships
  double* centres = nullptr;  // K x Cp centres of the current iteration
  double* sums = nullptr;     // K x Cp weighted sums of the rows, for the next centres
  double* weights = nullptr;  // Cp weights of the clusters, for the next centres
  double* objective = nullptr;  // Cp objective terms of the clusters, this iteration
  double* rows = nullptr;       // kBlock x K: the block's rows widened to double
  double* distances = nullptr;  // kBlock x Cp: the block's distances
};

// What one pass over the voxels does: the distances, objective and new memberships of the
// current iteration, and (with `next`) the weights and sums of the next iteration's centres.
struct PassKind {
  bool distances;
  bool next;
};

// The distances, objective terms and new memberships of NB voxels from `first` (0-based),
// whose rows are already widened into w.rows. The NB voxels' sums are independent, so they
// advance side by side; each one still adds its columns in ascending order.
template <int NB>
inline __attribute__((always_inline)) void updateMemberships(const Work& w, int first) {
  const int K = w.K, C = w.C;
  const long Cp = w.Cp;
  const double* __restrict rows = w.rows;
  const double* __restrict centres = w.centres;
  double* __restrict distances = w.distances;
  const double* __restrict UW = w.UW + first * Cp;
  for (long g = 0; g < Cp; g += kLanes) {
    if (K == 1) {
      for (int b = 0; b < NB; b++)
        for (int l = 0; l < kLanes; l++)
          distances[b * Cp + g + l] = std::fabs(centres[g + l] - rows[b]);
    } else {
      Lanes s[NB];
#pragma GCC unroll 8
      for (int b = 0; b < NB; b++) s[b] = Lanes{0.0, 0.0, 0.0, 0.0};
      for (int k = 0; k < K; k++) {
        const Lanes c = lanesAt(centres + k * Cp + g);
#pragma GCC unroll 8
        for (int b = 0; b < NB; b++) {
          const Lanes difference = rows[b * K + k] - c;
          s[b] += difference * difference;
        }
      }
#pragma GCC unroll 8
      for (int b = 0; b < NB; b++) {
        lanesAt(distances + b * Cp + g) = s[b];
        rootsInPlace(distances + b * Cp + g);
      }
    }
    Lanes objective = lanesAt(w.objective + g);
#pragma GCC unroll 8
    for (int b = 0; b < NB; b++) {
      const Lanes d = lanesAt(distances + b * Cp + g);
      objective += d * d * lanesAt(UW + b * Cp + g);
    }
    lanesAt(w.objective + g) = objective;
  }

  for (int b = 0; b < NB; b++) {
    const double* d = distances + b * Cp;
    double* __restrict u = w.U + (first + b) * Cp;
    if (w.placed && !w.placed[first + b]) {
      for (int i = 0; i < C; i++) u[i] = 1.0 / C;
      continue;
    }
    if (!w.directRule) {
      shareByDistanceRatios(d, u, C, w.ratioPower);
      continue;
    }
    double sum = 0.0;
    for (int i = 0; i < C; i++) {
      u[i] = std::pow(d[i], kDefaultMembershipExponent);
      sum += u[i];
    }
    if (!usableSum(sum)) {
      shareByDistanceRatios(d, u, C, w.ratioPower);
      continue;
    }
    for (long g = 0; g < Cp; g += kLanes) lanesAt(u + g) = lanesAt(u + g) / sum;
  }
}

// The weighted memberships of NB voxels from `first` and their terms in the next centres'
// weights and sums, each sum taking the voxels in ascending order.
template <int NB>
inline __attribute__((always_inline)) void accumulateCentres(const Work& w, int first) {
  const int K = w.K, C = w.C;
  const long Cp = w.Cp;
  const double* __restrict rows = w.rows;
  double* __restrict sums = w.sums;
  double* __restrict weights = w.weights;
  for (int b = 0; b < NB; b++) {
    const double* __restrict u = w.U + (first + b) * Cp;
    double* __restrict uw = w.UW + (first + b) * Cp;
    const bool placed = !w.placed || w.placed[first + b];
    for (int i = 0; i < C; i++) uw[i] = placed ? std::pow(u[i], w.fuzzifier) : 0.0;
    for (long g = 0; g < Cp; g += kLanes) lanesAt(weights + g) += lanesAt(uw + g);
  }
  const double* __restrict UW = w.UW + first * Cp;
  for (long g = 0; g < Cp; g += kLanes) {
    Lanes uw[NB];
#pragma GCC unroll 8
    for (int b = 0; b < NB; b++) uw[b] = lanesAt(UW + b * Cp + g);
    for (int k = 0; k < K; k++) {
      Lanes s = lanesAt(sums + k * Cp + g);
#pragma GCC unroll 8
      for (int b = 0; b < NB; b++) s += rows[b * K + k] * uw[b];
      lanesAt(sums + k * Cp + g) = s;
    }
  }
}

template <int NB>
inline __attribute__((always_inline)) void passBlock(const Work& w, float** Y, int first,
                                                     PassKind kind) {
  const int K = w.K;
  double* __restrict rows = w.rows;
  for (int b = 0; b < NB; b++) {
    const float* __restrict y = Y[first + b + 1] + 1;
    double* __restrict row = rows + b * K;
    // A row set aside weighs nothing; zeros keep its terms in every sum exact zeros.
    if (w.placed && !w.placed[first + b]) {
      std::fill(row, row + K, 0.0);
      continue;
    }
    int k = 0;
    for (; k + kLanes <= K; k += kLanes)
      lanesAt(row + k) = __builtin_convertvector(floatLanesAt(y + k), Lanes);
    for (; k < K; k++) row[k] = static_cast<double>(y[k]);
  }
  if (kind.distances) updateMemberships<NB>(w, first);
  if (kind.next) accumulateCentres<NB>(w, first);
}

// One walk over all voxels in ascending order, a block at a time.
__attribute__((target_clones("avx2", "default"))) void pass(const Work& w, float** Y,
                                                            PassKind kind) {
  if (kind.distances) std::fill(w.objective, w.objective + w.Cp, 0.0);
  if (kind.next) {
    std::fill(w.weights, w.weights + w.Cp, 0.0);
    std::fill(w.sums, w.sums + w.K * w.Cp, 0.0);
  }
  int j = 0;
  for (; j + kBlock <= w.V; j += kBlock) {
    // The rows a few blocks ahead are fetched while this block computes: the walk is
    // sequential, but the pow calls between the rows leave the memory idle otherwise.
    if (j + (kPrefetchBlocks + 1) * kBlock <= w.V)
      for (int b = 0; b < kBlock; b++) {
        const char* row =
            reinterpret_cast<const char*>(Y[j + kPrefetchBlocks * kBlock + b + 1] + 1);
        for (long byte = 0; byte < w.K * static_cast<long>(sizeof(float)); byte += 64)
          __builtin_prefetch(row + byte);
      }
    passBlock<kBlock>(w, Y, j, kind);
  }
  for (; j < w.V; j++) passBlock<1>(w, Y, j, kind);
}

// The centres from the sums and weights of the last pass. A cluster that no voxel weighs at
// all has no weighted mean (0 / 0); it keeps the centre it had, the last place the method put
// it, so that voxels can still come back to it and the objective stays a number. Before the
// first iteration every centre is at the origin.
void updateCentres(const Work& w) {
  for (int k = 0; k < w.K; k++)
    for (int i = 0; i < w.C; i++)
      if (w.weights[i] != 0.0) w.centres[k * w.Cp + i] = w.sums[k * w.Cp + i] / w.weights[i];
}

// Marks the voxels whose rows hold only finite values; false when every row does.
std::unique_ptr<bool[]> markPlacedRows(float** Y, int V, int K) {
  bool all = true;
  for (int j = 1; j <= V && all; j++)
    for (int k = 1; k <= K && all; k++) all = std::isfinite(Y[j][k]);
  if (all) return nullptr;
  std::unique_ptr<bool[]> placed(new bool[V]);
  for (int j = 1; j <= V; j++) {
    placed[j - 1] = true;
    for (int k = 1; k <= K; k++)
      if (!std::isfinite(Y[j][k])) placed[j - 1] = false;
  }
  return placed;
}

// At least one element, so that an empty range is still a block of its own.
void allocateZeroed(DoubleVector& v, long count) {
  v.allocate(0, std::max(count, 1L) - 1);
  std::fill(v.get(), v.get() + std::max(count, 1L), 0.0);
}

}  // namespace

void fuzzyCMeans(float** Y, int V, int K, int C, unsigned seed, FuzzyCMeansResult& result,
                 FuzzyCMeansProgress progress, void* context, int maxIterations) {
  fuzzyCMeans(Y, V, K, C, seed, result, progress, context, maxIterations, kDefaultFuzzifier);
}

void fuzzyCMeans(float** Y, int V, int K, int C, unsigned seed, FuzzyCMeansResult& result,
                 FuzzyCMeansProgress progress, void* context, int maxIterations, double fuzzifier) {
  if (!(fuzzifier > 1.0 && fuzzifier <= kLargestFuzzifier)) fuzzifier = kDefaultFuzzifier;
  maxIterations = std::min(std::max(maxIterations, 1), kFuzzyMaxIterations);
  DoubleVector J(1, kFuzzyMaxIterations);
  for (int t = 1; t <= kFuzzyMaxIterations; t++) J[t] = 0.0;

  std::srand(seed);

  Work w;
  w.V = V;
  w.K = K;
  w.C = C;
  w.Cp = (C + kLanes - 1) / kLanes * kLanes;
  w.fuzzifier = fuzzifier;
  w.ratioPower = 2.0 / (fuzzifier - 1.0);
  w.directRule = fuzzifier == kDefaultFuzzifier;
  const std::unique_ptr<bool[]> placed = markPlacedRows(Y, V, K);
  w.placed = placed.get();
  const long voxelCells = static_cast<long>(V) * w.Cp;
  const long centreCells = static_cast<long>(K) * w.Cp;
  DoubleVector U, UW, centres, sums, weights, objective, rows, distances;
  allocateZeroed(U, voxelCells);
  allocateZeroed(UW, voxelCells);
  allocateZeroed(centres, centreCells);
  allocateZeroed(sums, centreCells);
  allocateZeroed(weights, w.Cp);
  allocateZeroed(objective, w.Cp);
  allocateZeroed(rows, static_cast<long>(kBlock) * K);
  allocateZeroed(distances, static_cast<long>(kBlock) * w.Cp);
  w.U = U.get();
  w.UW = UW.get();
  w.centres = centres.get();
  w.sums = sums.get();
  w.weights = weights.get();
  w.objective = objective.get();
  w.rows = rows.get();
  w.distances = distances.get();

  // Random start, drawn cluster by cluster, voxel by voxel.
  for (int i = 0; i < C; i++)
    for (int j = 0; j < V; j++) w.U[j * w.Cp + i] = std::rand() / 2147483647.0;
  for (int j = 0; j < V; j++) {
    double* u = w.U + static_cast<long>(j) * w.Cp;
    double sum = 0.0;
    for (int i = 0; i < C; i++) sum += u[i];
    // All C draws 0: no cluster is preferred, so the voxel starts equally in each.
    if (sum == 0.0) {
      for (int i = 0; i < C; i++) u[i] = 1.0 / C;
      continue;
    }
    for (int i = 0; i < C; i++) u[i] = u[i] / sum;
  }

  // The first iteration's weights and centres; every later iteration's come from the pass
  // of the iteration before it.
  pass(w, Y, PassKind{false, true});
  updateCentres(w);

  int t = 1;
  for (;;) {
    if (t % 50 == 0 && progress) progress(t, std::fabs(J[t - 1] - J[t - 2]), context);

    pass(w, Y, PassKind{true, t < maxIterations});
    for (int i = 0; i < C; i++) J[t] += w.objective[i];

    // Stop test; the first iteration has nothing to compare with.
    if (t == 1) {
      t = 2;
      if (t > maxIterations) break;
      updateCentres(w);
      continue;
    }
    const double change = std::fabs(J[t] - J[t - 1]);
    t++;
    if (t > maxIterations) break;
    if (change < kFuzzyStopChange) break;
    updateCentres(w);
  }

  FloatMatrix mapMemberships(1, C, 1, V);
  for (int i = 1; i <= C; i++)
    for (int j = 1; j <= V; j++)
      mapMemberships[i][j] = static_cast<float>(w.U[static_cast<long>(j - 1) * w.Cp + i - 1]);
  DoubleMatrix W(1, C, 1, K);
  for (int i = 1; i <= C; i++)
    for (int k = 1; k <= K; k++) W[i][k] = w.centres[static_cast<long>(k - 1) * w.Cp + i - 1];

  result.memberships = std::move(mapMemberships);
  result.centres = std::move(W);
  result.objective = std::move(J);
  result.iterations = t - 1;
}
