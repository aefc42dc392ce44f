// Fuzzy c-means over the reduced data matrix. The order of every sum is part of the result:
// each element below is added in the order the method fixes (ascending voxel, cluster or
// column), so that a given seed gives the same bits on every run and every machine.
//
// How it is fast without changing a bit. Each iteration is one pass of two kinds of work. The
// voxels are cut into chunks: a chunk's rows are taken in blocks of a few voxels, and each
// block does all its own work while the rows are in the first-level cache: the distances to
// the current centres, the objective's terms, the new memberships and their weights for the
// next iteration. The sums over voxels (the next centres' weighted sums, the clusters' weights
// and objective) are split by ranges of columns and vectors of clusters, never by voxels: each
// takes the voxels in ascending order, whichever thread makes it. On a team of threads each
// thread advances any sum whose next chunk is done, a chunk at a time in ascending order, else
// does the next chunk that no thread has taken: the chunks are done in ascending order and the
// sums follow close behind, while the rows are still cached. Each element thus sees
// exactly the operations of the plain rule in the same order, at any thread count. The next
// iteration's weights and sums are ready before the stop test; after the last iteration they
// are not made.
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
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <system_error>
#include <thread>
#include <vector>

#include "finite_values.h"
#include "thread_pool.h"
#include "vector_units.h"

namespace {

// At the default fuzzifier the memberships take the exponent -2 / (1.25 - 1) = -8 directly.
constexpr double kDefaultMembershipExponent = -8.0;

constexpr int kLanes = 4;  // clusters per vector
constexpr int kBlock = 4;  // voxels walked together: independent sums to hide add latency
constexpr int kPrefetchBlocks = 2;

// Four doubles, seen in place in a double array at any element (unaligned, may alias). In the
// default build the compiler splits each operation into two SSE2 halves, in the AVX2 build it
// is one instruction. Reached through pointers only, so no vector crosses a function boundary.
typedef double Lanes
    __attribute__((vector_size(kLanes * sizeof(double)), aligned(sizeof(double)), may_alias));

// Four floats, seen in place likewise; widened to Lanes exactly.
typedef float FloatLanes
    __attribute__((vector_size(kLanes * sizeof(float)), aligned(sizeof(float)), may_alias));

// Pointers rather than references: clang forgets the reduced alignment of the type when it
// binds a reference to it, and then assumes a whole vector's alignment.
inline __attribute__((always_inline)) const FloatLanes* floatLanesAt(const float* p) {
  return reinterpret_cast<const FloatLanes*>(p);
}
inline __attribute__((always_inline)) Lanes* lanesAt(double* p) {
  return reinterpret_cast<Lanes*>(p);
}
inline __attribute__((always_inline)) const Lanes* lanesAt(const double* p) {
  return reinterpret_cast<const Lanes*>(p);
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
  double* terms = nullptr;    // V x Cp the voxels' terms of the objective, this iteration
  double* centres = nullptr;  // K x Cp centres of the current iteration
  double* sums = nullptr;     // K x Cp weighted sums of the rows, for the next centres
  double* weights = nullptr;  // Cp weights of the clusters, for the next centres
  double* objective = nullptr;  // Cp objective sums of the clusters, this iteration
  // The voxels go to the team in chunks of whole blocks, each chunk with its own scratch:
  // kBlock x K rows widened to double, then kBlock x Cp distances.
  int chunks = 1, chunkVoxels = 0;
  long scratchPerChunk = 0;
  double* scratch = nullptr;
  // The sums go to the team as tasks of one range of columns and one vector of clusters
  // each; the tasks of the first range also make the weights and objective.
  int columnRanges = 0;
  int clusterVectors = 0;     // Cp / kLanes
  long rangeScratchSize = 0;  // doubles per task, a whole number of cache lines
  double* rangeScratch = nullptr;
  // A pass is one job of the team: a chunk, once its own work is done, is marked with the
  // number of the pass; the next chunk that no thread has taken is counted; each sum task has
  // its progress (SumProgress), and the sums finished are counted.
  std::atomic<unsigned>* chunkDone = nullptr;
  std::atomic<int>* nextChunk = nullptr;
  struct SumProgress* sumProgress = nullptr;  // per sum task
  std::atomic<int>* sumsFinished = nullptr;
  unsigned passNumber = 0;
};

// Where one sum task stands in a pass: the next chunk it adds, and whether a thread holds it.
// A task moves between threads, chunk by chunk, never two at once; its partial sums live in
// its own scratch. On a line of its own, as every thread reads it.
struct alignas(64) SumProgress {
  std::atomic<int> next{0};
  std::atomic<bool> held{false};
};

// How far ahead of its sums a column task fetches rows: it reads a few cache lines of each
// row, a row length apart, a pattern the hardware does not fetch ahead by itself.
constexpr int kSumPrefetchVoxels = 24;

// What one pass does: the distances, objective terms and new memberships of the current
// iteration, and (with `next`) the weights and sums of the next iteration's centres.
struct PassKind {
  bool distances;
  bool next;
};

// The rows of NB voxels from `first` (0-based), widened to double. A row set aside is zeros,
// which keeps its terms exact zeros.
template <int NB>
inline __attribute__((always_inline)) void widenRows(const Work& w, float** Y, int first,
                                                     double* __restrict rows) {
  const int K = w.K;
  for (int b = 0; b < NB; b++) {
    const float* __restrict y = Y[first + b + 1] + 1;
    double* __restrict row = rows + b * K;
    if (w.placed && !w.placed[first + b]) {
      std::fill(row, row + K, 0.0);
      continue;
    }
    int k = 0;
    for (; k + kLanes <= K; k += kLanes)
      *lanesAt(row + k) = __builtin_convertvector(*floatLanesAt(y + k), Lanes);
    for (; k < K; k++) row[k] = static_cast<double>(y[k]);
  }
}

// The distances, objective terms and new memberships of NB voxels from `first`. The NB
// voxels' sums are independent, so they advance side by side; each one still adds its
// columns in ascending order.
template <int NB>
inline __attribute__((always_inline)) void updateMemberships(const Work& w, int first,
                                                             const double* __restrict rows,
                                                             double* __restrict distances) {
  const int K = w.K, C = w.C;
  const long Cp = w.Cp;
  const double* __restrict centres = w.centres;
  const double* __restrict UW = w.UW + first * Cp;
  double* __restrict terms = w.terms + first * Cp;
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
        const Lanes c = *lanesAt(centres + k * Cp + g);
#pragma GCC unroll 8
        for (int b = 0; b < NB; b++) {
          const Lanes difference = rows[b * K + k] - c;
          s[b] += difference * difference;
        }
      }
#pragma GCC unroll 8
      for (int b = 0; b < NB; b++) {
        *lanesAt(distances + b * Cp + g) = s[b];
        rootsInPlace(distances + b * Cp + g);
      }
    }
