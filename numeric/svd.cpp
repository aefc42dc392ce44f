// Singular value decomposition: Householder reduction to bidiagonal form, accumulation of the
// right-hand and left-hand transformations, then implicitly shifted QR sweeps on the bidiagonal.
//
// Everything is float. Square roots are taken in double of a float argument and rounded back,
// and a magnitude counts as negligible below the absolute threshold 1e-6 (compared in double,
// so the float nearest 1e-6, which lies just below it, counts as negligible).
//
// The results are the same bits as the step-by-step reading of the method: only the order in
// which independent elements are visited differs, never the operations one element or one sum
// sees. The matrix is row-major, so a walk down a column touches one element per row and most
// of what it brings into the cache goes unused; the passes here walk rows instead:
// - A sum down a column, for each of the columns j (the Householder column step, the
//   accumulations), becomes one running sum per column, fed row after row in the order the
//   column walk takes. Rows are taken in groups that stay in the first-level cache and columns
//   in chunks whose running sums stay in registers while the group goes by.
// - Work on a row that only needs finished data is done while the row is at hand: the row step
//   of the reduction right after the column step, the sums of the next left-hand step right
//   after the current one. Each step then streams the matrix as few times as its sums allow:
//   twice per column in the reduction (the column step's sums need all rows before any row can
//   be updated), once per column in the left-hand accumulation.
// - A sum along a row (the row step) cannot be split without changing its rounding, so eight
//   rows run side by side in the lanes of a vector, their 8 x 8 blocks transposed in registers.
// - The rotations of the diagonalisation depend only on the bidiagonal, never on U or V. They
//   are logged and applied afterwards (or whenever the log is full) in one pass over the rows,
//   each row seeing every rotation in its original order; the rows are taken in tiles held
//   transposed, so that a rotation of two columns becomes a few vector operations across the
//   tile's rows.
// The vector code is written with the compiler's generic vector types, so that any processor
// builds it (on aarch64 as pairs of NEON operations), and on x86 it is built twice, for AVX2 and
// for any x86-64; the rotations, whose arithmetic outweighs their memory traffic, also for
// AVX-512 (MZ_FORCE_AVX2 set to anything but "" or "0" declines that build, so that the tests
// check the AVX2 one on such machines too). Without fused multiply-add (the build forbids
// contraction, and no version enables FMA) a vector lane rounds exactly like the scalar
// operation.
#include "fuzzy_clustering/svd.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <thread>
#include <vector>

#include "fuzzy_clustering/arrays.h"
#include "thread_pool.h"
#include "vector_units.h"

bool NoConvergenceInSVD = false;

#define SVD_INLINE inline __attribute__((always_inline))

