// Singular value decomposition and the hypotenuse.
#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <iterator>
#include <vector>

#include "fuzzy_clustering/arrays.h"
#include "fuzzy_clustering/svd.h"
#include "support/lcg.h"
#include "support/thread_setting.h"
#include "svd_oracle.h"

namespace {

// The arrays of one decomposition, released on scope exit.
struct Decomposition {
  int m, n;
  float** a;  // the input, then U
  float* w;
  float** v;
  Decomposition(int rows, int cols) : m(rows), n(cols) {
    a = matrix(1, m, 1, n);
    w = vector(1, n);
    v = matrix(1, n, 1, n);
  }
  ~Decomposition() {
    free_matrix(v, 1, n, 1, n);
    free_vector(w, 1, n);
    free_matrix(a, 1, m, 1, n);
  }
  Decomposition(const Decomposition&) = delete;
  Decomposition& operator=(const Decomposition&) = delete;

  void fill(const std::function<float(int, int)>& entry) {
    for (int i = 1; i <= m; i++)
      for (int j = 1; j <= n; j++) a[i][j] = entry(i, j);
  }
  void fillRandom(std::uint64_t seed) {
    Lcg lcg(seed);
    fill([&](int, int) { return lcg.next(); });
  }
  void run() { svdcmp(a, m, n, w, v); }
};

bool sameBits(const float* x, const float* y, int count) {
  return std::memcmp(x, y, sizeof(float) * static_cast<std::size_t>(count)) == 0;
}

// The same bits, except that any NaN matches any NaN. Which NaN an operation on two NaNs
// returns follows its operand order, which the compiler may swap in a product or a sum; the
// sign and payload of a NaN carry no result.
bool sameBitsOrBothNaN(const float* x, const float* y, int count) {
  for (int k = 0; k < count; k++)
    if (!(std::isnan(x[k]) && std::isnan(y[k])) && std::memcmp(x + k, y + k, sizeof(float)) != 0)
      return false;
  return true;
}

struct ShapeCase {
  const char* name;
  int m, n;
  std::uint64_t seed;
  // Columns 4 and 5 repeat columns 1 and 2: rank 3.
  bool repeatColumns;
  // Singular values in descending order, zeros appended for m < n.
  std::vector<float> reference;
};

// Reference values: NumPy 1.24 numpy.linalg.svd (float64, compute_uv=False) on the same
// generated matrices.
const ShapeCase kShapes[] = {
    {"tall", 8, 5, 1, false, {0.99508101f, 0.80526578f, 0.77328715f, 0.57116718f, 0.24192898f}},
    {"square",
     6,
     6,
     2,
     false,
     {1.2036663f, 1.1469451f, 0.76808069f, 0.50929019f, 0.21329966f, 0.093205381f}},
    {"wide", 4, 7, 3, false, {0.93494156f, 0.76321753f, 0.47736535f, 0.19306252f, 0, 0, 0}},
    {"one row", 1, 5, 4, false, {0.61846552f, 0, 0, 0, 0}},
    {"one column", 5, 1, 5, false, {0.6030531f}},
    {"larger", 30, 20, 6, false, {2.5165892f,  2.4639574f, 2.2816981f,  2.1209843f,  2.0272363f,
                                  1.8644276f,  1.7252185f, 1.6573507f,  1.5592299f,  1.4418942f,
                                  1.3063222f,  1.2756353f, 1.1799405f,  1.1442237f,  0.94507231f,
                                  0.87804899f, 0.761451f,  0.68816244f, 0.61591203f, 0.45887151f}},
    {"rank deficient", 7, 5, 7, true, {1.4272592f, 1.0543398f, 0.43015934f, 0, 0}},
};

void fillShape(Decomposition& d, const ShapeCase& c) {
  d.fillRandom(c.seed);
  if (c.repeatColumns) {
    for (int i = 1; i <= d.m; i++) {
      d.a[i][4] = d.a[i][1];
      d.a[i][5] = d.a[i][2];
    }
  }
}

}  // namespace

// ---- pythag ---------------------------------------------------------------------------------

struct HypotenuseCase {
  float a, b, want;
  const char* source;
};