#pragma GCC unroll 8
    for (int b = 0; b < NB; b++) {
      const Lanes d = *lanesAt(distances + b * Cp + g);
      *lanesAt(terms + b * Cp + g) = d * d * *lanesAt(UW + b * Cp + g);
    }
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
    for (long g = 0; g < Cp; g += kLanes) *lanesAt(u + g) = *lanesAt(u + g) / sum;
  }
}

// The weighted memberships of NB voxels from `first`, for the next centres.
template <int NB>
inline __attribute__((always_inline)) void weighMemberships(const Work& w, int first) {
  for (int b = 0; b < NB; b++) {
    const double* __restrict u = w.U + (first + b) * w.Cp;
    double* __restrict uw = w.UW + (first + b) * w.Cp;
    const bool placed = !w.placed || w.placed[first + b];
    for (int i = 0; i < w.C; i++) uw[i] = placed ? std::pow(u[i], w.fuzzifier) : 0.0;
  }
}

template <int NB>
inline __attribute__((always_inline)) void passBlock(const Work& w, float** Y, int first,
                                                     PassKind kind, double* scratch) {
  double* rows = scratch;
  double* distances = scratch + kBlock * w.K;
  if (kind.distances) {
    widenRows<NB>(w, Y, first, rows);
    updateMemberships<NB>(w, first, rows, distances);
  }
  if (kind.next) weighMemberships<NB>(w, first);
}

template <int NB>
void sumColumnsOfBlock(const Work& w, float** Y, int first, int k0, int k1, long g0, long g1,
                       double* sums);

// On one thread the sums need not wait for a pass of their own: each block adds its terms to
// every sum right after its own work, while its rows are at hand, the voxels still in
// ascending order. A row set aside adds nothing to the centres' sums (its weights are 0).
template <int NB>
inline __attribute__((always_inline)) void addBlockToSums(const Work& w, float** Y, int first,
                                                          PassKind kind) {
  if (kind.next) {
    if (!w.placed) {
      sumColumnsOfBlock<NB>(w, Y, first, 0, w.K, 0, w.Cp, w.sums);
    } else {
      for (int b = 0; b < NB; b++)
        if (w.placed[first + b]) sumColumnsOfBlock<1>(w, Y, first + b, 0, w.K, 0, w.Cp, w.sums);
    }
  }
  for (long g = 0; g < w.Cp; g += kLanes) {
    Lanes weights = *lanesAt(w.weights + g), objective = *lanesAt(w.objective + g);
    for (int b = 0; b < NB; b++) {
      if (kind.next) weights += *lanesAt(w.UW + (first + b) * w.Cp + g);
      if (kind.distances) objective += *lanesAt(w.terms + (first + b) * w.Cp + g);
    }
    *lanesAt(w.weights + g) = weights;
    *lanesAt(w.objective + g) = objective;
  }
}

// The per-voxel work of one chunk of voxels, in ascending order, a block at a time; with
// `fused` (one chunk of all voxels, on one thread) the sums too.
inline __attribute__((always_inline)) void voxelChunk(const Work& w, float** Y, int chunk,
                                                      PassKind kind, bool fused) {
  double* scratch = w.scratch + chunk * w.scratchPerChunk;
  const int begin = chunk * w.chunkVoxels;
  const int end = std::min(w.V, begin + w.chunkVoxels);
  int j = begin;
  for (; j + kBlock <= end; j += kBlock) {
    // The rows a few blocks ahead are fetched while this block computes: the walk is
    // sequential, but the pow calls between the rows leave the memory idle otherwise.
    if (kind.distances && j + (kPrefetchBlocks + 1) * kBlock <= end)
      for (int b = 0; b < kBlock; b++) {
        const char* row =
            reinterpret_cast<const char*>(Y[j + kPrefetchBlocks * kBlock + b + 1] + 1);
        for (long byte = 0; byte < w.K * static_cast<long>(sizeof(float)); byte += 64)
          __builtin_prefetch(row + byte);
      }
    passBlock<kBlock>(w, Y, j, kind, scratch);
    if (fused) addBlockToSums<kBlock>(w, Y, j, kind);
  }
  for (; j < end; j++) {
    passBlock<1>(w, Y, j, kind, scratch);
    if (fused) addBlockToSums<1>(w, Y, j, kind);
  }
}

// Takes the next chunk that no thread has taken and does its work; false when none is left.
// Threads that wait ask often, so they only read the counter once every chunk is taken.
inline __attribute__((always_inline)) bool doNextChunk(const Work& w, float** Y, PassKind kind) {
  if (w.nextChunk->load(std::memory_order_relaxed) >= w.chunks) return false;
  const int chunk = w.nextChunk->fetch_add(1, std::memory_order_relaxed);
  if (chunk >= w.chunks) return false;
  voxelChunk(w, Y, chunk, kind, false);
  w.chunkDone[chunk].store(w.passNumber, std::memory_order_release);
  return true;
}