namespace {

constexpr int kMaxIterations = 100;

bool negligible(float x) { return std::fabs(x) < 1e-6; }

// +|a| for b >= 0 (negative zero included), -|a| otherwise.
float withSignOf(float a, float b) { return b >= 0.0f ? std::fabs(a) : -std::fabs(a); }

float rootOf(float x) { return static_cast<float>(std::sqrt(static_cast<double>(x))); }

// Eight floats operated on lane by lane; each lane rounds like the scalar operation.
// A scalar operand of a Lanes operation is taken for every lane.
typedef float Lanes __attribute__((vector_size(32)));
constexpr int kLanes = 8;
// Four floats, for the ends of rows.
typedef float Quarter __attribute__((vector_size(16)));
constexpr int kQuarter = 4;

SVD_INLINE void load(Lanes& v, const float* p) { __builtin_memcpy(&v, p, sizeof v); }
SVD_INLINE void store(float* p, const Lanes& v) { __builtin_memcpy(p, &v, sizeof v); }

// ---- Row operations -----------------------------------------------------------------------------

// Rows are taken in groups that stay in the first-level cache; within a group, columns in chunks
// of kChunk whose running sums stay in registers while the group's rows go by.
constexpr int kGroup = 16;  // also the row count of rowSums16
constexpr int kChunkVectors = 4;
constexpr int kChunk = kChunkVectors * kLanes;

// Matrices of more elements than this are taken to stream from memory.
constexpr double kPrefetchElements = 2.0 * 1024 * 1024;
// A thread's block of rows up to this size is taken to stay in its core's cache from one pass
// to the next (the second-level caches of current cores hold 1 MiB or more).
constexpr double kCachedBlockBytes = 1024.0 * 1024;

// Asks for the row segments [lo, hi] of rows k0..k1 ahead of their use.
SVD_INLINE void prefetchRows(float* const* a, int k0, int k1, int lo, int hi) {
  for (int k = k0; k <= k1; k++) {
    const char* p = reinterpret_cast<const char*>(a[k] + lo);
    const char* end = reinterpret_cast<const char*>(a[k] + hi);
    for (; p <= end; p += 64) __builtin_prefetch(p, 1);
    __builtin_prefetch(end, 1);
  }
}

// One vector of a row: with kUpdate p[] += c * xk, with kSum s += yk * p[] (after the update).
template <bool kUpdate, bool kSum, class V>
SVD_INLINE void sweepLanes(float* p, const V& c, V& s, float xk, float yk) {
  V r;
  __builtin_memcpy(&r, p, sizeof r);
  if (kUpdate) {
    r += c * xk;
    __builtin_memcpy(p, &r, sizeof r);
  }
  if (kSum) s += yk * r;
}

// sweepRows on the one vector V of columns from j, for rows g0..g1.
template <bool kUpdate, bool kSum, class V>
SVD_INLINE void sweepVector(float* const* a, int g0, int g1, int j, const float* coef,
                            const float* x, float* sums, const float* y) {
  V c = {}, s = {};
  if (kUpdate) __builtin_memcpy(&c, coef + j, sizeof c);
  if (kSum) __builtin_memcpy(&s, sums + j, sizeof s);
  for (int k = g0; k <= g1; k++)
    sweepLanes<kUpdate, kSum>(a[k] + j, c, s, kUpdate ? x[k] : 0.0f, kSum ? y[k] : 0.0f);
  if (kSum) __builtin_memcpy(sums + j, &s, sizeof s);
}

// For rows k = k0..k1 in order and columns j = lo..hi:
//   with kUpdate: a[k][j] += coef[j] * x[k]     (a Householder update of the row)
//   with kSum:    sums[j] += y[k] * a[k][j]     (the row's share of a column sum, after the
//                                                update, so the sum runs in row order)
// x and y are indexed by row. Every element and every sum sees the scalar loop's operations.
// Rows up to `ahead` that follow the current group are asked for before they are needed.
template <bool kUpdate, bool kSum>
SVD_INLINE void sweepRows(float* const* a, int k0, int k1, int lo, int hi, const float* coef,
                          const float* x, float* sums, const float* y, int ahead) {
  for (int g0 = k0; g0 <= k1; g0 += kGroup) {
    const int g1 = std::min(k1, g0 + kGroup - 1);
    if (g1 < ahead) prefetchRows(a, g1 + 1, std::min(ahead, g1 + kGroup), lo, hi);
    int j = lo;
    for (; j + kChunk - 1 <= hi; j += kChunk) {
      Lanes c0 = {}, c1 = {}, c2 = {}, c3 = {}, s0 = {}, s1 = {}, s2 = {}, s3 = {};
      if (kUpdate) {
        load(c0, coef + j);
        load(c1, coef + j + kLanes);
        load(c2, coef + j + 2 * kLanes);
        load(c3, coef + j + 3 * kLanes);
      }
      if (kSum) {
        load(s0, sums + j);
        load(s1, sums + j + kLanes);
        load(s2, sums + j + 2 * kLanes);
        load(s3, sums + j + 3 * kLanes);
      }
      for (int k = g0; k <= g1; k++) {
        float* row = a[k] + j;
        const float xk = kUpdate ? x[k] : 0.0f, yk = kSum ? y[k] : 0.0f;
        sweepLanes<kUpdate, kSum>(row, c0, s0, xk, yk);
        sweepLanes<kUpdate, kSum>(row + kLanes, c1, s1, xk, yk);
        sweepLanes<kUpdate, kSum>(row + 2 * kLanes, c2, s2, xk, yk);
        sweepLanes<kUpdate, kSum>(row + 3 * kLanes, c3, s3, xk, yk);
      }
      if (kSum) {
        store(sums + j, s0);
        store(sums + j + kLanes, s1);
        store(sums + j + 2 * kLanes, s2);
        store(sums + j + 3 * kLanes, s3);
      }
    }
    for (; j + kLanes - 1 <= hi; j += kLanes)
      sweepVector<kUpdate, kSum, Lanes>(a, g0, g1, j, coef, x, sums, y);
    if (j + kQuarter - 1 <= hi) {
      sweepVector<kUpdate, kSum, Quarter>(a, g0, g1, j, coef, x, sums, y);
      j += kQuarter;
    }
    for (; j <= hi; j++) {
      const float cj = kUpdate ? coef[j] : 0.0f;
      float sj = kSum ? sums[j] : 0.0f;
      for (int k = g0; k <= g1; k++) {
        float r = a[k][j];
        if (kUpdate) {
          r += cj * x[k];
          a[k][j] = r;
        }
        if (kSum) sj += y[k] * r;
      }
      if (kSum) sums[j] = sj;
    }
  }
}

// ---- Sums along rows ----------------------------------------------------------------------------

// The lane orders of the transposition, as constant index lists of __builtin_shufflevector
// (lanes 0..7 from the first operand, 8..15 from the second), which GCC and clang both take.
#define SVD_LOW 0, 8, 1, 9, 4, 12, 5, 13
#define SVD_HIGH 2, 10, 3, 11, 6, 14, 7, 15
#define SVD_EVENS 0, 1, 8, 9, 4, 5, 12, 13
#define SVD_ODDS 2, 3, 10, 11, 6, 7, 14, 15
#define SVD_FRONT 0, 1, 2, 3, 8, 9, 10, 11
#define SVD_BACK 4, 5, 6, 7, 12, 13, 14, 15

// sum[q] += rows[q][t + c] * b[t + c] for c = 0..7 in that order, for the eight rows q = lane:
// the 8 x 8 block is transposed in registers (pairs of rows interleaved, then quadruples, then
// the halves joined) so that lane q sees row q.
SVD_INLINE void addTransposedBlock(float* const* rows, int t, const float* b, Lanes& sum) {
  Lanes r0, r1, r2, r3, r4, r5, r6, r7;
  load(r0, rows[0] + t);
  load(r1, rows[1] + t);
  load(r2, rows[2] + t);
  load(r3, rows[3] + t);
  load(r4, rows[4] + t);
  load(r5, rows[5] + t);
  load(r6, rows[6] + t);
  load(r7, rows[7] + t);
  const Lanes t0 = __builtin_shufflevector(r0, r1, SVD_LOW),
              t1 = __builtin_shufflevector(r0, r1, SVD_HIGH);
  const Lanes t2 = __builtin_shufflevector(r2, r3, SVD_LOW),
              t3 = __builtin_shufflevector(r2, r3, SVD_HIGH);
  const Lanes t4 = __builtin_shufflevector(r4, r5, SVD_LOW),
              t5 = __builtin_shufflevector(r4, r5, SVD_HIGH);
  const Lanes t6 = __builtin_shufflevector(r6, r7, SVD_LOW),
              t7 = __builtin_shufflevector(r6, r7, SVD_HIGH);
  const Lanes u0 = __builtin_shufflevector(t0, t2, SVD_EVENS),
              u1 = __builtin_shufflevector(t0, t2, SVD_ODDS);
  const Lanes u2 = __builtin_shufflevector(t1, t3, SVD_EVENS),
              u3 = __builtin_shufflevector(t1, t3, SVD_ODDS);
  const Lanes u4 = __builtin_shufflevector(t4, t6, SVD_EVENS),
              u5 = __builtin_shufflevector(t4, t6, SVD_ODDS);
  const Lanes u6 = __builtin_shufflevector(t5, t7, SVD_EVENS),
              u7 = __builtin_shufflevector(t5, t7, SVD_ODDS);
  sum += __builtin_shufflevector(u0, u4, SVD_FRONT) * b[t];
  sum += __builtin_shufflevector(u1, u5, SVD_FRONT) * b[t + 1];
  sum += __builtin_shufflevector(u2, u6, SVD_FRONT) * b[t + 2];
  sum += __builtin_shufflevector(u3, u7, SVD_FRONT) * b[t + 3];
  sum += __builtin_shufflevector(u0, u4, SVD_BACK) * b[t + 4];
  sum += __builtin_shufflevector(u1, u5, SVD_BACK) * b[t + 5];
  sum += __builtin_shufflevector(u2, u6, SVD_BACK) * b[t + 6];
  sum += __builtin_shufflevector(u3, u7, SVD_BACK) * b[t + 7];
}

// sum[q] += rows[q][t] * b[t] for the eight rows q = lane.
SVD_INLINE void addColumn(float* const* rows, int t, const float* b, Lanes& sum) {
  const Lanes column = {rows[0][t], rows[1][t], rows[2][t], rows[3][t],
                        rows[4][t], rows[5][t], rows[6][t], rows[7][t]};
  sum += column * b[t];
}

// out[q] = sum over t = 0..len-1, in that order, of rows[q][t] * b[t], for sixteen rows. Each
// sum starts from 0 like the scalar loop; eight run in the lanes of one vector, and the two
// vectors' chains of additions overlap.
SVD_INLINE void rowSums16(float* const* rows, int len, const float* b, float* out) {
  Lanes first = {}, second = {};
  int t = 0;
  for (; t + kLanes <= len; t += kLanes) {
    addTransposedBlock(rows, t, b, first);
    addTransposedBlock(rows + kLanes, t, b, second);
  }
  for (; t < len; t++) {
    addColumn(rows, t, b, first);
    addColumn(rows + kLanes, t, b, second);
  }
  for (int q = 0; q < kLanes; q++) {
    out[q] = first[q];
    out[q + kLanes] = second[q];
  }
}

// ---- The rotation log of the diagonalisation ----------------------------------------------------

// Work arrays come from the library's allocator, so that an exhausted heap ends the process
// through nrerror like every other allocation of the library. A float vector v[lo..hi],
// released on scope exit.
class FloatArray {
 public:
  FloatArray(long lo, long hi) : lo_(lo), hi_(hi), data_(vector(lo, hi)) {}
  ~FloatArray() { free_vector(data_, lo_, hi_); }
  FloatArray(const FloatArray&) = delete;
  FloatArray& operator=(const FloatArray&) = delete;
  float* get() const { return data_; }