TEST(Svd, PythagAvoidsOverflowAndUnderflow) {
  const HypotenuseCase cases[] = {
      {3, 4, 5, "3-4-5 triangle"},
      {-3, -4, 5, "3-4-5 triangle"},
      {4, 3, 5, "3-4-5 triangle"},
      {0, 0, 0, "closed form"},
      {0, -2, 2, "closed form"},
      {-7, 0, 7, "closed form"},
      // The squares alone would overflow or underflow float.
      {3e30f, 4e30f, 5e30f, "3-4-5 triangle"},
      {3e-30f, -4e-30f, 5e-30f, "3-4-5 triangle"},
      {1e30f, 1e30f, 1.41421356e30f, "sqrt(2) 1e30, closed form"},
  };
  for (const HypotenuseCase& c : cases)
    EXPECT_FLOAT_EQ(pythag(c.a, c.b), c.want) << c.a << ", " << c.b << ": " << c.source;
}

// ---- small matrices with known decompositions -----------------------------------------------

TEST(Svd, OneByOneHoldingTwo) {
  Decomposition d(1, 1);
  d.a[1][1] = 2.0f;
  d.run();
  EXPECT_EQ(d.a[1][1], -1.0f);
  EXPECT_EQ(d.w[1], 2.0f);
  EXPECT_EQ(d.v[1][1], -1.0f);
  EXPECT_FALSE(NoConvergenceInSVD);
}

TEST(Svd, ZeroMatrixGivesIdentityFactors) {
  const int shapes[][2] = {{1, 1}, {3, 3}, {4, 2}, {2, 4}};
  for (const auto& shape : shapes) {
    Decomposition d(shape[0], shape[1]);
    d.fill([](int, int) { return 0.0f; });
    d.run();
    EXPECT_FALSE(NoConvergenceInSVD);
    for (int j = 1; j <= d.n; j++) {
      EXPECT_EQ(d.w[j], 0.0f);
      for (int i = 1; i <= d.n; i++) EXPECT_EQ(d.v[i][j], i == j ? 1.0f : 0.0f);
      for (int i = 1; i <= d.m; i++)
        EXPECT_EQ(d.a[i][j], i == j ? 1.0f : 0.0f) << shape[0] << " x " << shape[1];
    }
  }
}

TEST(Svd, DiagonalValuesComeBackUnsorted) {
  Decomposition d(2, 2);
  d.fill([](int i, int j) { return i == j ? (i == 1 ? 1.0f : 3.0f) : 0.0f; });
  d.run();
  EXPECT_FLOAT_EQ(d.w[1], 1.0f);
  EXPECT_FLOAT_EQ(d.w[2], 3.0f);
}

TEST(Svd, ShearHasGoldenRatioSingularValues) {
  // [[1, 1], [0, 1]]: singular values (sqrt(5) +- 1) / 2, closed form.
  Decomposition d(2, 2);
  d.fill([](int i, int j) { return i <= j ? 1.0f : 0.0f; });
  d.run();
  std::vector<float> w = {d.w[1], d.w[2]};
  std::sort(w.begin(), w.end());
  EXPECT_NEAR(w[0], 0.61803399f, 4 * FLT_EPSILON);
  EXPECT_NEAR(w[1], 1.61803399f, 4 * FLT_EPSILON);
}

// The threshold is absolute: a superdiagonal of 9e-7 counts as zero, so a matrix whose entries
// are all about 1e-6 keeps the diagonal of its bidiagonal form, (1e-6, 1e-6) by a trace of the
// Householder steps, instead of its true singular values (about 1.56e-6 and 0.64e-6).
TEST(Svd, NegligibilityIsAbsolute) {
  Decomposition d(2, 2);
  d.a[1][1] = 1e-6f;
  d.a[1][2] = 9e-7f;
  d.a[2][1] = 0.0f;
  d.a[2][2] = 1e-6f;
  d.run();
  EXPECT_EQ(d.w[1], 1e-6f);
  EXPECT_EQ(d.w[2], 1e-6f);
  EXPECT_FALSE(NoConvergenceInSVD);
}

// ---- random matrices of several shapes ------------------------------------------------------