// The next centres' weighted sums of the rows for columns k0..k1-1 and the clusters of lanes
// g0..g1-1, over all voxels in ascending order, a block at a time: the block's voxels advance
// each sum in turn. `sums` holds (k1 - k0) x Cp, lanes outside g0..g1 left alone.
template <int NB>
inline __attribute__((always_inline)) void sumColumnsOfBlock(const Work& w, float** Y, int first,
                                                             int k0, int k1, long g0, long g1,
                                                             double* sums) {
  const long Cp = w.Cp;
  const float* __restrict y[NB];
  for (int b = 0; b < NB; b++) y[b] = Y[first + b + 1] + 1;
  const double* __restrict UW = w.UW + first * Cp;
  for (long g = g0; g < g1; g += kLanes) {
    Lanes uw[NB];
#pragma GCC unroll 8
    for (int b = 0; b < NB; b++) uw[b] = *lanesAt(UW + b * Cp + g);
    for (int k = k0; k < k1; k++) {
      Lanes s = *lanesAt(sums + (k - k0) * Cp + g);
#pragma GCC unroll 8
      for (int b = 0; b < NB; b++) s += static_cast<double>(y[b][k]) * uw[b];
      *lanesAt(sums + (k - k0) * Cp + g) = s;
    }
  }
}

// The rows' pieces that a column task will read kSumPrefetchVoxels voxels on, from voxel j.
inline __attribute__((always_inline)) void prefetchColumns(const Work& w, float** Y, int j, int NB,
                                                           int k0, int k1) {
  if (j + kSumPrefetchVoxels + NB > w.V) return;
  for (int b = 0; b < NB; b++) {
    const float* y = Y[j + kSumPrefetchVoxels + b + 1] + 1;
    __builtin_prefetch(y + k0);
    __builtin_prefetch(y + k1 - 1);
  }
}

// The sums of one chunk's voxels, begin..end-1, added to those of the chunks before it.
inline __attribute__((always_inline)) void sumColumnsOfChunk(const Work& w, float** Y, int begin,
                                                             int end, int k0, int k1, long g,
                                                             double* sums) {
  int j = begin;
  // A row set aside adds exact zeros (its weights are 0): leaving it out is the same sum.
  if (w.placed) {
    for (; j < end; j++) {
      prefetchColumns(w, Y, j, 1, k0, k1);
      if (w.placed[j]) sumColumnsOfBlock<1>(w, Y, j, k0, k1, g, g + kLanes, sums);
    }
    return;
  }
  for (; j + kBlock <= end; j += kBlock) {
    prefetchColumns(w, Y, j, kBlock, k0, k1);
    sumColumnsOfBlock<kBlock>(w, Y, j, k0, k1, g, g + kLanes, sums);
  }
  for (; j < end; j++) sumColumnsOfBlock<1>(w, Y, j, k0, k1, g, g + kLanes, sums);
}

// Sum task `task`: for one vector of clusters (the lanes from g) and one range of columns
// k0..k1-1, the next centres' weighted sums over all voxels in ascending order, a chunk at a
// time as the chunks are done; the task of the first range also sums the clusters' weights
// and objective. Without a next iteration there are only the first range's tasks, for the
// objective. The sums run in the task's own scratch, the column sums first, then the weights
// and the objective, so that no two threads write to one cache line while they add, and are
// copied out after the last chunk.
struct SumTask {
  int k0, k1;
  long g;
  bool columns, totals;
  double* scratch;
};

inline __attribute__((always_inline)) SumTask sumTaskOf(const Work& w, int task, PassKind kind) {
  const int range = task / w.clusterVectors;
  SumTask t;
  t.g = static_cast<long>(task % w.clusterVectors) * kLanes;
  t.k0 = static_cast<int>(static_cast<long>(w.K) * range / w.columnRanges);
  t.k1 = static_cast<int>(static_cast<long>(w.K) * (range + 1) / w.columnRanges);
  t.columns = kind.next && t.k1 > t.k0;
  t.totals = range == 0;
  t.scratch = w.rangeScratch + task * w.rangeScratchSize;
  return t;
}

// Adds chunk `chunk` (done) to sum task `task`; the first chunk starts the sums at zero.
inline __attribute__((always_inline)) void sumChunk(const Work& w, float** Y, int task, int chunk,
                                                    PassKind kind) {
  const SumTask t = sumTaskOf(w, task, kind);
  double* sums = t.scratch;
  double* totals = t.scratch + (t.k1 - t.k0) * w.Cp;  // weights, then objective
  if (chunk == 0) std::fill(t.scratch, totals + 2 * kLanes, 0.0);
  const int begin = chunk * w.chunkVoxels;
  const int end = std::min(w.V, begin + w.chunkVoxels);
  if (t.columns) sumColumnsOfChunk(w, Y, begin, end, t.k0, t.k1, t.g, sums);
  if (t.totals) {
    Lanes weights = *lanesAt(totals), objective = *lanesAt(totals + kLanes);
    for (int j = begin; j < end; j++) {
      if (kind.next) weights += *lanesAt(w.UW + j * w.Cp + t.g);
      if (kind.distances) objective += *lanesAt(w.terms + j * w.Cp + t.g);
    }
    *lanesAt(totals) = weights;
    *lanesAt(totals + kLanes) = objective;
  }
}

// Copies sum task `task`'s sums out, after its last chunk.
inline void finishSum(const Work& w, int task, PassKind kind) {
  const SumTask t = sumTaskOf(w, task, kind);
  const double* totals = t.scratch + (t.k1 - t.k0) * w.Cp;
  if (t.columns)
    for (int k = t.k0; k < t.k1; k++)
      for (int l = 0; l < kLanes; l++)
        w.sums[k * w.Cp + t.g + l] = t.scratch[(k - t.k0) * w.Cp + t.g + l];
  for (int l = 0; l < kLanes; l++) {
    if (t.totals && kind.next) w.weights[t.g + l] = totals[l];
    if (t.totals && kind.distances) w.objective[t.g + l] = totals[kLanes + l];
  }
}