 private:
  long lo_, hi_;
  float* data_;
};

// A run of plane rotations that act on one matrix in sequence. A chain rotates the column pairs
// (first, first + 1), (first + 1, first + 2), ...; a fan rotates (first, first + 1),
// (first, first + 2), ...; a negation flips the sign of column `first`.
enum RunKind { kChain, kFan, kNegation };

// When a log holds this many rotations or runs it is applied and emptied at the next
// iteration, which bounds its memory however many sweeps are needed. A decomposition of n
// columns usually needs about n^2 rotations in about 4n runs, so small ones get small logs.
constexpr long kLogRotations = 1L << 16;
constexpr long kLogRuns = 1L << 12;

// The runs of one matrix in the order they were made, their cosines and sines (rotation t of
// the log at cs[2t], cs[2t + 1]) and the columns they touch. One iteration of the
// diagonalisation adds at most two runs and 2n rotations to a log, which the capacity allows
// for beyond the thresholds.
class RotationLog {
 public:
  explicit RotationLog(int n)
      : rotationLimit_(std::min(kLogRotations, 2L * n * n + 256)),
        runLimit_(std::min(kLogRuns, 8L * n + 64)),
        rotationCapacity_(rotationLimit_ + 2L * n + 2),
        runCapacity_(runLimit_ + 4) {
    runs_ = imatrix(0, runCapacity_ - 1, 0, 2);
    cs_ = vector(0, 2 * rotationCapacity_ - 1);
  }
  ~RotationLog() {
    free_vector(cs_, 0, 2 * rotationCapacity_ - 1);
    free_imatrix(runs_, 0, runCapacity_ - 1, 0, 2);
  }
  RotationLog(const RotationLog&) = delete;
  RotationLog& operator=(const RotationLog&) = delete;

  void open(RunKind kind, int first) {
    int* run = runs_[runCount_++];
    run[0] = kind;
    run[1] = first;
    run[2] = 0;
    if (highest_ < lowest_) lowest_ = highest_ = first;
    lowest_ = std::min(lowest_, first);
    highest_ = std::max(highest_, first);
  }
  // Adds one rotation to the open run.
  void add(float c, float s) {
    int* run = runs_[runCount_ - 1];
    run[2]++;
    cs_[2 * rotationCount_] = c;
    cs_[2 * rotationCount_ + 1] = s;
    rotationCount_++;
    highest_ = std::max(highest_, run[1] + run[2]);
  }
  bool full() const { return rotationCount_ >= rotationLimit_ || runCount_ >= runLimit_; }
  void clear() {
    runCount_ = 0;
    rotationCount_ = 0;
    lowest_ = 0;
    highest_ = -1;
  }

  int runs() const { return runCount_; }
  RunKind kind(int r) const { return static_cast<RunKind>(runs_[r][0]); }
  int first(int r) const { return runs_[r][1]; }
  int count(int r) const { return runs_[r][2]; }
  const float* cs() const { return cs_; }
  int lowest() const { return lowest_; }
  int highest() const { return highest_; }

