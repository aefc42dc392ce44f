// The cross product and the symmetric eigen-decomposition of the covariance route of the PCA.
//
// Cross product: the output is cut into square tiles of kTile columns by kTile, one task per
// tile on or above the diagonal. A task walks the rows in the fixed chunks of the header,
// converts the chunk's slice of its two column blocks to double once, and runs 4 x 8 blocks of
// running sums in the lanes of vectors over the chunk's rows. Every element thus sees the same
// sequence of additions whichever thread runs its tile and whichever build runs the lanes
// (without fused multiply-add, a lane rounds like the scalar operation).
//
// Eigen-decomposition: Householder reduction of the full symmetric matrix (each step a
// matrix-vector product by rows and a symmetric rank-2 update by rows, so the matrix stays
// symmetric bit for bit), the reflectors accumulated into Q from the last back, then QL
// iterations with the shift of the trailing 2 x 2 block on the tridiagonal. The rotations of one
// QL iteration depend only on the tridiagonal, so they are logged and applied to the rows of Q
// afterwards, rows split across the team, each row seeing the chain in its order.
#include "symmetric_eigen.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

#include "fuzzy_clustering/arrays.h"
#include "thread_pool.h"
#include "vector_units.h"

namespace {

// ---- Cross product ------------------------------------------------------------------------------

constexpr int kTile = 64;
typedef double Lanes4 __attribute__((vector_size(32)));

#define EIGEN_INLINE inline __attribute__((always_inline))

// One chunk of rows of one tile: packed[i] and packed[j] hold the chunk's rows of the two column
// blocks, kTile doubles a row, zero past the last column. total (kTile x kTile, row by row)
// receives each 4 x 8 block's sums of this chunk, added once.
EIGEN_INLINE void tileChunk(const double* pi, const double* pj, int rows, double* total) {
  for (int a = 0; a < kTile; a += 4)
    for (int b = 0; b < kTile; b += 8) {
      Lanes4 s00 = {}, s01 = {}, s10 = {}, s11 = {}, s20 = {}, s21 = {}, s30 = {}, s31 = {};
      const double* ri = pi + a;
      const double* rj = pj + b;
      for (int r = 0; r < rows; r++, ri += kTile, rj += kTile) {
        Lanes4 y0, y1;
        __builtin_memcpy(&y0, rj, sizeof y0);
        __builtin_memcpy(&y1, rj + 4, sizeof y1);
        s00 += ri[0] * y0;
        s01 += ri[0] * y1;
        s10 += ri[1] * y0;
        s11 += ri[1] * y1;
        s20 += ri[2] * y0;
        s21 += ri[2] * y1;
        s30 += ri[3] * y0;
        s31 += ri[3] * y1;
      }
      const Lanes4* sums[4][2] = {{&s00, &s01}, {&s10, &s11}, {&s20, &s21}, {&s30, &s31}};
      for (int q = 0; q < 4; q++) {
        double* out = total + static_cast<std::size_t>(a + q) * kTile + b;
        for (int t = 0; t < 4; t++) {
          out[t] += (*sums[q][0])[t];
          out[t + 4] += (*sums[q][1])[t];
        }
      }
    }
}

typedef void (*TileChunkKernel)(const double*, const double*, int, double*);

#if MZ_X86_VECTOR_UNITS
__attribute__((target("avx2"))) void tileChunkWide(const double* pi, const double* pj, int rows,
                                                   double* total) {
  tileChunk(pi, pj, rows, total);
}
#endif
void tileChunkPortable(const double* pi, const double* pj, int rows, double* total) {
  tileChunk(pi, pj, rows, total);
}

TileChunkKernel tileChunkKernel() {
#if MZ_X86_VECTOR_UNITS
  if (wideVectorUnits()) return tileChunkWide;
#endif
  return tileChunkPortable;
}

// A double vector v[lo..hi] from the library's allocator, released on scope exit.
class Doubles {
 public:
  Doubles(long lo, long hi) : lo_(lo), hi_(hi), data_(dvector(lo, hi)) {}
  ~Doubles() { free_dvector(data_, lo_, hi_); }
  Doubles(const Doubles&) = delete;
  Doubles& operator=(const Doubles&) = delete;
  double* get() const { return data_; }
  double& operator[](long i) const { return data_[i]; }