// Takes a sum task whose next chunk is done, if one is free, and adds every chunk that is
// done to it; false when there was none.
inline __attribute__((always_inline)) bool advanceASum(const Work& w, float** Y, int sumTasks,
                                                       int start, PassKind kind) {
  for (int n = 0; n < sumTasks; n++) {
    const int task = (start + n) % sumTasks;
    SumProgress& p = w.sumProgress[task];
    const int next = p.next.load(std::memory_order_relaxed);
    if (next >= w.chunks || w.chunkDone[next].load(std::memory_order_relaxed) != w.passNumber)
      continue;
    if (p.held.load(std::memory_order_relaxed) || p.held.exchange(true, std::memory_order_acquire))
      continue;
    // Another thread may have advanced it, even to its end, since it was looked at.
    const int first = p.next.load(std::memory_order_relaxed);
    int chunk = first;
    while (chunk < w.chunks && w.chunkDone[chunk].load(std::memory_order_acquire) == w.passNumber) {
      sumChunk(w, Y, task, chunk, kind);
      chunk++;
    }
    p.next.store(chunk, std::memory_order_relaxed);
    if (chunk == w.chunks && first < w.chunks) {
      finishSum(w, task, kind);
      w.sumsFinished->fetch_add(1, std::memory_order_release);
    }
    p.held.store(false, std::memory_order_release);
    return true;
  }
  return false;
}

// The two builds of the tasks on x86; wideVectorUnits() chooses. Elsewhere only the portable one.
#if MZ_X86_VECTOR_UNITS
__attribute__((target("avx2"))) void voxelChunkWide(const Work& w, float** Y, int chunk,
                                                    PassKind kind, bool fused) {
  voxelChunk(w, Y, chunk, kind, fused);
}
#endif
void voxelChunkPortable(const Work& w, float** Y, int chunk, PassKind kind, bool fused) {
  voxelChunk(w, Y, chunk, kind, fused);
}

// What each thread of a pass does until every sum is made: it advances a sum whose next
// chunk is done, else it does the next chunk that no thread has taken, else it waits. Sums
// come first, so that they follow close behind the chunks while the rows are still cached.
// On a busy machine the thread holding a chunk may have lost its core, so a long wait gives
// the core away.
inline __attribute__((always_inline)) void threadOfPass(const Work& w, float** Y, int sumTasks,
                                                        int start, PassKind kind) {
  long spin = 0;
  while (w.sumsFinished->load(std::memory_order_acquire) < sumTasks) {
    if (advanceASum(w, Y, sumTasks, start, kind) || doNextChunk(w, Y, kind)) {
      spin = 0;
      continue;
    }
    if (++spin >= 2000) std::this_thread::yield();
#if MZ_X86_VECTOR_UNITS
    else
      __builtin_ia32_pause();
#endif
  }
}
#if MZ_X86_VECTOR_UNITS
__attribute__((target("avx2"))) void threadOfPassWide(const Work& w, float** Y, int sumTasks,
                                                      int start, PassKind kind) {
  threadOfPass(w, Y, sumTasks, start, kind);
}
#endif
void threadOfPassPortable(const Work& w, float** Y, int sumTasks, int start, PassKind kind) {
  threadOfPass(w, Y, sumTasks, start, kind);
}

// A pass on one thread: the sums need no tasks of their own, each block adds its terms as
// it goes (voxelChunk with `fused`).
void passAlone(Work& w, float** Y, PassKind kind) {
  [[maybe_unused]] const bool wide = wideVectorUnits();
  std::fill(w.sums, w.sums + w.K * w.Cp, 0.0);
  std::fill(w.weights, w.weights + w.Cp, 0.0);
  std::fill(w.objective, w.objective + w.Cp, 0.0);
  for (int chunk = 0; chunk < w.chunks; chunk++) {
#if MZ_X86_VECTOR_UNITS
    if (wide) {
      voxelChunkWide(w, Y, chunk, kind, true);
      continue;
    }
#endif
    voxelChunkPortable(w, Y, chunk, kind, true);
  }
}

// Readies a pass on several threads, before any thread starts it: no chunk taken, no sum
// begun. Returns the number of sum tasks.
int openPass(Work& w, PassKind kind) {
  w.passNumber++;
  w.nextChunk->store(0, std::memory_order_relaxed);
  w.sumsFinished->store(0, std::memory_order_relaxed);
  const int sumTasks = (kind.next ? w.columnRanges : 1) * w.clusterVectors;
  for (int task = 0; task < sumTasks; task++) {
    w.sumProgress[task].next.store(0, std::memory_order_relaxed);
    w.sumProgress[task].held.store(false, std::memory_order_relaxed);
  }
  return sumTasks;
}

// One thread's part of a pass readied by openPass, until every sum is made; `start` is the
// sum task it looks at first.
void joinPass(const Work& w, float** Y, int sumTasks, int start, PassKind kind) {
#if MZ_X86_VECTOR_UNITS
  if (wideVectorUnits()) {
    threadOfPassWide(w, Y, sumTasks, start % sumTasks, kind);
    return;
  }
#endif
  threadOfPassPortable(w, Y, sumTasks, start % sumTasks, kind);
}