 private:
  long rotationLimit_, runLimit_, rotationCapacity_, runCapacity_;
  int** runs_;  // kind, first column, rotation count
  float* cs_;
  int runCount_ = 0;
  long rotationCount_ = 0;
  int lowest_ = 0, highest_ = -1;
};

// A log is applied to tiles of rows held transposed in scratch: column j of a tile is one float
// per row of the tile, consecutive. A rotation of two columns is then four vector operations
// across the tile's rows, enough independent work to hide the latency of one rotation feeding
// the next. A tile holds four vectors' rows: 32 with Lanes, 64 with Wide.
// Sixteen floats, for processors with 512-bit vector units.
typedef float Wide __attribute__((vector_size(64)));
constexpr int kMostTileRows = 4 * 16;

template <class V>
SVD_INLINE void loadVector(V& v, const float* p) {
  __builtin_memcpy(&v, p, sizeof v);
}
template <class V>
SVD_INLINE void storeVector(float* p, const V& v) {
  __builtin_memcpy(p, &v, sizeof v);
}

// One rotation of a chain on one vector of rows: t1 (carried in x) and t2 (right) become
// t1 c + t2 s (stored in left) and t2 c - t1 s (carried on).
template <class V>
SVD_INLINE void chainRotation(V& x, float* left, const float* right, float c, float s) {
  V t2;
  loadVector(t2, right);
  const V t1 = x;
  storeVector(left, t1 * c + t2 * s);
  x = t2 * c - t1 * s;
}

// One rotation of a fan: t1 (the fixed column, carried in x) and t2 (other) become t1 c + t2 s
// (carried on) and t2 c - t1 s (stored in other).
template <class V>
SVD_INLINE void fanRotation(V& x, float* other, float c, float s) {
  V t2;
  loadVector(t2, other);
  const V t1 = x;
  x = t1 * c + t2 * s;
  storeVector(other, t2 * c - t1 * s);
}

// The runs of the log applied to one tile of four vectors V of rows.
template <class V>
SVD_INLINE void applyLogToTile(const RotationLog& log, float* cols) {
  constexpr int per = sizeof(V) / sizeof(float), tile = 4 * per;
  const float* rc = log.cs();
  for (int run = 0; run < log.runs(); run++) {
    const RunKind kind = log.kind(run);
    const int count = log.count(run);
    float* first = cols + static_cast<std::size_t>(log.first(run)) * tile;
    if (kind == kNegation) {
      for (int r = 0; r < tile; r++) first[r] = -first[r];
      continue;
    }
    // The column carried from one rotation to the next (the second column of a chain, the
    // fixed first column of a fan) stays in registers.
    V x0, x1, x2, x3;
    loadVector(x0, first);
    loadVector(x1, first + per);
    loadVector(x2, first + 2 * per);
    loadVector(x3, first + 3 * per);
    float* column = first;
    if (kind == kChain) {
      for (int t = 0; t < count; t++, column += tile) {
        const float c = rc[2 * t], s = rc[2 * t + 1];
        const float* right = column + tile;
        chainRotation(x0, column, right, c, s);
        chainRotation(x1, column + per, right + per, c, s);
        chainRotation(x2, column + 2 * per, right + 2 * per, c, s);
        chainRotation(x3, column + 3 * per, right + 3 * per, c, s);
      }
    } else {
      for (int t = 0; t < count; t++) {
        const float c = rc[2 * t], s = rc[2 * t + 1];
        float* other = first + static_cast<std::size_t>(t + 1) * tile;
        fanRotation(x0, other, c, s);
        fanRotation(x1, other + per, c, s);
        fanRotation(x2, other + 2 * per, c, s);
        fanRotation(x3, other + 3 * per, c, s);
      }
    }
    // The last column of a chain, the first of a fan.
    storeVector(column, x0);
    storeVector(column + per, x1);
    storeVector(column + 2 * per, x2);
    storeVector(column + 3 * per, x3);
    rc += 2 * count;
  }
}

// Applies the log to rows first..last of mat, whose columns the log's runs address. Each row
// sees the rotations in the order they were logged. cols: room for a tile of all of mat's
// columns, from a 64-byte boundary.
template <class V>
SVD_INLINE void applyLog(const RotationLog& log, float** mat, int firstRow, int lastRow,
                         float* cols) {
  if (log.runs() == 0) return;
  constexpr int tile = 4 * static_cast<int>(sizeof(V) / sizeof(float));
  const int lo = log.lowest(), hi = log.highest();
  for (int r0 = firstRow; r0 <= lastRow; r0 += tile) {
    const int tileRows = std::min(tile, lastRow - r0 + 1);
    for (int r = 0; r < tile; r++) {
      const float* row = r < tileRows ? mat[r0 + r] : nullptr;
      for (int j = lo; j <= hi; j++) cols[j * tile + r] = row ? row[j] : 0.0f;
    }
    applyLogToTile<V>(log, cols);
    for (int r = 0; r < tileRows; r++) {
      float* row = mat[r0 + r];
      for (int j = lo; j <= hi; j++) row[j] = cols[j * tile + r];
    }
  }
}

// ---- The kernels, built twice -------------------------------------------------------------------

// The passes over the matrix that the decomposition hands to its threads, each on a range of
// rows or of columns. Each is built for any processor and, on x86, for AVX2 as well (the
// rotations for AVX-512 too); wideVectorUnits() and widestVectorUnits() choose.
struct Kernels {
  // sums[j] += y[k] * a[k][j] for rows k0..k1 in order, columns lo..hi.
  void (*sumColumns)(float* const* a, int k0, int k1, int lo, int hi, float* sums, const float* y,
                     int ahead);
  // a[k][j] += coef[j] * x[k] for rows k0..k1, columns lo..hi.
  void (*updateRows)(float* const* a, int k0, int k1, int lo, int hi, const float* coef,
                     const float* x, int ahead);
  // Rows k0..k1 of the row pass of reduction step i (see rowPassRows).
  void (*rowPass)(float** a, int k0, int k1, int n, int i, bool columnApplied, float columnScale,
                  const float* pivotRow, const float* e, bool gather, int ahead, float* column,
                  const float* coefficient, float* multiplier);
  // Both of the above on rows k0..k1, columns lo..hi: a[k][j] += coef[j] * x[k], then
  // sums[j] += y[k] * a[k][j], row after row.
  void (*updateAndSumRows)(float* const* a, int k0, int k1, int lo, int hi, const float* coef,
                           const float* x, float* sums, const float* y, int ahead);
  // The rotation log applied to rows first..last.
  void (*applyLog)(const RotationLog& log, float** mat, int first, int last, float* cols);
};

// Rows k0..k1 of reduction step i, a group at a time: the rest of the column step, then the
// row step, then column l of the group gathered for the next column step.
SVD_INLINE void rowPassRows(float** a, int k0, int k1, int n, int i, bool columnApplied,
                            float columnScale, const float* pivotRow, const float* e, bool gather,
                            int ahead, float* column, const float* coefficient, float* multiplier) {
  const int l = i + 1, len = n - l + 1;
  for (int g0 = k0; g0 <= k1; g0 += kGroup) {
    const int g1 = std::min(k1, g0 + kGroup - 1);
    if (columnApplied) {
      sweepRows<true, false>(a, g0, g1, l, n, coefficient, column, nullptr, nullptr, ahead);
      for (int k = g0; k <= g1; k++) a[k][i] = column[k] * columnScale;
    }
    if (pivotRow) {
      // A short group repeats its last row in the spare lanes.
      float* rows[kGroup];
      for (int r = 0; r < kGroup; r++) rows[r] = a[std::min(g0 + r, g1)] + l;
      float rowSum[kGroup];
      rowSums16(rows, len, pivotRow + l, rowSum);
      for (int k = g0; k <= g1; k++) multiplier[k] = rowSum[k - g0];
      sweepRows<true, false>(a, g0, g1, l, n, e, multiplier, nullptr, nullptr, 0);
    }
    if (gather)
      for (int k = g0; k <= g1; k++) column[k] = a[k][l];
  }
}

#define SVD_KERNELS(SUFFIX, ATTRIBUTES)                                                            \
  ATTRIBUTES void sumColumns##SUFFIX(float* const* a, int k0, int k1, int lo, int hi, float* sums, \
                                     const float* y, int ahead) {                                  \
    sweepRows<false, true>(a, k0, k1, lo, hi, nullptr, nullptr, sums, y, ahead);                   \
  }                                                                                                \
  ATTRIBUTES void updateRows##SUFFIX(float* const* a, int k0, int k1, int lo, int hi,              \
                                     const float* coef, const float* x, int ahead) {               \
    sweepRows<true, false>(a, k0, k1, lo, hi, coef, x, nullptr, nullptr, ahead);                   \
  }                                                                                                \
  ATTRIBUTES void updateAndSumRows##SUFFIX(float* const* a, int k0, int k1, int lo, int hi,        \
                                           const float* coef, const float* x, float* sums,         \
                                           const float* y, int ahead) {                            \
    sweepRows<true, true>(a, k0, k1, lo, hi, coef, x, sums, y, ahead);                             \
  }                                                                                                \
  ATTRIBUTES void rowPass##SUFFIX(float** a, int k0, int k1, int n, int i, bool columnApplied,     \
                                  float columnScale, const float* pivotRow, const float* e,        \
                                  bool gather, int ahead, float* column, const float* coefficient, \
                                  float* multiplier) {                                             \
    rowPassRows(a, k0, k1, n, i, columnApplied, columnScale, pivotRow, e, gather, ahead, column,   \
                coefficient, multiplier);                                                          \
  }                                                                                                \
  ATTRIBUTES void applyLog##SUFFIX(const RotationLog& log, float** mat, int first, int last,       \
                                   float* cols) {                                                  \
    applyLog<Lanes>(log, mat, first, last, cols);                                                  \
  }

#if MZ_X86_VECTOR_UNITS
SVD_KERNELS(Wide, __attribute__((target("avx2"))))
#endif
SVD_KERNELS(Portable, )
#undef SVD_KERNELS

#if MZ_X86_VECTOR_UNITS
const Kernels kWideKernels = {sumColumnsWide, updateRowsWide, rowPassWide, updateAndSumRowsWide,
                              applyLogWide};
// With 512-bit vector units the rotations, whose arithmetic outweighs their memory traffic,
// take sixteen rows to a vector; the passes over the matrix keep their AVX2 build.
__attribute__((target("avx512f"))) void applyLogWidest(const RotationLog& log, float** mat,
                                                       int first, int last, float* cols) {
  applyLog<Wide>(log, mat, first, last, cols);
}
const Kernels kWidestKernels = {sumColumnsWide, updateRowsWide, rowPassWide, updateAndSumRowsWide,
                                applyLogWidest};
#endif
const Kernels kPortableKernels = {sumColumnsPortable, updateRowsPortable, rowPassPortable,
                                  updateAndSumRowsPortable, applyLogPortable};

// ---- Splitting a pass across the team -----------------------------------------------------------

class RowBlocks;

// The team of one decomposition, the kernels it runs and the blocks of rows its threads keep.
struct Threads {
  WorkerTeam& team;
  const Kernels& kernels;
  RowBlocks* blocks;
};