TEST(Svd, ReproducesRandomMatricesOfSeveralShapes) {
  for (const ShapeCase& c : kShapes) {
    SCOPED_TRACE(c.name);
    Decomposition d(c.m, c.n);
    fillShape(d, c);
    std::vector<std::vector<float>> original(c.m + 1, std::vector<float>(c.n + 1));
    for (int i = 1; i <= c.m; i++)
      for (int j = 1; j <= c.n; j++) original[i][j] = d.a[i][j];
    d.run();
    EXPECT_FALSE(NoConvergenceInSVD);

    const float largest = c.reference.front();
    const double tolerance = 4.0 * FLT_EPSILON * std::max(c.m, c.n) * largest;

    // Singular values: non-negative, and sorted they match the reference.
    std::vector<float> w(d.w + 1, d.w + 1 + c.n);
    for (float value : w) EXPECT_GE(value, 0.0f);
    std::sort(w.rbegin(), w.rend());
    for (int k = 0; k < c.n; k++) EXPECT_NEAR(w[k], c.reference[k], tolerance) << "value " << k;

    // U diag(w) V^T gives the matrix back.
    for (int i = 1; i <= c.m; i++)
      for (int j = 1; j <= c.n; j++) {
        double sum = 0;
        for (int k = 1; k <= c.n; k++) sum += static_cast<double>(d.a[i][k]) * d.w[k] * d.v[j][k];
        EXPECT_NEAR(sum, original[i][j], tolerance) << i << ", " << j;
      }

    // V is orthogonal; the columns of U that belong to non-zero singular values are
    // orthonormal.
    for (int p = 1; p <= c.n; p++)
      for (int q = 1; q <= c.n; q++) {
        double vv = 0;
        for (int k = 1; k <= c.n; k++) vv += static_cast<double>(d.v[k][p]) * d.v[k][q];
        EXPECT_NEAR(vv, p == q ? 1.0 : 0.0, 4.0 * FLT_EPSILON * c.n) << "V " << p << ", " << q;
        if (d.w[p] < 1e-3f * largest || d.w[q] < 1e-3f * largest) continue;
        double uu = 0;
        for (int k = 1; k <= c.m; k++) uu += static_cast<double>(d.a[k][p]) * d.a[k][q];
        EXPECT_NEAR(uu, p == q ? 1.0 : 0.0, 4.0 * FLT_EPSILON * c.m) << "U " << p << ", " << q;
      }
  }
}

// ---- the plain transcription as oracle ------------------------------------------------------

// The thread counts of the oracle tests: those of the other routines and 15, more threads than
// a small machine has cores and more blocks of rows than the smallest shapes have rows, so that
// some blocks hold no row.
constexpr int kSvdThreadCounts[] = {1, 2, 3, 8, 15};
constexpr int kSvdThreadCountCount = static_cast<int>(std::size(kSvdThreadCounts));

TEST(Svd, EqualsThePlainTranscriptionBitForBit) {
  struct Shape {
    int m, n;
    float scale;
  };
  const Shape shapes[] = {{1, 1, 1},    {2, 3, 1},       {3, 2, 1},     {10, 10, 1},
                          {25, 7, 1},   {7, 25, 1},      {40, 40, 1},   {64, 16, 50},
                          {16, 64, 50}, {33, 33, 1e-3f}, {12, 9, 1e4f}, {9, 12, 1e20f}};
  for (int threads : kSvdThreadCounts) {
    const ThreadSetting setting(threads);
    std::uint64_t seed = 100;
    for (const Shape& s : shapes) {
      const int m = s.m, n = s.n;
      Decomposition fast(m, n), plain(m, n);
      Lcg lcg(seed++);
      fast.fill([&](int, int) { return lcg.next() * s.scale; });
      for (int i = 1; i <= m; i++)
        for (int j = 1; j <= n; j++) plain.a[i][j] = fast.a[i][j];
      // Repeat a column where there is room, so that rank-deficient inputs are covered too.
      if (n >= 3)
        for (int i = 1; i <= m; i++) plain.a[i][3] = fast.a[i][3] = fast.a[i][1];

      fast.run();
      const bool fastFlag = NoConvergenceInSVD;
      svdcmpOracle(plain.a, m, n, plain.w, plain.v);
      const bool plainFlag = NoConvergenceInSVD;

      SCOPED_TRACE(testing::Message()
                   << m << " x " << n << " scale " << s.scale << ", " << threads << " threads");
      EXPECT_EQ(fastFlag, plainFlag);
      // The shape scaled by 1e20 overflows into NaNs, whose sign clang's operand order sets
      // otherwise than GCC's.
      EXPECT_TRUE(sameBitsOrBothNaN(fast.w + 1, plain.w + 1, n)) << "w";
      EXPECT_TRUE(sameBitsOrBothNaN(&fast.a[1][1], &plain.a[1][1], m * n)) << "U";
      EXPECT_TRUE(sameBitsOrBothNaN(&fast.v[1][1], &plain.v[1][1], n * n)) << "V";
    }
  }
}