// One pass: every voxel's own work, split across the team by voxels; and the sums over
// voxels, split by ranges of columns and vectors of clusters, each sum still taking the voxels
// in ascending order, a chunk as soon as its own work is done. A team of one does both in one
// walk.
void pass(Work& w, float** Y, PassKind kind, WorkerTeam& team) {
  if (team.size() == 1) {
    passAlone(w, Y, kind);
    return;
  }
  const int sumTasks = openPass(w, kind);
  // Each thread starts looking for sums at a different one, so that they rarely meet.
  team.run(team.size(), [&](int task) { joinPass(w, Y, sumTasks, task, kind); });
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

// Marks the voxels whose rows hold only finite values; nullptr when every row does. The rows
// go to a team in ranges; each row's mark is its own, whichever thread makes it.
std::unique_ptr<bool[]> markPlacedRows(float** Y, int V, int K) {
  if (V < 1) return nullptr;
  std::atomic<bool> all{true};
  forRanges(V, static_cast<double>(V) * K, [&](long first, long last) {
    for (long j = first + 1; j <= last; j++)
      if (!allFinite(&Y[j][1], K)) {
        all.store(false, std::memory_order_relaxed);
        return;
      }
  });
  if (all.load()) return nullptr;
  std::unique_ptr<bool[]> placed(new bool[V]);
  forRanges(V, static_cast<double>(V) * K, [&](long first, long last) {
    for (long j = first + 1; j <= last; j++) placed[j - 1] = allFinite(&Y[j][1], K);
  });
  return placed;
}

// At least one element, so that an empty range is still a block of its own.
void allocateZeroed(DoubleVector& v, long count) {
  v.allocate(0, std::max(count, 1L) - 1);
  std::fill(v.get(), v.get() + std::max(count, 1L), 0.0);
}

// The arrays of one run, owned for its length.
struct WorkArrays {
  DoubleVector U, UW, terms, centres, sums, weights, objective, scratch, rangeScratch;
  std::unique_ptr<std::atomic<unsigned>[]> chunkDone;
  std::atomic<int> nextChunk{0};
  std::unique_ptr<SumProgress[]> sumProgress;
  std::atomic<int> sumsFinished{0};
};

// Sizes the chunks and ranges for a team of `threads` and allocates every array of the run.
void allocateWork(Work& w, WorkArrays& arrays, int threads) {
  const int V = w.V, K = w.K;
  const long voxelCells = static_cast<long>(V) * w.Cp;
  const long centreCells = static_cast<long>(K) * w.Cp;
  w.chunks = threads == 1 ? 1 : 4 * threads;
  w.chunkVoxels = (V + w.chunks - 1) / w.chunks;
  w.chunkVoxels = (w.chunkVoxels + kBlock - 1) / kBlock * kBlock;
  w.chunks = std::max(1, (V + w.chunkVoxels - 1) / std::max(w.chunkVoxels, 1));
  // Whole cache lines per chunk, so that chunks on different threads never write to one line.
  w.scratchPerChunk = (static_cast<long>(kBlock) * (K + w.Cp) + 7) / 8 * 8;
  // Sum tasks for about three threads in four on a small team, so that every sum starts at
  // once and follows the chunks even when a few of the team's threads are slow to start. On a
  // team of ten or more, one sum task walking every voxel becomes the pass's longest path: there
  // are half again as many tasks as threads, each with fewer columns (measured on 15 cores,
  // 50,000 x 200 and 43,976 x 300 at C = 4: 1.7 times as fast; a smaller team is slower so).
  // A range is at least one column, and a team of one has one.
  w.clusterVectors = static_cast<int>(w.Cp / kLanes);
  const int wanted = (threads >= 10 ? threads * 3 / 2 : threads * 3 / 4) / w.clusterVectors;
  w.columnRanges = std::max(1, std::min(wanted, K));
  // Per sum task: its column sums, then its weights and objective.
  w.rangeScratchSize = ((K / w.columnRanges + 1) * w.Cp + 2 * kLanes + 7) / 8 * 8;
  allocateZeroed(arrays.U, voxelCells);
  allocateZeroed(arrays.UW, voxelCells);
  allocateZeroed(arrays.terms, voxelCells);
  allocateZeroed(arrays.centres, centreCells);
  allocateZeroed(arrays.sums, centreCells);
  allocateZeroed(arrays.weights, w.Cp);
  allocateZeroed(arrays.objective, w.Cp);
  allocateZeroed(arrays.scratch, w.chunks * w.scratchPerChunk + 8);
  // From a cache line boundary: one line more than the ranges need.
  allocateZeroed(arrays.rangeScratch,
                 static_cast<long>(w.columnRanges) * w.clusterVectors * w.rangeScratchSize + 8);
  w.U = arrays.U.get();
  w.UW = arrays.UW.get();
  w.terms = arrays.terms.get();
  w.centres = arrays.centres.get();
  w.sums = arrays.sums.get();
  w.weights = arrays.weights.get();
  w.objective = arrays.objective.get();
  w.scratch = arrays.scratch.get();
  w.scratch += (64 - reinterpret_cast<std::uintptr_t>(w.scratch) % 64) % 64 / sizeof(double);
  arrays.chunkDone.reset(new std::atomic<unsigned>[w.chunks]);
  for (int chunk = 0; chunk < w.chunks; chunk++) arrays.chunkDone[chunk].store(0);
  w.chunkDone = arrays.chunkDone.get();
  w.nextChunk = &arrays.nextChunk;
  arrays.sumProgress.reset(new SumProgress[static_cast<long>(w.columnRanges) * w.clusterVectors]);
  w.sumProgress = arrays.sumProgress.get();
  w.sumsFinished = &arrays.sumsFinished;
  w.rangeScratch = arrays.rangeScratch.get();
  w.rangeScratch +=
      (64 - reinterpret_cast<std::uintptr_t>(w.rangeScratch) % 64) % 64 / sizeof(double);
}

// Random start, drawn cluster by cluster, voxel by voxel, each voxel's draws then normalised.
void randomStart(const Work& w, RandomSource& random) {
  const int C = w.C, V = w.V;
  for (int i = 0; i < C; i++)
    for (int j = 0; j < V; j++) w.U[j * w.Cp + i] = random.next() / 2147483647.0;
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
}

// The memberships (as float) and centres of the last iteration, and the objective history.
void collectResult(const Work& w, DoubleVector& J, int iterations, FuzzyCMeansResult& result) {
  const int C = w.C, V = w.V, K = w.K;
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
  result.iterations = iterations;
}

// One run between its passes: its arrays, the objective's history and where the iteration
// stands. Whichever thread finishes a pass takes the run on to the next (afterPass).
struct Run {
  Work w;
  WorkArrays arrays;
  DoubleVector J{1, kFuzzyMaxIterations};
  int t = 0;  // the iteration of the next pass; 0 for the first weights' pass before it
  int maxIterations = kFuzzyMaxIterations;
  double stopChange = kFuzzyStopChange;
  FuzzyCMeansProgress progress = nullptr;
  void* context = nullptr;
  PassKind kind{false, true};
};

// Per voxel and cluster an iteration costs about K + 3 operations and two pow calls.
double workOfIteration(int V, int K, int C) { return static_cast<double>(V) * C * (K + 60.0); }

// A run of C clusters over V x K rows (placed as markPlacedRows gives them) with the fuzzifier
// (already taken into its range), sized for passes of up to `threads` threads, from the draws
// of `random`.
void beginRun(Run& r, int V, int K, int C, const bool* placed, double fuzzifier, int threads,
              RandomSource& random) {
  for (int t = 1; t <= kFuzzyMaxIterations; t++) r.J[t] = 0.0;
  Work& w = r.w;
  w.V = V;
  w.K = K;
  w.C = C;
  w.Cp = (C + kLanes - 1) / kLanes * kLanes;
  w.fuzzifier = fuzzifier;
  w.ratioPower = 2.0 / (fuzzifier - 1.0);
  w.directRule = fuzzifier == kDefaultFuzzifier;
  w.placed = placed;
  allocateWork(w, r.arrays, threads);
  randomStart(w, random);
}

// After the pass of r.kind: the objective of the iteration, the stop test and the centres for
// the next pass, whose kind it leaves in r.kind. False when the run is over. The first pass
// makes the first iteration's weights only; every later pass makes the next iteration's too.
bool afterPass(Run& r) {
  Work& w = r.w;
  DoubleVector& J = r.J;
  int& t = r.t;
  if (t == 0) {
    t = 1;
  } else {
    for (int i = 0; i < w.C; i++) J[t] += w.objective[i];
    // The first iteration has nothing to compare with.
    const double change = t == 1 ? 0.0 : std::fabs(J[t] - J[t - 1]);
    const bool first = t == 1;
    t++;
    if (t > r.maxIterations) return false;
    if (!first && change < r.stopChange) return false;
  }
  updateCentres(w);
  if (t % 50 == 0 && r.progress) r.progress(t, std::fabs(J[t - 1] - J[t - 2]), r.context);
  r.kind = PassKind{true, t < r.maxIterations};
  return true;
}

// ---- Runs side by side ----------------------------------------------------------------------
//
// Several runs over the same rows share one pool of threads. Each group's runs come one after
// another; every group has at most one pass open at a time, which up to `room` threads may
// join: the team fuzzyCMeans would give the run alone (its cap), or more once the groups left
// cannot use all the pool's threads. A thread with nothing to do joins the open pass with
// the fewest threads for its room, does its part until the pass's sums are made, and leaves;
// the first to leave closes the pass and, once the others have gone, takes the run on to its
// next pass (afterPass) or the group to its next run. So threads move between runs at every pass,
// and the run that goes on longest ends with the threads that the others no longer need. A pass's
// chunks and sums are the same whichever threads and however many do them, so every result is the
// bits of the run alone.
struct alignas(64) RunGroup {
  // The phase, in the state's low two bits beside the number of passes opened: Waiting, its
  // next run is to begin; Busy, one thread takes it on; Open, a pass is open; Done, every run
  // of the group has ended. The count tells one open pass from the next.
  enum Phase : unsigned { kWaiting, kBusy, kOpen, kDone };
  std::atomic<unsigned> state{kWaiting};
  std::atomic<int> inside{0};  // threads in its open pass, or about to look at it
  std::atomic<int> room{1};    // threads its open pass may take: its cap, or more (openGroupPass)
  int cap = 1;                 // the team its runs would have alone; their arrays are sized for it
  int sumTasks = 0;            // of the open pass
  unsigned opened = 0;         // passes opened
  std::unique_ptr<Run> run;
  std::vector<int> jobs;  // in order
  std::size_t next = 0;   // the next of them to begin
};

inline unsigned phaseOf(unsigned state) { return state & 3u; }

inline void relax() {
#if MZ_X86_VECTOR_UNITS
  __builtin_ia32_pause();
#endif
}

struct RunPool {
  float** Y = nullptr;
  int V = 0, K = 0;
  int maxIterations = kFuzzyMaxIterations;
  double fuzzifier = kDefaultFuzzifier, stopChange = kFuzzyStopChange;
  const bool* placed = nullptr;
  const FuzzyCMeansJob* jobs = nullptr;
  std::unique_ptr<RunGroup[]> groups;
  int groupCount = 0;
  std::atomic<int> groupsDone{0};
  int threads = 1;               // of the pool
  std::atomic<int> capsLeft{0};  // the caps of the groups not yet done
  std::atomic<int> mostLeft{0};  // the most threads the groups not yet done may take
  std::atomic<int> helpers{0};   // helper threads still in the pool
};

// The most threads a pass of the group's runs may take: a run sized for one thread is made
// alone; another may grow to four threads for each it was sized for (its chunks: four each).
int mostThreadsOf(const RunPool& pool, const RunGroup& g) {
  return g.cap == 1 ? 1 : std::min(pool.threads, 4 * g.cap);
}

// Opens the pass of the group's run that afterPass (or beginRun) readied. Its room is the
// group's cap while the groups not yet done can use every thread of the pool; once they cannot,
// each group's room grows in proportion to its cap, so that the threads the ended groups no
// longer need go to those still running.
void openGroupPass(const RunPool& pool, RunGroup& g) {
  const int capsLeft = std::max(1, pool.capsLeft.load(std::memory_order_relaxed));
  int room = g.cap;
  if (capsLeft < pool.threads)
    room = std::min(mostThreadsOf(pool, g), (g.cap * pool.threads + capsLeft - 1) / capsLeft);
  g.room.store(std::max(room, g.cap), std::memory_order_relaxed);
  g.sumTasks = openPass(g.run->w, g.run->kind);
  g.opened++;
  g.state.store(g.opened << 2 | RunGroup::kOpen, std::memory_order_release);
}

// The group's ended run collected, then its next run begun and its first pass opened, or the
// group done. Called by the one thread that holds the group (Busy).
void beginNextRun(RunPool& pool, RunGroup& g) {
  if (g.run) {
    collectResult(g.run->w, g.run->J, g.run->t - 1, *pool.jobs[g.jobs[g.next - 1]].result);
    g.run.reset();
  }
  if (g.next == g.jobs.size()) {
    g.state.store(RunGroup::kDone, std::memory_order_release);
    pool.capsLeft.fetch_sub(g.cap, std::memory_order_relaxed);
    pool.mostLeft.fetch_sub(mostThreadsOf(pool, g), std::memory_order_relaxed);
    pool.groupsDone.fetch_add(1, std::memory_order_acq_rel);
    return;
  }
  const FuzzyCMeansJob& job = pool.jobs[g.jobs[g.next++]];
  g.run.reset(new Run);
  Run& r = *g.run;
  r.maxIterations = pool.maxIterations;
  r.stopChange = pool.stopChange;
  r.progress = job.progress;
  r.context = job.context;
  beginRun(r, pool.V, pool.K, job.C, pool.placed, pool.fuzzifier, g.cap, *job.random);
  openGroupPass(pool, g);
}

// A place in the group's pass, if it has room: the number of threads before this one, or -1.
int enterGroup(RunGroup& g) {
  int inside = g.inside.load(std::memory_order_relaxed);
  while (inside < g.room.load(std::memory_order_relaxed))
    if (g.inside.compare_exchange_weak(inside, inside + 1, std::memory_order_seq_cst))
      return inside;
  return -1;
}

// One thread's part of the group's open pass, if it finds room; a pass with room for one
// thread is made by that thread alone in one walk. The first thread out of the made pass
// closes it, so that no other thread comes in, and once every thread has gone takes the run
// on to its next pass, or the group to its next run.
void workInGroup(RunPool& pool, RunGroup& g) {
  const int place = enterGroup(g);
  if (place < 0) return;
  const unsigned state = g.state.load(std::memory_order_seq_cst);
  if (phaseOf(state) == RunGroup::kOpen) {
    Work& w = g.run->w;
    if (g.cap == 1)
      passAlone(w, pool.Y, g.run->kind);
    else
      joinPass(w, pool.Y, g.sumTasks, place, g.run->kind);  // returns once every sum is made
    unsigned expected = state;
    if (g.state.compare_exchange_strong(expected, (state & ~3u) | RunGroup::kBusy,
                                        std::memory_order_seq_cst)) {
      g.inside.fetch_sub(1, std::memory_order_seq_cst);
      while (g.inside.load(std::memory_order_seq_cst) != 0) relax();
      if (afterPass(*g.run))
        openGroupPass(pool, g);
      else
        beginNextRun(pool, g);
      return;
    }
  }
  g.inside.fetch_sub(1, std::memory_order_seq_cst);
}

// The group whose open pass has the fewest threads for its room, after beginning any group's
// waiting run; nullptr when none has room.
RunGroup* groupWithRoom(RunPool& pool) {
  RunGroup* best = nullptr;
  double bestShare = 1.0;
  for (int n = 0; n < pool.groupCount; n++) {
    RunGroup& g = pool.groups[n];
    unsigned state = g.state.load(std::memory_order_acquire);
    if (state == RunGroup::kWaiting &&
        g.state.compare_exchange_strong(state, RunGroup::kBusy, std::memory_order_acq_rel)) {
      beginNextRun(pool, g);
      state = g.state.load(std::memory_order_acquire);
    }
    if (phaseOf(state) != RunGroup::kOpen) continue;
    const double share = g.inside.load(std::memory_order_relaxed) /
                         static_cast<double>(g.room.load(std::memory_order_relaxed));
    if (share < bestShare) {
      bestShare = share;
      best = &g;
    }
  }
  return best;
}

// A helper leaves once the groups not yet done could not all use it with the calling thread
// and the other helpers, so that the last run's threads do not share their cores with idle
// ones; the calling thread stays to the end.
bool helperNotNeeded(RunPool& pool) {
  int helpers = pool.helpers.load(std::memory_order_relaxed);
  while (helpers + 1 > pool.mostLeft.load(std::memory_order_relaxed))
    if (pool.helpers.compare_exchange_weak(helpers, helpers - 1, std::memory_order_relaxed))
      return true;
  return false;
}

void threadOfPool(RunPool& pool, bool helper) {
  long idle = 0;
  while (pool.groupsDone.load(std::memory_order_acquire) < pool.groupCount) {
    RunGroup* g = groupWithRoom(pool);
    if (g) {
      workInGroup(pool, *g);
      idle = 0;
      continue;
    }
    if (helper && helperNotNeeded(pool)) return;
    if (++idle >= 2000)
      std::this_thread::yield();
    else
      relax();
  }
}

}  // namespace