// Fixed blocks of rows, one per thread of the team, that the passes of the reduction and of the
// left-hand accumulation keep for the whole decomposition, and the hand-over of running column
// sums from one block to the next.
//
// A step's sums down a column must be fed row after row, so block b may add its rows to the
// sums of a chunk of columns only once block b - 1 has added its own: each block walks its rows
// chunk by chunk, waits for its predecessor to pass on a chunk, adds to the chunk's sums and
// passes it on in turn (a wavefront). Every sum sees the one-thread walk's additions in the
// same order, while the blocks work on different chunks at the same time. A block tells how far
// it has come through a count that only grows, the pass's number times kPassStride plus the
// chunks handed on, so that no count needs to be cleared between passes.
class RowBlocks {
 public:
  RowBlocks(int m, int blocks) : m_(m), blocks_(std::max(1, blocks)), progress_(blocks_) {}
  int blocks() const { return blocks_; }
  int first(int b) const { return 1 + static_cast<int>(static_cast<long>(m_) * b / blocks_); }
  int last(int b) const { return static_cast<int>(static_cast<long>(m_) * (b + 1) / blocks_); }
  // The first block that holds a row from `row` on.
  int blockOf(int row) const {
    int b = 0;
    while (b + 1 < blocks_ && last(b) < row) b++;
    return b;
  }
  // Starts a pass: its counts begin above every count of earlier passes.
  long nextPass() { return ++pass_ * kPassStride; }
  void handOn(int b, long count) { progress_[b].count.store(count, std::memory_order_release); }
  bool handedOn(int b, long count) const {
    return progress_[b].count.load(std::memory_order_acquire) >= count;
  }
  // Waits until block b has handed on `count`.
  void await(int b, long count) const {
    // The wait is usually shorter than a chunk's rows; a team with more threads than cores
    // yields the core after a while.
    for (int spins = 0; progress_[b].count.load(std::memory_order_acquire) < count; spins++) {
      if (spins > kSpins) {
        std::this_thread::yield();
      } else {
#if MZ_X86_VECTOR_UNITS
        __builtin_ia32_pause();
#endif
      }
    }
  }

 private:
  static constexpr long kPassStride = 1L << 24;
  static constexpr int kSpins = 4096;
  struct alignas(64) Progress {
    std::atomic<long> count{0};
  };
  int m_, blocks_;
  long pass_ = 0;
  std::vector<Progress> progress_;
};

// Columns per chunk of the hand-over: narrow enough that the blocks soon all have work, wide
// enough that a chunk's rows outweigh the hand-over.
constexpr int kWaveChunk = 2 * kLanes;

// A pass over rows k0..m, block after block for each chunk of columns lo..hi: prepare(r0, r1) on
// each block's rows r0..r1 before its first chunk, without waiting for the others, then
// chunk(r0, r1, j0, j1, c, chunkSums) for the chunks c of columns j0..j1 in turn, each once the
// block before has handed chunk c on (chunk 0 comes even without columns, j0 > j1). The running
// sums[j0..j1] are handed on: chunkSums[j] holds them for the block's own use, in a copy of its
// own, so that blocks working on neighbouring chunks never write to one cache line as their
// rows go by; they are written back once, before the hand-over. A block that would have to wait
// for a chunk first calls early(r0, r1, j0, j1), which may do the part of the chunk's work that
// needs no sums and tells whether it did; chunk's last argument passes that on. After its last
// chunk a block calls finish(r0, r1) once the block before has finished: a running value of
// its own (a sum in row order, say) goes from block to block behind the chunks' sums instead of
// holding up the first chunk.
template <class Prepare, class Early, class Chunk, class Finish>
void runWave(Threads& threads, int k0, int m, int lo, int hi, float* sums, Prepare&& prepare,
             Early&& early, Chunk&& chunk, Finish&& finish) {
  RowBlocks& blocks = *threads.blocks;
  const int b0 = blocks.blockOf(k0);
  const int chunks = hi >= lo ? (hi - lo + kWaveChunk) / kWaveChunk : 1;
  const long base = blocks.nextPass();
  threads.team.runOnEach([&](int b) {
    if (b < b0) return;
    const int r0 = std::max(k0, blocks.first(b)), r1 = std::min(m, blocks.last(b));
    const bool any = r0 <= r1;
    if (any) prepare(r0, r1);
    alignas(64) float own[kWaveChunk];
    for (int c = 0; c < chunks; c++) {
      const int j0 = lo + c * kWaveChunk, j1 = std::min(hi, j0 + kWaveChunk - 1);
      bool begun = false;
      if (b > b0 && !blocks.handedOn(b - 1, base + c + 1)) {
        if (any) begun = early(r0, r1, j0, j1);
        blocks.await(b - 1, base + c + 1);
      }
      if (any) {
        float* chunkSums = own - j0;
        for (int j = j0; j <= j1; j++) chunkSums[j] = sums[j];
        chunk(r0, r1, j0, j1, c, chunkSums, begun);
        for (int j = j0; j <= j1; j++) sums[j] = chunkSums[j];
      }
      blocks.handOn(b, base + c + 1);
    }
    if (b > b0) blocks.await(b - 1, base + chunks + 1);
    if (any) finish(r0, r1);
    blocks.handOn(b, base + chunks + 1);
  });
}

// fn(k0, k1) on each thread for the rows lo..hi of its own block, so that a pass finds the rows
// where the thread's earlier passes left them, in its core's cache.
template <class F>
void forRowBlocks(Threads& threads, int lo, int hi, F&& fn) {
  RowBlocks& blocks = *threads.blocks;
  threads.team.runOnEach([&](int b) {
    const int k0 = std::max(lo, blocks.first(b)), k1 = std::min(hi, blocks.last(b));
    if (k0 <= k1) fn(k0, k1);
  });
}

// ---- The decomposition --------------------------------------------------------------------------

// The work vectors that the phases share, from the library's allocator.
struct Scratch {
  Scratch(int m, int n)
      : rowCount(std::max(m, 1)),
        columnCount(std::max(n, 1)),
        columnStore(1, rowCount),
        multiplierStore(1, std::max(rowCount, columnCount)),
        weightStore(1, std::max(rowCount, columnCount)),
        productStore(1, rowCount),
        sumStore(1, columnCount),
        nextSumStore(1, columnCount),
        coefficientStore(1, columnCount) {}
  long rowCount, columnCount;
  // column[k]: column i of a, rows i..m, while a Householder column step works on it.
  FloatArray columnStore;
  // Per row of a or of v: the multiplier of an update, the weight of a row in a column sum, a
  // row's term of a column sum.
  FloatArray multiplierStore, weightStore, productStore;
  // Running column sums, one per column j, and the coefficients made from them.
  FloatArray sumStore, nextSumStore, coefficientStore;
};

// Passes over the rows stream faster from memory when the rows of the next group are asked for
// early, above all those split by columns, whose narrow strides of rows the processor's own
// prefetching follows poorly; when the matrix sits in cache the extra instructions only cost. The
// last row to ask for ahead, or 0 for none.
int prefetchLimit(int m, int n) { return static_cast<double>(m) * n > kPrefetchElements ? m : 0; }