// The library's svdcmp walks the matrix in another order than the plain transcription (rows
// instead of columns, rows in groups, columns in vector-wide chunks, rotations deferred and
// applied to tiles of rows), so its bit-for-bit claim is checked on inputs that reach every
// edge of that order: widths around the vector and chunk sizes, heights around the group
// size, tall, square and wide shapes, and inputs whose steps are skipped or degenerate.
enum class Fill {
  kRandom,
  kRepeatedColumns,  // every column a copy of one of the first five: rank at most 5
  kExactZeros,       // about a third of the entries exactly 0 or -0
  kZeroColumn,       // the first, a middle and the last column all 0
  kZeroRow,          // the first, a middle and the last row all 0
  kOnes,             // every entry 1: rank 1, ties everywhere
  kDiagonal,         // a diagonal of distinct values, 0 elsewhere
  kNaNEntry,         // one NaN in the middle: no value above the first converges
  kInfiniteEntry,    // one infinity: the same
};

struct OracleCase {
  const char* name;
  int m, n;
  Fill fill;
  float scale;
};

void fillCase(Decomposition& d, const OracleCase& c, std::uint64_t seed) {
  Lcg lcg(seed);
  d.fill([&](int, int) { return lcg.next() * c.scale; });
  const int midRow = (d.m + 1) / 2, midColumn = (d.n + 1) / 2;
  for (int i = 1; i <= d.m; i++)
    for (int j = 1; j <= d.n; j++) {
      float& x = d.a[i][j];
      switch (c.fill) {
        case Fill::kRandom:
          break;
        case Fill::kRepeatedColumns:
          if (j > 5) x = d.a[i][1 + (j * 7) % 5];
          break;
        case Fill::kExactZeros:
          if ((i * 31 + j * 17) % 3 == 0) x = (i + j) % 2 ? 0.0f : -0.0f;
          break;
        case Fill::kZeroColumn:
          if (j == 1 || j == midColumn || j == d.n) x = 0.0f;
          break;
        case Fill::kZeroRow:
          if (i == 1 || i == midRow || i == d.m) x = 0.0f;
          break;
        case Fill::kOnes:
          x = c.scale;
          break;
        case Fill::kDiagonal:
          x = i == j ? c.scale * static_cast<float>(i % 7 + 1) : 0.0f;
          break;
        case Fill::kNaNEntry:
          if (i == midRow && j == midColumn) x = NAN;
          break;
        case Fill::kInfiniteEntry:
          if (i == midRow && j == midColumn) x = -INFINITY;
          break;
      }
    }
}

// Runs svdcmp on fast's matrix and the plain transcription on a copy of it, and compares
// everything the two leave behind, the flag included.
void expectSameAsOracle(Decomposition& fast) {
  const int m = fast.m, n = fast.n;
  Decomposition plain(m, n);
  for (int i = 1; i <= m; i++)
    for (int j = 1; j <= n; j++) plain.a[i][j] = fast.a[i][j];
  fast.run();
  const bool fastFlag = NoConvergenceInSVD;
  svdcmpOracle(plain.a, m, n, plain.w, plain.v);
  EXPECT_EQ(fastFlag, NoConvergenceInSVD);
  EXPECT_TRUE(sameBitsOrBothNaN(fast.w + 1, plain.w + 1, n)) << "w";
  for (int i = 1; i <= m; i++)
    ASSERT_TRUE(sameBitsOrBothNaN(fast.a[i] + 1, plain.a[i] + 1, n)) << "U, row " << i;
  for (int i = 1; i <= n; i++)
    ASSERT_TRUE(sameBitsOrBothNaN(fast.v[i] + 1, plain.v[i] + 1, n)) << "V, row " << i;
}