void fuzzyCMeans(float** Y, int V, int K, int C, RandomSource& random, FuzzyCMeansResult& result,
                 FuzzyCMeansProgress progress, void* context, int maxIterations) {
  fuzzyCMeans(Y, V, K, C, random, result, progress, context, maxIterations, kDefaultFuzzifier);
}

void fuzzyCMeans(float** Y, int V, int K, int C, unsigned seed, FuzzyCMeansResult& result,
                 FuzzyCMeansProgress progress, void* context, int maxIterations) {
  GlibcRandom random(seed);
  fuzzyCMeans(Y, V, K, C, random, result, progress, context, maxIterations, kDefaultFuzzifier);
}

void fuzzyCMeans(float** Y, int V, int K, int C, unsigned seed, FuzzyCMeansResult& result,
                 FuzzyCMeansProgress progress, void* context, int maxIterations, double fuzzifier,
                 double stopChange, int threads) {
  GlibcRandom random(seed);
  fuzzyCMeans(Y, V, K, C, random, result, progress, context, maxIterations, fuzzifier, stopChange,
              threads);
}

void fuzzyCMeans(float** Y, int V, int K, int C, RandomSource& random, FuzzyCMeansResult& result,
                 FuzzyCMeansProgress progress, void* context, int maxIterations, double fuzzifier,
                 double stopChange, int threads) {
  if (!(fuzzifier > 1.0 && fuzzifier <= kLargestFuzzifier)) fuzzifier = kDefaultFuzzifier;
  const std::unique_ptr<bool[]> placed = markPlacedRows(Y, V, K);
  const double work = workOfIteration(V, K, C);
  WorkerTeam team(threads >= 1 ? threadsFor(work, threads) : threadsFor(work));
  Run r;
  r.maxIterations = std::min(std::max(maxIterations, 1), kFuzzyMaxIterations);
  r.stopChange = stopChange;
  r.progress = progress;
  r.context = context;
  beginRun(r, V, K, C, placed.get(), fuzzifier, team.size(), random);
  do pass(r.w, Y, r.kind, team);
  while (afterPass(r));
  collectResult(r.w, r.J, r.t - 1, result);
}