// The column step of reduction step i: the Householder reflector that zeroes column i below
// the diagonal, applied to column sums over rows i..m and to row i. Returns g (the new
// diagonal over the scale); *applied tells whether there was a reflector (scale not 0), and
// then the update of rows l..m is left to the row pass, with coefficient[] and column[].
// `scale` comes in as the sum of |column[k]| when the column was gathered.
float columnStep(float** a, int m, int n, int i, bool gathered, float scale, Scratch& work,
                 Threads& threads, bool* applied, float* appliedScale) {
  float* column = work.columnStore.get();
  float* sums = work.sumStore.get();
  float* coefficient = work.coefficientStore.get();
  const int l = i + 1;
  float g = 0.0f, s = 0.0f;
  *applied = false;
  if (!gathered) {
    scale = 0.0f;
    for (int k = i; k <= m; k++) {
      column[k] = a[k][i];
      scale += std::fabs(column[k]);
    }
  }
  if (scale == 0.0f) return g;
  for (int k = i; k <= m; k++) column[k] /= scale;
  for (int k = i; k <= m; k++) s += column[k] * column[k];
  const float f = column[i];
  g = -withSignOf(rootOf(s), f);
  const float h = f * g - s;
  column[i] = f - g;
  // sums[j] = sum over k = i..m of column[k] * a[k][j], in row order. Whole rows, on one thread,
  // stream well enough without asking ahead; a block of rows asks ahead only when its part of
  // the matrix is too large to have stayed in its core's cache since the last pass.
  for (int j = l; j <= n; j++) sums[j] = 0.0f;
  if (threads.team.size() == 1)
    threads.kernels.sumColumns(a, i, m, l, n, sums, column, 0);
  else
    runWave(
        threads, i, m, l, n, sums, [](int, int) {}, [](int, int, int, int) { return false; },
        [&](int r0, int r1, int j0, int j1, int, float* chunkSums, bool) {
          const double bytes = static_cast<double>(r1 - r0 + 1) * (n - l + 1) * sizeof(float);
          const int ahead = bytes > kCachedBlockBytes ? std::min(prefetchLimit(m, n), r1) : 0;
          if (j0 <= j1) threads.kernels.sumColumns(a, r0, r1, j0, j1, chunkSums, column, ahead);
        },
        [](int, int) {});
  for (int j = l; j <= n; j++) coefficient[j] = sums[j] / h;
  // Row i now; rows l..m in the row pass.
  threads.kernels.updateRows(a, i, i, l, n, coefficient, column, 0);
  a[i][i] = column[i] * scale;
  *applied = true;
  *appliedScale = scale;
  return g;
}

// The row step of reduction step i on row i itself: the reflector that zeroes row i right of
// the superdiagonal, its multipliers in e[l..n]. Returns g; *scale receives the row's scale
// (0: no reflector), which restores row i after the row pass.
float rowStep(float* pivotRow, int n, int l, float* e, float* scale) {
  float g = 0.0f, s = 0.0f;
  *scale = 0.0f;
  for (int k = l; k <= n; k++) *scale += std::fabs(pivotRow[k]);
  if (*scale == 0.0f) return g;
  for (int k = l; k <= n; k++) pivotRow[k] /= *scale;
  for (int k = l; k <= n; k++) s += pivotRow[k] * pivotRow[k];
  const float f = pivotRow[l];
  g = -withSignOf(rootOf(s), f);
  const float h = f * g - s;
  pivotRow[l] = f - g;
  for (int k = l; k <= n; k++) e[k] = pivotRow[k] / h;
  return g;
}

// Householder reduction to bidiagonal form: w holds the diagonal, e the superdiagonal, and a
// the reflectors. Each step's row pass over rows l..m is split across the team by rows and
// gathers column l for the next column step; that column's scale, a sum in row order, is
// added afterwards.
void bidiagonalise(float** a, int m, int n, float* w, float* e, Scratch& work, Threads& threads) {
  const int ahead = prefetchLimit(m, n);
  float* column = work.columnStore.get();
  float g = 0.0f, scale = 0.0f;
  bool gathered = false;
  float gatheredScale = 0.0f;
  for (int i = 1; i <= n; i++) {
    const int l = i + 1;
    e[i] = scale * g;
    g = scale = 0.0f;
    bool columnApplied = false;
    float columnScale = 0.0f;
    if (i <= m) {
      g = columnStep(a, m, n, i, gathered, gatheredScale, work, threads, &columnApplied,
                     &columnScale);
      scale = columnApplied ? columnScale : 0.0f;
    }
    w[i] = scale * g;
    g = scale = 0.0f;
    float* pivotRow = nullptr;
    if (i <= m && i != n) {
      g = rowStep(a[i], n, l, e, &scale);
      if (scale != 0.0f) pivotRow = a[i];
    }
    gathered = false;
    if ((columnApplied || pivotRow) && l <= m) {
      gathered = l <= n;
      forRowBlocks(threads, l, m, [&](int k0, int k1) {
        threads.kernels.rowPass(a, k0, k1, n, i, columnApplied, columnScale, pivotRow, e, gathered,
                                std::min(ahead, k1), column, work.coefficientStore.get(),
                                work.multiplierStore.get());
      });
      gatheredScale = 0.0f;
      if (gathered)
        for (int k = l; k <= m; k++) gatheredScale += std::fabs(column[k]);
    }
    if (pivotRow)
      for (int k = l; k <= n; k++) pivotRow[k] *= scale;
  }
}

// Accumulation of the right-hand transformations into v, from the last reflector back. v is
// n x n: small enough for one thread.
void accumulateRight(float** a, int n, float** v, const float* e, Scratch& work,
                     const Kernels& kernels) {
  float* sums = work.sumStore.get();
  float* multiplier = work.multiplierStore.get();
  float g = 0.0f;
  int l = n + 1;
  for (int i = n; i >= 1; i--) {
    if (i < n) {
      if (g != 0.0f) {
        // Two divisions in this order rather than one by a product that could underflow.
        const float* ai = a[i];
        for (int j = l; j <= n; j++) v[j][i] = (ai[j] / ai[l]) / g;
        // sums[j] = sum over k = l..n of a[i][k] * v[k][j], in row order of v.
        for (int j = l; j <= n; j++) sums[j] = 0.0f;
        kernels.sumColumns(v, l, n, l, n, sums, ai, 0);
        for (int k = l; k <= n; k++) multiplier[k] = v[k][i];
        kernels.updateRows(v, l, n, l, n, sums, multiplier, 0);
      }
      for (int j = l; j <= n; j++) v[i][j] = v[j][i] = 0.0f;
    }
    v[i][i] = 1.0f;
    g = e[i];
    l = i;
  }
}

// The per-row values of one left-hand step i over rows i..m: each row's multiplier (column i
// before the step), its weight in the next step's sums (column i - 1) and its term of the next
// step's sum of column i; `columnSum` is that sum, the terms added in row order.
struct LeftRows {
  float* multiplier;
  float* weight;
  float* product;
  float columnSum;
};

// What left-hand step i does: with `update` column i is scaled by g (the inverse of w[i]) and
// the columns right of it updated, else cleared; with feedNext the step makes the next one's
// sums.
struct LeftStep {
  int i;
  float g;
  bool update, feedNext;
};

LeftStep leftStep(const float* w, int i) {
  LeftStep step{i, w[i], w[i] != 0.0f, i > 1 && w[i - 1] != 0.0f};
  if (step.update) step.g = 1.0f / step.g;
  return step;
}