 private:
  long lo_, hi_;
  double* data_;
};

// Columns first..first + kTile - 1 of rows r0..r1 of x into packed (kTile doubles a row), zero
// past column n.
void pack(float** x, int r0, int r1, int first, int n, double* packed) {
  const int width = std::min(kTile, n - first + 1);
  for (int r = r0; r <= r1; r++) {
    const float* row = x[r] + first;
    double* out = packed + static_cast<std::size_t>(r - r0) * kTile;
    for (int c = 0; c < width; c++) out[c] = row[c];
    for (int c = width; c < kTile; c++) out[c] = 0.0;
  }
}

// ---- Eigen-decomposition ------------------------------------------------------------------------

constexpr int kMostQLIterations = 60;

// Work below this many element operations stays on the calling thread: a hand-over costs more.
constexpr double kSplitWork = 32768.0;

// sqrt(a^2 + b^2) without destructive overflow or underflow; only IEEE operations, so the same
// bits on every C library.
double hypotenuse(double a, double b) {
  const double absa = std::fabs(a), absb = std::fabs(b);
  if (absa > absb) {
    const double ratio = absb / absa;
    return absa * std::sqrt(1.0 + ratio * ratio);
  }
  if (absb == 0.0) return 0.0;
  const double ratio = absa / absb;
  return absb * std::sqrt(1.0 + ratio * ratio);
}

// fn(r0, r1) over ranges of lo..hi, split across the team when the work is large enough.
template <class F>
void splitRange(WorkerTeam& team, int lo, int hi, double work, F&& fn) {
  const int count = hi - lo + 1;
  if (count <= 0) return;
  if (team.size() == 1 || work < kSplitWork) {
    fn(lo, hi);
    return;
  }
  const int ranges = std::min(count, 4 * team.size());
  team.run(ranges, [&](int q) {
    const int r0 = lo + static_cast<int>(static_cast<long>(count) * q / ranges);
    const int r1 = lo + static_cast<int>(static_cast<long>(count) * (q + 1) / ranges) - 1;
    if (r1 >= r0) fn(r0, r1);
  });
}

// The reflector of step k from row k, columns k + 1..n (which becomes its vector u):
// beta[k], off[k] and d[k]; false when the row is already tridiagonal there.
bool makeReflector(double** a, int n, int k, double* d, double* off, double* beta) {
  double* u = a[k];
  const int l = k + 1;
  double tail = 0.0;
  for (int j = l + 1; j <= n; j++) tail += u[j] * u[j];
  d[k] = u[k];
  beta[k] = 0.0;
  if (tail == 0.0) {
    off[k] = u[l];
    return false;
  }
  const double x1 = u[l];
  const double alpha = -std::copysign(std::sqrt(x1 * x1 + tail), x1);
  u[l] = x1 - alpha;
  beta[k] = -1.0 / (alpha * u[l]);
  off[k] = alpha;
  return true;
}

// Row i, columns from..n, of the rank-2 update of step k: a[i][j] -= u[i] q[j] + q[i] u[j].
inline void updateRow(double* row, int from, int n, const double* u, const double* q, int i) {
  const double ui = u[i], qi = q[i];
  for (int j = from; j <= n; j++) row[j] -= ui * q[j] + qi * u[j];
}

// p[i] = b * (row i, columns l..n, dot u), for rows i0..i1, four rows' sums side by side.
void rowProducts(double** a, int i0, int i1, int l, int n, const double* u, double b, double* p) {
  int i = i0;
  for (; i + 3 <= i1; i += 4) {
    const double *r0 = a[i], *r1 = a[i + 1], *r2 = a[i + 2], *r3 = a[i + 3];
    double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
    for (int j = l; j <= n; j++) {
      s0 += r0[j] * u[j];
      s1 += r1[j] * u[j];
      s2 += r2[j] * u[j];
      s3 += r3[j] * u[j];
    }
    p[i] = b * s0;
    p[i + 1] = b * s1;
    p[i + 2] = b * s2;
    p[i + 3] = b * s3;
  }
  for (; i <= i1; i++) {
    const double* row = a[i];
    double s = 0.0;
    for (int j = l; j <= n; j++) s += row[j] * u[j];
    p[i] = b * s;
  }
}

// Householder reduction of a (full, symmetric) to tridiagonal form: d[1..n] the diagonal,
// off[1..n-1] the off-diagonal (off[k] between k and k + 1). Reflector k, I - beta[k] u u^T
// with u over k + 1..n, stays in row k, columns k + 1..n, of a. Step k is p = beta A u over its
// block (rows and columns k + 1..n), q = p - (beta u^T p / 2) u, then A -= u q^T + q u^T. One
// pass over the rows per step: row k + 1 takes step k's update first, on the calling thread,
// so that reflector k + 1 is known, and every other row then takes step k's update and at once
// its product with reflector k + 1.
void tridiagonalise(double** a, int n, double* d, double* off, double* beta, WorkerTeam& team) {
  Doubles p(1, n), q(1, n);
  bool pending = false;  // step k - 1's update (u of k - 1, q) awaits rows k + 1..n
  for (int k = 1; k <= n - 2; k++) {
    const int l = k + 1;
    const double* previous = pending ? a[k - 1] : nullptr;
    if (pending) updateRow(a[k], k, n, previous, q.get(), k);
    const bool reflect = makeReflector(a, n, k, d, off, beta);
    const double* u = a[k];
    const int size = n - k;
    if (pending || reflect)
      splitRange(team, l, n, 2.0 * size * size, [&](int r0, int r1) {
        if (pending)
          for (int i = r0; i <= r1; i++) updateRow(a[i], k, n, previous, q.get(), i);
        if (reflect) rowProducts(a, r0, r1, l, n, u, beta[k], p.get());
      });
    pending = reflect;
    if (!reflect) continue;
    double up = 0.0;
    for (int i = l; i <= n; i++) up += u[i] * p[i];
    const double half = 0.5 * beta[k] * up;
    for (int i = l; i <= n; i++) q[i] = p[i] - half * u[i];
  }
  // The last step's update reaches rows n - 1 and n.
  if (pending && n >= 3)
    for (int i = n - 1; i <= n; i++) updateRow(a[i], n - 1, n, a[n - 2], q.get(), i);
  if (n >= 2) {
    d[n - 1] = a[n - 1][n - 1];
    off[n - 1] = a[n - 1][n];
    beta[n - 1] = 0.0;
  }
  d[n] = a[n][n];
  beta[n] = 0.0;
}

// Q = H_1 H_2 ... H_{n-2} into z, row by row: row r is e_r^T times the reflectors in order,
// so that each row is made on its own, with no hand-over between threads.
void accumulateReflectors(double** a, int n, const double* beta, double** z, WorkerTeam& team) {
  splitRange(team, 1, n, static_cast<double>(n) * n * n, [&](int r0, int r1) {
    for (int r = r0; r <= r1; r++) {
      double* x = z[r];
      for (int j = 1; j <= n; j++) x[j] = r == j ? 1.0 : 0.0;
      for (int k = 1; k <= n - 2; k++) {
        if (beta[k] == 0.0) continue;
        const double* u = a[k];
        double s = 0.0;
        for (int j = k + 1; j <= n; j++) s += x[j] * u[j];
        if (s == 0.0) continue;
        const double f = beta[k] * s;
        for (int j = k + 1; j <= n; j++) x[j] -= f * u[j];
      }
    }
  });
}

// One chain of rotations, for columns (i, i + 1) with i from `top` - 1 down to top - count,
// applied to rows r0..r1 of z: each row in order, four rows side by side.
void applyChain(double** z, int r0, int r1, int top, int count, const double* c, const double* s) {
  int r = r0;
  for (; r + 3 <= r1; r += 4) {
    double* z0 = z[r];
    double* z1 = z[r + 1];
    double* z2 = z[r + 2];
    double* z3 = z[r + 3];
    double x0 = z0[top], x1 = z1[top], x2 = z2[top], x3 = z3[top];
    for (int t = 0; t < count; t++) {
      const int i = top - 1 - t;
      const double ct = c[t], st = s[t];
      const double y0 = z0[i], y1 = z1[i], y2 = z2[i], y3 = z3[i];
      z0[i + 1] = st * y0 + ct * x0;
      z1[i + 1] = st * y1 + ct * x1;
      z2[i + 1] = st * y2 + ct * x2;
      z3[i + 1] = st * y3 + ct * x3;
      x0 = ct * y0 - st * x0;
      x1 = ct * y1 - st * x1;
      x2 = ct * y2 - st * x2;
      x3 = ct * y3 - st * x3;
    }
    const int last = top - count;
    z0[last] = x0;
    z1[last] = x1;
    z2[last] = x2;
    z3[last] = x3;
  }
  for (; r <= r1; r++) {
    double* row = z[r];
    double x = row[top];
    for (int t = 0; t < count; t++) {
      const int i = top - 1 - t;
      const double y = row[i];
      row[i + 1] = s[t] * y + c[t] * x;
      x = c[t] * y - s[t] * x;
    }
    row[top - count] = x;
  }
}

// The rotations of the QL iterations in the order they were made: chain q rotates columns
// (i, i + 1) for i from top[q] - 1 down by count[q], its cosines and sines from first[q].
struct RotationLog {
  std::vector<int> top, count;
  std::vector<long> first;
  std::vector<double> c, s;
  long rotations() const { return static_cast<long>(c.size()); }
  void clear() {
    top.clear();
    count.clear();
    first.clear();
    c.clear();
    s.clear();
  }
};

// Rotations logged before they are applied to the rows of z: enough for a whole
// decomposition of a few hundred columns, and a bound on the log's memory beyond that.
constexpr long kLoggedRotations = 1L << 20;

// The log applied to every row of z, rows split across the team: each row sees every chain in
// its order, and the rows are independent.
void applyLog(const RotationLog& log, double** z, int n, WorkerTeam& team) {
  if (log.top.empty()) return;
  splitRange(team, 1, n, 6.0 * n * static_cast<double>(log.rotations()), [&](int r0, int r1) {
    for (int r = r0; r <= r1; r += 4) {
      const int last = std::min(r1, r + 3);
      for (std::size_t q = 0; q < log.top.size(); q++)
        applyChain(z, r, last, log.top[q], log.count[q], log.c.data() + log.first[q],
                   log.s.data() + log.first[q]);
    }
  });
}

// QL iterations on the tridiagonal (d, e with e[i] between i and i + 1, e[n] = 0), the
// rotations logged and applied to the rows of z. False when an eigenvalue ran out of
// iterations.
bool diagonaliseTridiagonal(double* d, double* e, int n, double** z, WorkerTeam& team) {
  RotationLog log;
  bool converged = true;
  for (int l = 1; l <= n; l++) {
    int iterations = 0;
    for (;;) {
      int m = l;
      for (; m < n; m++) {
        const double dd = std::fabs(d[m]) + std::fabs(d[m + 1]);
        if (std::fabs(e[m]) + dd == dd) break;
      }
      if (m == l) break;
      if (iterations++ == kMostQLIterations) {
        converged = false;
        break;
      }
      if (log.rotations() >= kLoggedRotations) {
        applyLog(log, z, n, team);
        log.clear();
      }
      double g = (d[l + 1] - d[l]) / (2.0 * e[l]);
      double r = hypotenuse(g, 1.0);
      g = d[m] - d[l] + e[l] / (g + std::copysign(r, g));
      double s = 1.0, c = 1.0, p = 0.0;
      const long first = log.rotations();
      bool split = false;
      for (int i = m - 1; i >= l; i--) {
        const double f = s * e[i];
        const double b = c * e[i];
        r = hypotenuse(f, g);
        e[i + 1] = r;
        if (r == 0.0) {
          d[i + 1] -= p;
          e[m] = 0.0;
          split = true;
          break;
        }
        s = f / r;
        c = g / r;
        g = d[i + 1] - p;
        r = (d[i] - g) * s + 2.0 * c * b;
        p = s * r;
        d[i + 1] = g + p;
        g = c * r - b;
        log.c.push_back(c);
        log.s.push_back(s);
      }
      if (log.rotations() > first) {
        log.top.push_back(m);
        log.count.push_back(static_cast<int>(log.rotations() - first));
        log.first.push_back(first);
      }
      if (split) continue;
      d[l] -= p;
      e[l] = g;
      e[m] = 0.0;
    }
  }
  applyLog(log, z, n, team);
  return converged;
}

}  // namespace