void fuzzyDistances(const double* point, const double* centres, int C, int K, double* distances) {
  for (int i = 0; i < C; i++) {
    const double* w = centres + static_cast<long>(i) * K;
    if (K == 1) {
      distances[i] = std::fabs(w[0] - point[0]);
      continue;
    }
    double s = 0.0;
    for (int k = 0; k < K; k++) {
      const double difference = point[k] - w[k];
      s += difference * difference;
    }
    distances[i] = std::sqrt(s);
  }
}

void fuzzyMemberships(const double* distances, int C, double fuzzifier, double* memberships) {
  if (!(fuzzifier > 1.0 && fuzzifier <= kLargestFuzzifier)) fuzzifier = kDefaultFuzzifier;
  const double ratioPower = 2.0 / (fuzzifier - 1.0);
  if (fuzzifier != kDefaultFuzzifier) {
    shareByDistanceRatios(distances, memberships, C, ratioPower);
    return;
  }
  double sum = 0.0;
  for (int i = 0; i < C; i++) {
    memberships[i] = std::pow(distances[i], kDefaultMembershipExponent);
    sum += memberships[i];
  }
  if (!usableSum(sum)) {
    shareByDistanceRatios(distances, memberships, C, ratioPower);
    return;
  }
  for (int i = 0; i < C; i++) memberships[i] = memberships[i] / sum;
}