// Rows k0..k1 of left-hand step i: column i of each row (the row's multiplier taken first,
// then scaled, or cleared), the diagonal's 1 added, and with feedNext the row's weight and
// term, the term added to rows.columnSum. Reads and writes columns i - 1 and i only, which no
// later step (of a smaller i) has touched yet and no earlier one touches.
SVD_INLINE void leftColumnRows(float** a, int k0, int k1, const LeftStep& step, LeftRows& rows) {
  const int i = step.i;
  for (int k = k0; k <= k1; k++) {
    float* row = a[k];
    if (step.update) {
      rows.multiplier[k] = row[i];
      row[i] *= step.g;
    } else {
      row[i] = 0.0f;
    }
    if (k == i) row[i] += 1.0f;
    if (step.feedNext) {
      rows.weight[k] = row[i - 1];
      rows.product[k] = rows.weight[k] * row[i];
      rows.columnSum += rows.product[k];
    }
  }
}

// Rows k0..k1, columns lo..hi of left-hand step i: the update, the next step's sums, or both.
SVD_INLINE void leftRangeRows(float** a, int k0, int k1, int lo, int hi, const LeftStep& step,
                              const LeftRows& rows, const float* coefficient, float* nextSums,
                              int ahead, const Kernels& kernels) {
  if (step.update && step.feedNext)
    kernels.updateAndSumRows(a, k0, k1, lo, hi, coefficient, rows.multiplier, nextSums, rows.weight,
                             ahead);
  else if (step.update)
    kernels.updateRows(a, k0, k1, lo, hi, coefficient, rows.multiplier, ahead);
  else if (step.feedNext)
    kernels.sumColumns(a, k0, k1, lo, hi, nextSums, rows.weight, ahead);
}

// The per-row values of leftColumnRows without the sum: rows.columnSum is left alone, for
// the caller to add the terms in row order.
SVD_INLINE void leftColumnValues(float** a, int k0, int k1, const LeftStep& step, LeftRows& rows) {
  LeftRows part = rows;
  leftColumnRows(a, k0, k1, step, part);
}

// One wavefront pass of left-hand step i over the row blocks: first each block's per-row values
// of column i (makeValues), then chunk by chunk of columns lo..hi the update and the sums of
// rows from `sumFrom` (step i's sums) or the walk of leftRangeRows (with feedNext, the next
// step's sums; the terms of column i's sum follow the last chunk).
void leftWave(float** a, int m, int i, int lo, int hi, const LeftStep& step, LeftRows& rows,
              bool makeValues, bool sumOnly, int sumFrom, float* sums, const float* coefficient,
              int ahead, Threads& threads) {
  runWave(
      threads, i, m, lo, hi, sums,
      [&](int r0, int r1) {
        if (makeValues) leftColumnValues(a, r0, r1, step, rows);
      },
      // Waiting for the sums of a chunk, a block updates the chunk's rows; their sums then read
      // them again while they are still in its cache.
      [&](int r0, int r1, int j0, int j1) {
        if (sumOnly || !step.update || !step.feedNext || j0 > j1) return false;
        threads.kernels.updateRows(a, r0, r1, j0, j1, coefficient, rows.multiplier,
                                   std::min(ahead, r1));
        return true;
      },
      [&](int r0, int r1, int j0, int j1, int, float* chunkSums, bool updated) {
        if (j0 > j1) return;
        if (updated) {
          threads.kernels.sumColumns(a, r0, r1, j0, j1, chunkSums, rows.weight, 0);
        } else if (sumOnly) {
          const int s0 = std::max(r0, sumFrom);
          if (s0 <= r1)
            threads.kernels.sumColumns(a, s0, r1, j0, j1, chunkSums, rows.multiplier,
                                       std::min(ahead, r1));
        } else {
          leftRangeRows(a, r0, r1, j0, j1, step, rows, coefficient, chunkSums, std::min(ahead, r1),
                        threads.kernels);
        }
      },
      [&](int r0, int r1) {
        if (!sumOnly && step.feedNext)
          for (int k = r0; k <= r1; k++) rows.columnSum += rows.product[k];
      });
}

// Accumulation of the left-hand transformations into a, which becomes U. Step i updates
// rows i..m, and the column sums that step i - 1 needs read each row right after its update,
// so that each step walks the rows once.
//
// On one thread the walk goes a group of rows at a time: column i of the group, then the rest
// of its rows. On more, each thread keeps a block of rows for all steps (so that its part of
// the matrix stays in its cache) and the sums are handed from block to block (leftWave).
void accumulateLeft(float** a, int m, int n, const float* w, Scratch& work, Threads& threads) {
  const int ahead = prefetchLimit(m, n);
  float* sums = work.sumStore.get();
  float* nextSums = work.nextSumStore.get();
  float* coefficient = work.coefficientStore.get();
  LeftRows rows{work.multiplierStore.get(), work.weightStore.get(), work.productStore.get(), 0};
  const bool oneThread = threads.team.size() == 1;
  bool sumsReady = false;
  for (int i = std::min(m, n); i >= 1; i--) {
    const int l = i + 1;
    const LeftStep step = leftStep(w, i);
    float* ai = a[i];
    for (int j = l; j <= n; j++) ai[j] = 0.0f;
    if (oneThread) {
      if (step.update) {
        if (!sumsReady) {
          for (int j = l; j <= n; j++) sums[j] = 0.0f;
          for (int k = l; k <= m; k++) rows.weight[k] = a[k][i];
          threads.kernels.sumColumns(a, l, m, l, n, sums, rows.weight, ahead);
        }
        for (int j = l; j <= n; j++) coefficient[j] = (sums[j] / ai[i]) * step.g;
      }
      if (step.feedNext)
        for (int j = i; j <= n; j++) nextSums[j] = 0.0f;
      rows.columnSum = 0.0f;
      for (int k0 = i; k0 <= m; k0 += kGroup) {
        const int k1 = std::min(m, k0 + kGroup - 1);
        leftColumnRows(a, k0, k1, step, rows);
        leftRangeRows(a, k0, k1, l, n, step, rows, coefficient, nextSums, ahead, threads.kernels);
      }
      if (step.feedNext) nextSums[i] = rows.columnSum;
    } else {
      bool valuesMade = false;
      if (step.update) {
        if (!sumsReady) {
          // Column i before the step becomes the multipliers, the weights of these sums.
          for (int j = l; j <= n; j++) sums[j] = 0.0f;
          leftWave(a, m, i, l, n, step, rows, true, true, l, sums, coefficient, ahead, threads);
          valuesMade = true;
        }
        // a[i][i] before the step, taken into the multipliers if the step has begun.
        const float pivot = valuesMade ? rows.multiplier[i] : ai[i];
        for (int j = l; j <= n; j++) coefficient[j] = (sums[j] / pivot) * step.g;
      }
      if (step.feedNext)
        for (int j = i; j <= n; j++) nextSums[j] = 0.0f;
      rows.columnSum = 0.0f;
      leftWave(a, m, i, l, n, step, rows, !valuesMade, false, i, nextSums, coefficient, ahead,
               threads);
      if (step.feedNext) nextSums[i] = rows.columnSum;
    }
    std::swap(sums, nextSums);
    sumsReady = step.feedNext;
  }
}

