// The cross product and the symmetric eigen-decomposition of the PCA's covariance route.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzzy_clustering/arrays.h"
#include "support/lcg.h"
#include "support/thread_setting.h"
#include "symmetric_eigen.h"

namespace {

const double kPi = std::acos(-1.0);

struct Floats {
  int m, n;
  float** a;
  Floats(int rows, int cols) : m(rows), n(cols), a(matrix(1, rows, 1, cols)) {}
  ~Floats() { free_matrix(a, 1, m, 1, n); }
  Floats(const Floats&) = delete;
  Floats& operator=(const Floats&) = delete;
};

struct Doubles {
  int n;
  double** a;
  explicit Doubles(int size) : n(size), a(dmatrix(1, size, 1, size)) {}
  ~Doubles() { free_dmatrix(a, 1, n, 1, n); }
  Doubles(const Doubles&) = delete;
  Doubles& operator=(const Doubles&) = delete;
  std::vector<double> flat() const {
    std::vector<double> out;
    for (int i = 1; i <= n; i++) out.insert(out.end(), a[i] + 1, a[i] + n + 1);
    return out;
  }
};

bool sameBits(const std::vector<double>& x, const std::vector<double>& y) {
  return x.size() == y.size() && std::memcmp(x.data(), y.data(), x.size() * sizeof(double)) == 0;
}

// The plain reading of the cross product: each element over its chunks of rows, each chunk's
// products added from 0 in row order, the chunks' sums added in order.
std::vector<double> plainCrossProduct(float** x, int m, int n) {
  std::vector<double> c;
  for (int i = 1; i <= n; i++)
    for (int j = 1; j <= n; j++) {
      double total = 0.0;
      for (int r0 = 1; r0 <= m; r0 += kCrossProductChunk) {
        double chunk = 0.0;
        for (int r = r0; r <= m && r < r0 + kCrossProductChunk; r++)
          chunk += static_cast<double>(x[r][i]) * static_cast<double>(x[r][j]);
        total += chunk;
      }
      c.push_back(total);
    }
  return c;
}

// Shapes that cross the tiles' and chunks' edges: one column, one tile, a tile and a bit, rows
// fewer than one chunk, several chunks and a partial one.
struct Shape {
  int m, n;
};
const Shape kShapes[] = {{1, 1}, {7, 3}, {300, 64}, {257, 65}, {600, 130}, {1000, 7}};

TEST(CrossProduct, EqualsThePlainReadingAtEveryThreadCount) {
  for (const Shape& shape : kShapes) {
    Floats x(shape.m, shape.n);
    Lcg lcg(static_cast<std::uint64_t>(shape.m) * 131 + shape.n);
    for (int r = 1; r <= shape.m; r++)
      for (int j = 1; j <= shape.n; j++) x.a[r][j] = lcg.next();
    const std::vector<double> want = plainCrossProduct(x.a, shape.m, shape.n);
    for (int threads : kThreadCounts) {
      const ThreadSetting setting(threads);
      Doubles c(shape.n);
      crossProduct(x.a, shape.m, shape.n, c.a);
      EXPECT_TRUE(sameBits(c.flat(), want))
          << shape.m << " x " << shape.n << ", " << threads << " threads";
    }
  }
}

// The second-difference matrix tridiag(-1, 2, -1) of order n has the eigenvalues
// 2 - 2 cos(k pi / (n + 1)) and the eigenvectors sin(j k pi / (n + 1)), closed form.
TEST(SymmetricEigen, SecondDifferenceMatrixHasItsClosedForm) {
  for (int n : {1, 2, 5, 40}) {
    Doubles a(n);
    for (int i = 1; i <= n; i++)
      for (int j = 1; j <= n; j++) a.a[i][j] = i == j ? 2.0 : (std::abs(i - j) == 1 ? -1.0 : 0.0);
    std::vector<double> d(static_cast<std::size_t>(n) + 1);
    ASSERT_TRUE(symmetricEigen(a.a, n, d.data()));
    for (int k = 1; k <= n; k++) {
      const double lambda = 2.0 - 2.0 * std::cos(k * kPi / (n + 1));
      // The eigenvalue's column, found by value.
      int col = 0;
      for (int j = 1; j <= n; j++)
        if (std::fabs(d[j] - lambda) < 1e-12) col = j;
      ASSERT_GT(col, 0) << "n " << n << ", eigenvalue " << lambda;
      double norm = 0.0, dot = 0.0;
      for (int j = 1; j <= n; j++) {
        const double s = std::sin(j * k * kPi / (n + 1));
        norm += s * s;
        dot += s * a.a[j][col];
      }
      EXPECT_NEAR(std::fabs(dot) / std::sqrt(norm), 1.0, 1e-12) << "n " << n << ", k " << k;
    }
  }
}

// On a random symmetric matrix: A V = V diag(d) and V^T V = I to a few hundred ulps of the
// matrix's norm, and the same bits at every thread count.
TEST(SymmetricEigen, DecomposesRandomMatricesTheSameAtEveryThreadCount) {
  for (int n : {3, 64, 131}) {
    std::vector<double> original(static_cast<std::size_t>(n) * n);
    Lcg lcg(static_cast<std::uint64_t>(n));
    for (int i = 0; i < n; i++)
      for (int j = 0; j <= i; j++) original[i * n + j] = original[j * n + i] = lcg.next();
    std::vector<double> reference, referenceValues;
    for (int threads : kThreadCounts) {
      const ThreadSetting setting(threads);
      Doubles a(n);
      for (int i = 1; i <= n; i++)
        for (int j = 1; j <= n; j++) a.a[i][j] = original[(i - 1) * n + (j - 1)];
      std::vector<double> d(static_cast<std::size_t>(n) + 1);
      ASSERT_TRUE(symmetricEigen(a.a, n, d.data()));
      if (threads == 1) {
        reference = a.flat();
        referenceValues = d;
        const double tolerance = 400 * n * 2.2e-16;
        for (int i = 1; i <= n; i++)
          for (int j = 1; j <= n; j++) {
            double av = 0.0, vv = 0.0;
            for (int k = 1; k <= n; k++) {
              av += original[(i - 1) * n + (k - 1)] * a.a[k][j];
              vv += a.a[k][i] * a.a[k][j];
            }
            ASSERT_NEAR(av, a.a[i][j] * d[j], tolerance)
                << "n " << n << " (" << i << "," << j << ")";
            ASSERT_NEAR(vv, i == j ? 1.0 : 0.0, tolerance)
                << "n " << n << " (" << i << "," << j << ")";
          }
        continue;
      }
      EXPECT_TRUE(sameBits(a.flat(), reference)) << "n " << n << ", " << threads << " threads";
      EXPECT_TRUE(sameBits(d, referenceValues)) << "n " << n << ", " << threads << " threads";
    }
  }
}

// The covariance route on a matrix with a known decomposition X = U diag(s) W^T (U's columns
// orthonormal cosines on the rows, W an orthonormal cosine basis of the columns, s given): the
// cross product's eigenvalues are s^2, and the scores X w_k agree with U s to the rounding of X
// to float, in the closed form's double precision.
TEST(SymmetricEigen, CovarianceRouteRecoversAKnownDecomposition) {
  const int m = 500, n = 12;
  std::vector<double> s(n);
  for (int k = 0; k < n; k++) s[k] = 40.0 / (k + 1);
  auto u = [&](int r, int k) {
    return std::sqrt(2.0 / m) * std::cos(kPi * (r + 0.5) * (k + 1) / m);
  };
  auto w = [&](int j, int k) {
    return std::sqrt((k == 0 ? 1.0 : 2.0) / n) * std::cos(kPi * (j + 0.5) * k / n);
  };
  Floats x(m, n);
  for (int r = 0; r < m; r++)
    for (int j = 0; j < n; j++) {
      double value = 0.0;
      for (int k = 0; k < n; k++) value += u(r, k) * s[k] * w(j, k);
      x.a[r + 1][j + 1] = static_cast<float>(value);
    }
  Doubles c(n);
  crossProduct(x.a, m, n, c.a);
  std::vector<double> d(static_cast<std::size_t>(n) + 1);
  ASSERT_TRUE(symmetricEigen(c.a, n, d.data()));
  for (int k = 0; k < n; k++) {
    int col = 1;
    for (int j = 2; j <= n; j++)
      if (std::fabs(d[j] - s[k] * s[k]) < std::fabs(d[col] - s[k] * s[k])) col = j;
    EXPECT_NEAR(std::sqrt(d[col]), s[k], 1e-5 * s[0]) << "component " << k;
    double worst = 0.0;
    double sign = 0.0;
    for (int r = 0; r < m; r++) {
      double score = 0.0;
      for (int j = 0; j < n; j++) score += x.a[r + 1][j + 1] * c.a[j + 1][col];
      const double want = u(r, k) * s[k];
      if (sign == 0.0 && std::fabs(want) > 1e-3) sign = (score > 0) == (want > 0) ? 1.0 : -1.0;
      worst = std::max(worst, std::fabs(sign * score - want));
    }
    EXPECT_LT(worst, 1e-5 * s[0]) << "component " << k;
  }
}

}  // namespace