namespace {

// The pool's groups from its jobs, each with the cap of its largest run.
void planGroups(RunPool& pool, int count, int poolThreads) {
  int groups = 0;
  for (int n = 0; n < count; n++) groups = std::max(groups, pool.jobs[n].group + 1);
  pool.groups.reset(new RunGroup[groups]);
  pool.groupCount = groups;
  for (int n = 0; n < count; n++) {
    RunGroup& g = pool.groups[pool.jobs[n].group];
    g.jobs.push_back(n);
    g.cap =
        std::max(g.cap, threadsFor(workOfIteration(pool.V, pool.K, pool.jobs[n].C), poolThreads));
  }
  for (int n = 0; n < groups; n++) {
    RunGroup& g = pool.groups[n];
    if (g.jobs.empty()) {
      g.state.store(RunGroup::kDone);
      pool.groupsDone++;
    } else {
      pool.capsLeft += g.cap;
      pool.mostLeft += mostThreadsOf(pool, g);
    }
  }
}

}  // namespace

void fuzzyCMeansSideBySide(float** Y, int V, int K, const FuzzyCMeansJob* jobs, int count,
                           int maxIterations, double fuzzifier, double stopChange, int threads) {
  if (count <= 0) return;
  if (!(fuzzifier > 1.0 && fuzzifier <= kLargestFuzzifier)) fuzzifier = kDefaultFuzzifier;
  const int poolThreads = threads >= 1 ? threads : threadCount();
  const std::unique_ptr<bool[]> placed = markPlacedRows(Y, V, K);
  RunPool pool;
  pool.Y = Y;
  pool.V = V;
  pool.K = K;
  pool.maxIterations = std::min(std::max(maxIterations, 1), kFuzzyMaxIterations);
  pool.fuzzifier = fuzzifier;
  pool.stopChange = stopChange;
  pool.placed = placed.get();
  pool.jobs = jobs;
  pool.threads = poolThreads;
  planGroups(pool, count, poolThreads);
  std::vector<std::thread> helpers;
  for (int n = 1; n < poolThreads; n++) {
    try {
      pool.helpers++;
      helpers.emplace_back(threadOfPool, std::ref(pool), true);
    } catch (const std::system_error&) {
      pool.helpers--;
      break;  // fewer threads: the same results
    }
  }
  threadOfPool(pool, false);
  for (std::thread& helper : helpers) helper.join();
}