// Each shape at 1, 2, 3, 8 and 15 threads, every pass split however small it is.
TEST(Svd, EqualsThePlainTranscriptionOnManyShapes) {
  const OracleCase cases[] = {
      // Widths below, at and above the vector widths (4, 8) and the chunk (32); heights
      // below, at and above the row group (16).
      {"tiny", 1, 2, Fill::kRandom, 1},
      {"column", 9, 1, Fill::kRandom, 1},
      {"row", 1, 9, Fill::kRandom, 1},
      {"width 3", 40, 3, Fill::kRandom, 1},
      {"width 4", 15, 4, Fill::kRandom, 1},
      {"width 5", 16, 5, Fill::kRandom, 1},
      {"width 8", 17, 8, Fill::kRandom, 1},
      {"width 9", 33, 9, Fill::kRandom, 1},
      {"width 13", 48, 13, Fill::kRandom, 1},
      {"width 31", 31, 31, Fill::kRandom, 1},
      {"width 32", 32, 32, Fill::kRandom, 1},
      {"width 33", 47, 33, Fill::kRandom, 1},
      {"width 45", 49, 45, Fill::kRandom, 1},
      {"width 64", 64, 64, Fill::kRandom, 1},
      {"width 71", 100, 71, Fill::kRandom, 1},
      {"square 129", 129, 129, Fill::kRandom, 1},
      {"tall 11", 3001, 11, Fill::kRandom, 1},
      {"tall 50", 2500, 50, Fill::kRandom, 1},
      {"tall 200", 700, 200, Fill::kRandom, 1},
      // Large enough to be taken as streaming from memory, which asks for rows ahead.
      {"very tall", 100003, 22, Fill::kRandom, 1},
      {"wide", 5, 40, Fill::kRandom, 1},
      {"wide 17", 17, 100, Fill::kRandom, 1},
      {"wide 200", 60, 200, Fill::kRandom, 1},
      // Magnitudes near the absolute negligibility threshold, and far from it.
      {"small", 60, 20, Fill::kRandom, 1e-6f},
      {"tiny values", 30, 12, Fill::kRandom, 1e-30f},
      {"large", 60, 20, Fill::kRandom, 1e6f},
      {"huge", 20, 9, Fill::kRandom, 1e20f},
      // Degenerate steps.
      {"rank 5 tall", 300, 40, Fill::kRepeatedColumns, 1},
      {"rank 5 wide", 12, 40, Fill::kRepeatedColumns, 1},
      {"exact zeros", 200, 37, Fill::kExactZeros, 1},
      {"exact zeros wide", 20, 37, Fill::kExactZeros, 1},
      {"zero columns", 90, 41, Fill::kZeroColumn, 1},
      {"zero columns wide", 9, 41, Fill::kZeroColumn, 1},
      {"zero rows", 90, 41, Fill::kZeroRow, 1},
      {"ones", 70, 30, Fill::kOnes, 1},
      {"diagonal", 40, 40, Fill::kDiagonal, 1},
      {"diagonal wide", 25, 40, Fill::kDiagonal, 1},
      // Sweeps that never end: enough rotations to fill the deferred log several times.
      {"NaN", 70, 60, Fill::kNaNEntry, 1},
      {"infinity", 33, 20, Fill::kInfiniteEntry, 1},
      {"overflow", 64, 40, Fill::kRandom, 1e20f},
  };
  std::uint64_t seed = 1000;
  for (const OracleCase& c : cases) {
    for (int threads : kSvdThreadCounts) {
      const ThreadSetting setting(threads);
      SCOPED_TRACE(testing::Message()
                   << c.name << ": " << c.m << " x " << c.n << ", " << threads << " threads");
      Decomposition fast(c.m, c.n);
      fillCase(fast, c, seed);
      expectSameAsOracle(fast);
    }
    seed++;
  }
}