// Split test of the diagonalisation at k: the largest l <= k whose e[l] is negligible (no
// cancellation needed, *cancel false) or whose w[l - 1] is (*cancel true). e[1] is always 0,
// so the scan stops at l = 1 at the latest and w[0] is never read.
int splitAt(const float* w, const float* e, int k, bool* cancel) {
  for (int l = k; l >= 1; l--) {
    if (negligible(e[l])) {
      *cancel = false;
      return l;
    }
    if (negligible(w[l - 1])) {
      *cancel = true;
      return l;
    }
  }
  *cancel = false;  // not reached: e[1] is 0
  return 1;
}

// w[l - 1] is negligible: rotate e[l..k] away so that the matrix splits at l.
void cancelAt(float* w, float* e, int l, int k, RotationLog& uLog) {
  float c = 0.0f, s = 1.0f;
  uLog.open(kFan, l - 1);
  for (int i = l; i <= k; i++) {
    const float f = s * e[i];
    e[i] = c * e[i];
    if (negligible(f)) break;
    const float g = w[i];
    float h = pythag(f, g);
    w[i] = h;
    h = 1.0f / h;
    c = g * h;
    s = -f * h;
    uLog.add(c, s);
  }
}

// One implicitly shifted QR sweep from l to k, its shift from the bottom 2 x 2 minor.
void qrSweep(float* w, float* e, int l, int k, RotationLog& uLog, RotationLog& vLog) {
  float z = w[k];
  float x = w[l];
  const int q = k - 1;
  float y = w[q];
  float g = e[q];
  float h = e[k];
  float f = ((y - z) * (y + z) + (g - h) * (g + h)) / ((h + h) * y);
  g = pythag(f, 1.0f);
  f = ((x - z) * (x + z) + h * ((y / (f + withSignOf(g, f))) - h)) / x;

  float c = 1.0f, s = 1.0f;
  vLog.open(kChain, l);
  uLog.open(kChain, l);
  for (int j = l; j <= q; j++) {
    const int i = j + 1;
    g = e[i];
    y = w[i];
    h = s * g;
    g = c * g;
    z = pythag(f, h);
    e[j] = z;
    c = f / z;
    s = h / z;
    f = x * c + g * s;
    g = g * c - x * s;
    h = y * s;
    y = y * c;
    vLog.add(c, s);
    z = pythag(f, h);
    w[j] = z;
    if (z != 0.0f) {
      z = 1.0f / z;
      c = f * z;
      s = h * z;
    }
    f = c * g + s * y;
    x = c * y - s * g;
    uLog.add(c, s);
  }
  e[l] = 0.0f;
  e[k] = f;
  w[k] = x;
}

// Tiles for applying rotation logs, one per task: each holds all columns 0..n of kMostTileRows
// rows, from a 64-byte boundary.
class Tiles {
 public:
  Tiles(int n, int count)
      : stride_(((static_cast<long>(std::max(n, 1)) + 1) * kMostTileRows + 15) / 16 * 16),
        store_(0, stride_ * count + 15) {
    base_ = store_.get();
    base_ += (64 - reinterpret_cast<std::uintptr_t>(base_) % 64) % 64 / sizeof(float);
  }
  float* tile(int t) const { return base_ + stride_ * t; }

 private:
  long stride_;
  FloatArray store_;
  float* base_;
};

// The log applied to all rows of the m x n matrix mat, each thread taking the rows of its own
// block (where the left-hand accumulation left them), a tile at a time.
void applyLogToRows(const RotationLog& log, float** mat, int rows, const Tiles& tiles,
                    Threads& threads) {
  if (log.runs() == 0 || rows < 1) return;
  RowBlocks& blocks = *threads.blocks;
  threads.team.runOnEach([&](int b) {
    const int k0 = blocks.first(b), k1 = std::min(rows, blocks.last(b));
    if (k0 <= k1) threads.kernels.applyLog(log, mat, k0, k1, tiles.tile(b));
  });
}

// Diagonalisation of the bidiagonal form, one singular value at a time from the bottom. The
// rotations of U and V are logged and applied when a log is full and at the end, U's split
// across the team by rows.
void diagonalise(float** a, int m, int n, float* w, float** v, float* e, Threads& threads) {
  RotationLog uLog(n), vLog(n);
  const Tiles tiles(n, threads.team.size());
  for (int k = n; k >= 1; k--) {
    for (int its = 1; its <= kMaxIterations; its++) {
      if (uLog.full()) {
        applyLogToRows(uLog, a, m, tiles, threads);
        uLog.clear();
      }
      if (vLog.full()) {
        threads.kernels.applyLog(vLog, v, 1, n, tiles.tile(0));
        vLog.clear();
      }
      bool cancel = false;
      const int l = splitAt(w, e, k, &cancel);
      if (cancel) cancelAt(w, e, l, k, uLog);
      if (l == k) {
        // Converged: make the singular value non-negative.
        if (w[k] < 0.0f) {
          w[k] = -w[k];
          vLog.open(kNegation, k);
        }
        break;
      }
      if (its == kMaxIterations) NoConvergenceInSVD = true;
      qrSweep(w, e, l, k, uLog, vLog);
    }
  }
  applyLogToRows(uLog, a, m, tiles, threads);
  threads.kernels.applyLog(vLog, v, 1, n, tiles.tile(0));
}

void decompose(float** a, int m, int n, float* w, float** v, float* e) {
  // The team follows the work of one step, not of the whole decomposition: each of the about
  // 4n steps hands its passes over the m x n matrix to the team and waits for them, so a thread
  // pays for itself only when its share of one step outweighs that hand-over. Each thread keeps
  // its rows in its own cache from step to step, which makes a share of about 2^17 elements
  // worth the hand-over: with the default minimum work per thread, 5,000 x 200 takes up to 7
  // threads and 50,000 x 200 up to 76, while 20,000 x 11 stays on one.
  WorkerTeam team(threadsFor(2.0 * static_cast<double>(m) * n));
  RowBlocks blocks(m, team.size());
#if MZ_X86_VECTOR_UNITS
  Threads threads{team,
                  !wideVectorUnits()    ? kPortableKernels
                  : widestVectorUnits() ? kWidestKernels
                                        : kWideKernels,
                  &blocks};
#else
  Threads threads{team, kPortableKernels, &blocks};
#endif
  Scratch work(m, n);
  bidiagonalise(a, m, n, w, e, work, threads);
  accumulateRight(a, n, v, e, work, threads.kernels);
  accumulateLeft(a, m, n, w, work, threads);
  diagonalise(a, m, n, w, v, e, threads);
}

}  // namespace

float pythag(float a, float b) {
  const float absa = std::fabs(a);
  const float absb = std::fabs(b);
  if (absa > absb) {
    const float ratio = absb / absa;
    const float square = ratio * ratio;
    return absa * static_cast<float>(std::sqrt(1.0 + static_cast<double>(square)));
  }
  if (absb == 0.0f) return 0.0f;
  const float ratio = absa / absb;
  const float square = ratio * ratio;
  return absb * static_cast<float>(std::sqrt(1.0 + static_cast<double>(square)));
}

void svdcmp(float** a, int m, int n, float* w, float** v) {
  NoConvergenceInSVD = false;
  float* e = vector(1, n);
  decompose(a, m, n, w, v, e);
  free_vector(e, 1, n);
}