void crossProduct(float** x, int m, int n, double** c) {
  if (n < 1) return;
  const int blocks = (n + kTile - 1) / kTile;
  const int tiles = blocks * (blocks + 1) / 2;
  const TileChunkKernel kernel = tileChunkKernel();
  WorkerTeam team(threadsFor(static_cast<double>(m) * n * n / 2.0));
  team.run(tiles, [&](int task) {
    // Task -> tile (bi, bj), bi <= bj, row by row of the upper triangle of tiles.
    int bi = 0, rest = task;
    while (rest >= blocks - bi) {
      rest -= blocks - bi;
      bi++;
    }
    const int bj = bi + rest;
    const int fi = 1 + bi * kTile, fj = 1 + bj * kTile;
    const long chunkFloats = static_cast<long>(kCrossProductChunk) * kTile;
    Doubles pi(0, chunkFloats - 1), pj(0, chunkFloats - 1), total(0, kTile * kTile - 1);
    std::fill(total.get(), total.get() + kTile * kTile, 0.0);
    for (int r0 = 1; r0 <= m; r0 += kCrossProductChunk) {
      const int r1 = std::min(m, r0 + kCrossProductChunk - 1);
      pack(x, r0, r1, fi, n, pi.get());
      if (bj != bi) pack(x, r0, r1, fj, n, pj.get());
      kernel(pi.get(), bj != bi ? pj.get() : pi.get(), r1 - r0 + 1, total.get());
    }
    const int hi = std::min(kTile, n - fi + 1), hj = std::min(kTile, n - fj + 1);
    for (int a = 0; a < hi; a++)
      for (int b = 0; b < hj; b++) c[fi + a][fj + b] = total[static_cast<long>(a) * kTile + b];
  });
  for (int i = 1; i <= n; i++)
    for (int j = i + 1; j <= n; j++) c[j][i] = c[i][j];
}

bool symmetricEigen(double** a, int n, double* d) {
  if (n < 1) return true;
  WorkerTeam team(threadsFor(8.0 * n * n * n));
  Doubles off(1, n), beta(1, n);
  double** z = dmatrix(1, n, 1, n);
  tridiagonalise(a, n, d, off.get(), beta.get(), team);
  accumulateReflectors(a, n, beta.get(), z, team);
  off[n] = 0.0;
  const bool converged = diagonaliseTridiagonal(d, off.get(), n, z, team);
  for (int i = 1; i <= n; i++) std::copy(z[i] + 1, z[i] + n + 1, a[i] + 1);
  free_dmatrix(z, 1, n, 1, n);
  return converged;
}