// Many random shapes and scales from a fixed seed, beyond the hand-picked ones above, at
// thread counts taken in turn.
TEST(Svd, EqualsThePlainTranscriptionOnRandomShapes) {
  Lcg pick(77);
  auto below = [&](int bound) {
    return 1 + static_cast<int>((pick.next() + 0.5f) * static_cast<float>(bound)) % bound;
  };
  const float scales[] = {1.0f, 1e-3f, 1e3f, 3e-6f};
  for (int trial = 0; trial < 60; trial++) {
    const int n = below(70);
    const int m = trial % 3 == 0 ? below(n) : n + below(400);
    const float scale = scales[trial % 4];
    const int threads = kSvdThreadCounts[trial % kSvdThreadCountCount];
    const ThreadSetting setting(threads);
    SCOPED_TRACE(testing::Message()
                 << "trial " << trial << ": " << m << " x " << n << ", " << threads << " threads");
    Decomposition fast(m, n);
    Lcg lcg(5000 + trial);
    fast.fill([&](int, int) { return lcg.next() * scale; });
    expectSameAsOracle(fast);
  }
}

// Rows need not lie in one block: a submatrix's rows are pointers into a wider matrix, and a
// decomposition must touch nothing outside the columns it was given.
TEST(Svd, WorksOnRowsOfAWiderMatrixAndLeavesTheRestAlone) {
  const int m = 50, n = 13, width = 20;
  float** wide = matrix(1, m, 1, width);
  Lcg lcg(91);
  for (int i = 1; i <= m; i++)
    for (int j = 1; j <= width; j++) wide[i][j] = lcg.next();
  std::vector<float> before(&wide[1][1], &wide[1][1] + m * width);
  float** view = submatrix(wide, 1, m, 4, 4 + n - 1, 1, 1);
  Decomposition plain(m, n);
  for (int i = 1; i <= m; i++)
    for (int j = 1; j <= n; j++) plain.a[i][j] = view[i][j];
  float* w = vector(1, n);
  float** v = matrix(1, n, 1, n);
  svdcmp(view, m, n, w, v);
  svdcmpOracle(plain.a, m, n, plain.w, plain.v);
  EXPECT_TRUE(sameBits(w + 1, plain.w + 1, n));
  for (int i = 1; i <= m; i++) {
    EXPECT_TRUE(sameBits(view[i] + 1, plain.a[i] + 1, n)) << "row " << i;
    for (int j = 1; j <= width; j++) {
      if (j >= 4 && j < 4 + n) continue;
      EXPECT_EQ(wide[i][j], before[(i - 1) * width + j - 1]) << i << ", " << j;
    }
  }
  free_matrix(v, 1, n, 1, n);
  free_vector(w, 1, n);
  free_submatrix(view, 1, m, 1, n);
  free_matrix(wide, 1, m, 1, width);
}

// ---- non-convergence ------------------------------------------------------------------------

// A NaN entry spreads through the bidiagonal form; a NaN is never negligible, so no singular
// value above the first converges. Entries near 1e20 overflow float in the shift, whose
// (y - z)(y + z) is near 1e40, with the same end. Either way the call must come back with the
// flag raised.
TEST(Svd, EndlessSweepsRaiseTheFlagAndReturn) {
  {
    Decomposition d(4, 3);
    d.fillRandom(21);
    d.a[2][2] = NAN;
    d.run();
    EXPECT_TRUE(NoConvergenceInSVD) << "NaN entry";
  }
  {
    Decomposition d(6, 4);
    d.fillRandom(22);
    for (int i = 1; i <= d.m; i++)
      for (int j = 1; j <= d.n; j++) d.a[i][j] *= 1e20f;
    d.run();
    EXPECT_TRUE(NoConvergenceInSVD) << "entries near 1e20";
  }
}

TEST(Svd, ConvergingCallClearsTheFlag) {
  {
    Decomposition d(3, 3);
    d.fillRandom(23);
    d.a[1][1] = INFINITY;
    d.run();
    ASSERT_TRUE(NoConvergenceInSVD);
  }
  Decomposition d(3, 3);
  d.fillRandom(24);
  d.run();
  EXPECT_FALSE(NoConvergenceInSVD);
}
