// Matrix products and copies, the pseudo-inverse, back-substitution and covariance from a
// decomposition, Gauss-Jordan elimination and Jacobi eigen-decomposition.
#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <initializer_list>
#include <limits>
#include <random>
#include <vector>

#include "fuzzy_clustering/arrays.h"
#include "fuzzy_clustering/linear_algebra.h"

namespace {

// A float matrix from the allocators, addressed from `base`, released on scope exit.
class Matrix {
 public:
  // The allocator takes inclusive bounds: 2 rows and 3 columns from base 1 become matrix(1, 2, 1,
  // 3). The zeros give each test a defined start.
  Matrix(int rows, int columns, int base)
      : rows_(rows),
        columns_(columns),
        base_(base),
        m_(matrix(base, base + rows - 1, base, base + columns - 1)) {
    fill(0.0f);
  }
  // The first row sets the number of columns, so there must be at least one row, and none may be
  // longer than the first, or the copy would run past its end.
  Matrix(std::initializer_list<std::initializer_list<float>> values, int base)
      : Matrix(static_cast<int>(values.size()), static_cast<int>(values.begin()->size()), base) {
    int i = base;
    for (const auto& row : values) {
      int j = base;
      for (float value : row) m_[i][j++] = value;
      i++;
    }
  }
  // Must pass the same bounds as the allocation.
  ~Matrix() { free_matrix(m_, base_, base_ + rows_ - 1, base_, base_ + columns_ - 1); }
  // A copy would hold the same pointer and release it a second time.
  Matrix(const Matrix&) = delete;
  Matrix& operator=(const Matrix&) = delete;

  void fill(float value) {
    for (int i = base_; i < base_ + rows_; i++)
      for (int j = base_; j < base_ + columns_; j++) m_[i][j] = value;
  }
  float** get() { return m_; }
  // The index counts from the base, so for base 1 the first element is [1][1].
  float* operator[](int i) { return m_[i]; }

 private:
  int rows_, columns_, base_;
  float** m_;
};

// Fills an n x n matrix (addressed from `base`) with uniform values in [-1, 1].
void fillRandom(Matrix& a, int n, int base, unsigned seed) {
  // A fixed seed makes each test repeatable; callers use different seeds so that their matrices
  // differ.
  std::mt19937 engine(seed);
  std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
  for (int i = base; i < base + n; i++)
    for (int j = base; j < base + n; j++) a[i][j] = uniform(engine);
}

// NaN compares false with everything, itself included, and spreads through arithmetic, so it shows
// whether a value was used.
const float kNaN = std::numeric_limits<float>::quiet_NaN();

}  // namespace

TEST(LinearAlgebra, MatrixProductAndItsEmptyShapes) {
  Matrix a({{1, 2, 3}, {4, 5, 6}}, 0);
  Matrix b({{7, 8}, {9, 10}, {11, 12}}, 0);
  Matrix c(2, 2, 0);
  // The sizes are rows of a, the shared dimension and columns of b. The first element is 1 * 7 + 2
  // * 9 + 3 * 11 = 58.
  matrix_matrix_mult(a.get(), b.get(), c.get(), 2, 3, 2);
  EXPECT_EQ(c[0][0], 58.0f);
  EXPECT_EQ(c[0][1], 64.0f);
  EXPECT_EQ(c[1][0], 139.0f);
  EXPECT_EQ(c[1][1], 154.0f);

  // The result is preset to -1 so that the zeros must have been written by the call.
  c.fill(-1.0f);
  matrix_matrix_mult(a.get(), b.get(), c.get(), 2, 0, 2);  // empty inner dimension: zeros
  for (int i = 0; i < 2; i++)
    for (int j = 0; j < 2; j++) EXPECT_EQ(c[i][j], 0.0f);

  c.fill(-1.0f);
  // With no rows or no columns in the result there is nothing to write, so the preset values must
  // survive both calls.
  matrix_matrix_mult(a.get(), b.get(), c.get(), 0, 3, 2);
  matrix_matrix_mult(a.get(), b.get(), c.get(), 2, 3, 0);
  for (int i = 0; i < 2; i++)
    for (int j = 0; j < 2; j++) EXPECT_EQ(c[i][j], -1.0f);
}

TEST(LinearAlgebra, ProductWithOwnTransposeAndItsFastForm) {
  Matrix a({{1, 2, 3}, {4, 5, 6}}, 0);
  Matrix c(2, 2, 0);
  // The result is a times its transpose, not the transpose times a: a 2 x 2 matrix of row
  // products, with 1 * 4 + 2 * 5 + 3 * 6 = 32 off the diagonal.
  transposematrix_matrix_mult(a.get(), c.get(), 2, 3);
  EXPECT_EQ(c[0][0], 14.0f);
  EXPECT_EQ(c[0][1], 32.0f);
  EXPECT_EQ(c[1][0], 32.0f);
  EXPECT_EQ(c[1][1], 77.0f);

  // Only the first p = 2 columns count; the second matrix, m and the flags change nothing.
  Matrix unused({{kNaN}}, 0);
  // From the first two columns come 1 + 4 = 5, 4 + 10 = 14 and 16 + 25 = 41. The unused matrix
  // holds NaN, which would show in the result if it were read, and 99 would lead far outside it.
  fast_matrix_matrix_mult(a.get(), unused.get(), c.get(), 2, 99, 2, true, false);
  EXPECT_EQ(c[0][0], 5.0f);
  EXPECT_EQ(c[0][1], 14.0f);
  EXPECT_EQ(c[1][0], 14.0f);
  EXPECT_EQ(c[1][1], 41.0f);
}

TEST(LinearAlgebra, VectorProductsTransposeAndDiagonalScaling) {
  Matrix a({{1, 2, 3}, {4, 5, 6}}, 0);
  float x[3] = {1, -1, 2};
  float y[2] = {-7, -7};
  // Row by row: 1 - 2 + 6 = 5 and 4 - 5 + 12 = 11. The presets of -7 must be overwritten, not
  // added to.
  matrix_vector_mult(a.get(), x, y, 2, 3);
  EXPECT_EQ(y[0], 5.0f);
  EXPECT_EQ(y[1], 11.0f);
  EXPECT_EQ(vector_vector_mult(x, x, 3), 6.0f);
  EXPECT_EQ(vector_vector_mult(x, x, 0), 0.0f);

  Matrix t(3, 2, 0);
  matrix_transpose(a.get(), t.get(), 2, 3);
  for (int i = 0; i < 2; i++)
    for (int j = 0; j < 3; j++) EXPECT_EQ(t[j][i], a[i][j]);

  float d[2] = {2, -0.5f};
  // The scaling works in place and multiplies row i by d[i], so 3 becomes 6 in the first row and 4
  // becomes -2 in the second.
  diagmatrix_matrix_mult(d, a.get(), 2, 3);
  EXPECT_EQ(a[0][2], 6.0f);
  EXPECT_EQ(a[1][0], -2.0f);
  EXPECT_EQ(a[1][2], -3.0f);
}

TEST(LinearAlgebra, CopyBetweenIndexBases) {
  Matrix zero({{1, 2, 3}, {4, 5, 6}}, 0);
  Matrix one(2, 3, 1);
  // The last argument selects the index bases: 2 copies from base 0 to base 1, 1 stays in base 1,
  // 3 goes from 1 to 0, and 0 stays in base 0. The test chains all four, so the last copy must
  // equal the first matrix.
  copy_matrix(zero.get(), one.get(), 2, 3, 2);
  EXPECT_EQ(one[1][1], 1.0f);
  EXPECT_EQ(one[2][3], 6.0f);

  Matrix oneCopy(2, 3, 1);
  copy_matrix(one.get(), oneCopy.get(), 2, 3, 1);
  EXPECT_EQ(oneCopy[2][1], 4.0f);

  Matrix back(2, 3, 0), backCopy(2, 3, 0);
  copy_matrix(oneCopy.get(), back.get(), 2, 3, 3);
  copy_matrix(back.get(), backCopy.get(), 2, 3, 0);
  for (int i = 0; i < 2; i++)
    for (int j = 0; j < 3; j++) EXPECT_EQ(backCopy[i][j], zero[i][j]);

  backCopy.fill(-1.0f);
  copy_matrix(zero.get(), backCopy.get(), 2, 3, 7);  // an unknown mode copies nothing
  for (int i = 0; i < 2; i++)
    for (int j = 0; j < 3; j++) EXPECT_EQ(backCopy[i][j], -1.0f);
}

struct PseudoInverseCase {
  std::vector<std::vector<float>> a, want;
  // Where the expected values come from; it is also the label of the case in failure messages.
  const char* source;
};

TEST(LinearAlgebra, PseudoInverse) {
  // The matrix of ones has singular values 2 and 0. Inverting only the 2 gives 0.25 everywhere,
  // while dividing by the 0 would give infinities or NaN.
  const PseudoInverseCase cases[] = {
      {{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}, {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}, "identity"},
      {{{1, 1}, {1, 1}}, {{0.25f, 0.25f}, {0.25f, 0.25f}}, "closed form, the zero value dropped"},
      {{{0, 0}, {0, 0}}, {{0, 0}, {0, 0}}, "zero matrix: no singular value is inverted"},
      {{{1, 2, 3}, {4, 5, 6}, {7, 8, 9}},
       {{-0.63888889f, -0.16666667f, 0.30555556f},
        {-0.05555556f, 0.0f, 0.05555556f},
        {0.52777778f, 0.16666667f, -0.19444444f}},
       "rank 2, NumPy 1.24 linalg.pinv"},
  };
  for (const PseudoInverseCase& c : cases) {
    const int n = static_cast<int>(c.a.size());
    Matrix a(n, n, 0), inverse(n, n, 0);
    for (int i = 0; i < n; i++)
      for (int j = 0; j < n; j++) a[i][j] = c.a[i][j];
    // The call reports success for singular matrices too, since a pseudo-inverse exists for every
    // matrix.
    EXPECT_TRUE(getInverseMatrixUsingSVD(a.get(), inverse.get(), n)) << c.source;
    for (int i = 0; i < n; i++)
      for (int j = 0; j < n; j++) {
        EXPECT_NEAR(inverse[i][j], c.want[i][j], 1e-4) << c.source << " at " << i << "," << j;
        EXPECT_EQ(a[i][j], c.a[i][j]) << c.source << ": the input is left as it was";
      }
  }
}

TEST(LinearAlgebra, PseudoInverseOfRegularMatrixIsTheInverse) {
  const int n = 6;
  Matrix a(n, n, 0), inverse(n, n, 0), product(n, n, 0);
  fillRandom(a, n, 0, 11);
  getInverseMatrixUsingSVD(a.get(), inverse.get(), n);
  // The product with the untouched input must be the identity, so no expected inverse is needed.
  matrix_matrix_mult(a.get(), inverse.get(), product.get(), n, n, n);
  for (int i = 0; i < n; i++)
    for (int j = 0; j < n; j++) EXPECT_NEAR(product[i][j], i == j ? 1.0f : 0.0f, 1e-4);
}

TEST(LinearAlgebra, BacksubstitutionSkipsZeroSingularValues) {
  // A = U diag(w) V^T with U = I and V a quarter turn; the second component is left out.
  Matrix u({{1, 0}, {0, 1}}, 1);
  Matrix v({{0, -1}, {1, 0}}, 1);
  // Element 0 of each vector is only filler, because the routine counts from 1.
  float w[3] = {0, 2, 0};
  float b[3] = {0, 4, 5};
  float x[3] = {0, -9, -9};
  // The solution is V diag(1 / w) U^T b. The first component is 4 / 2 = 2, the second is set to 0
  // instead of 5 / 0, and V turns (2, 0) into (0, 2). The presets of -9 must not survive.
  svbksb(u.get(), w, v.get(), 2, 2, b, x);
  EXPECT_EQ(x[1], 0.0f);
  EXPECT_EQ(x[2], 2.0f);
}

TEST(LinearAlgebra, CovarianceFromDecomposition) {
  // cov = V diag(1 / w^2) V^T, by hand; a zero singular value contributes nothing.
  struct Case {
    float w1, w2, c11, c12, c22;
    const char* source;
  };
  // For w = (2, 0.5) the weights are 0.25 and 4, so c11 = 0.36 * 0.25 + 0.64 * 4 = 2.65 and c12 =
  // 0.48 * 0.25 - 0.48 * 4 = -1.8. With w2 = 0 only the first terms remain: 0.09, 0.12 and 0.16.
  const Case cases[] = {
      {2.0f, 0.5f, 2.65f, -1.8f, 1.6f, "closed form"},
      {2.0f, 0.0f, 0.09f, 0.12f, 0.16f, "closed form, w2 = 0 left out"},
  };
  for (const Case& c : cases) {
    Matrix v({{0.6f, -0.8f}, {0.8f, 0.6f}}, 1);
    Matrix cov(2, 2, 1);
    float w[3] = {0, c.w1, c.w2};
    svdvar(v.get(), 2, w, cov.get());
    EXPECT_NEAR(cov[1][1], c.c11, 16 * FLT_EPSILON) << c.source;
    EXPECT_NEAR(cov[1][2], c.c12, 16 * FLT_EPSILON) << c.source;
    // Compared exactly, so the matrix must be symmetric to the last bit.
    EXPECT_EQ(cov[2][1], cov[1][2]) << c.source;
    EXPECT_NEAR(cov[2][2], c.c22, 16 * FLT_EPSILON) << c.source;
  }
}

TEST(LinearAlgebra, GaussJordanDiagonalSystem) {
  Matrix a({{2, 0}, {0, 4}}, 1);
  Matrix b({{2}, {4}}, 1);
  // Both arguments are overwritten: a becomes its inverse and b the solutions. The divisions by 2
  // and 4 are exact in binary, so no tolerance is needed.
  gaussj(a.get(), 2, b.get(), 1);
  EXPECT_EQ(a[1][1], 0.5f);
  EXPECT_EQ(a[1][2], 0.0f);
  EXPECT_EQ(a[2][1], 0.0f);
  EXPECT_EQ(a[2][2], 0.25f);
  EXPECT_EQ(b[1][1], 1.0f);
  EXPECT_EQ(b[2][1], 1.0f);
}

TEST(LinearAlgebra, GaussJordanWithRowExchanges) {
  // A zero on the diagonal forces pivots off it. Inverse and solutions: NumPy 1.24
  // linalg.inv and linalg.solve.
  Matrix a({{0, 2, 1}, {1, 1, 0}, {3, 0, 1}}, 1);
  Matrix b({{1, 0}, {2, 1}, {3, 5}}, 1);
  const float inverse[3][3] = {{-0.2f, 0.4f, 0.2f}, {0.2f, 0.6f, -0.2f}, {0.6f, -1.2f, 0.4f}};
  const float solution[3][2] = {{1.2f, 1.4f}, {0.8f, -0.4f}, {-0.6f, 0.8f}};
  // Each column of b is a separate right-hand side. For the first, (1.2, 0.8, -0.6) gives 2 * 0.8
  // - 0.6 = 1 in the first row. The expected arrays count from 0, hence the i + 1 and j + 1 below.
  gaussj(a.get(), 3, b.get(), 2);
  for (int i = 0; i < 3; i++) {
    for (int j = 0; j < 3; j++) EXPECT_NEAR(a[i + 1][j + 1], inverse[i][j], 8 * FLT_EPSILON);
    for (int j = 0; j < 2; j++) EXPECT_NEAR(b[i + 1][j + 1], solution[i][j], 8 * FLT_EPSILON);
  }
}

TEST(LinearAlgebra, GaussJordanInvertsRandomMatrices) {
  for (int n : {1, 4, 7}) {
    // The original is kept because gaussj replaces both a and b, and the check needs the matrix as
    // it was.
    Matrix original(n, n, 1), a(n, n, 1), b(n, 2, 1), x(n, 2, 1);
    fillRandom(original, n, 1, 100 + n);
    for (int i = 1; i <= n; i++) {
      for (int j = 1; j <= n; j++) a[i][j] = original[i][j];
      b[i][1] = static_cast<float>(i);
      b[i][2] = 1.0f;
    }
    gaussj(a.get(), n, b.get(), 2);
    for (int i = 1; i <= n; i++) {
      for (int j = 1; j <= n; j++) {
        double sum = 0.0;
        // Summed in double so that the check adds hardly any rounding of its own to the float
        // results.
        for (int l = 1; l <= n; l++) sum += double(original[i][l]) * a[l][j];
        EXPECT_NEAR(sum, i == j ? 1.0 : 0.0, 1e-4) << "n = " << n;
      }
      for (int c = 1; c <= 2; c++) {
        double sum = 0.0;
        for (int l = 1; l <= n; l++) sum += double(original[i][l]) * b[l][c];
        // Multiplying back must give the right-hand sides set above: the row number in column 1
        // and ones in column 2.
        EXPECT_NEAR(sum, c == 1 ? i : 1.0, 1e-4) << "n = " << n;
      }
    }
  }
}

TEST(LinearAlgebra, GaussJordanPropagatesNaN) {
  // Every entry unordered: a pivot is still chosen in every pass and nothing is read or
  // written outside the matrices.
  Matrix a({{kNaN, kNaN}, {kNaN, kNaN}}, 1);
  Matrix b({{1}, {1}}, 1);
  // The call must return normally with NaN in the results, not end the process as it does for a
  // singular matrix.
  gaussj(a.get(), 2, b.get(), 1);
  EXPECT_TRUE(std::isnan(a[1][1]));
  EXPECT_TRUE(std::isnan(b[2][1]));
}

// The death tests match the report from its start only: the ended process leaves its arrays
// behind, which a leak checker may report after it.
TEST(LinearAlgebraDeathTest, GaussJordanSingularMatrix) {
  Matrix a({{1, 2}, {2, 4}}, 1);
  Matrix b({{1}, {1}}, 1);
  // The second row is twice the first, so after one elimination step no usable pivot is left. The
  // routine ends the process with code 1, so EXPECT_EXIT runs it in a child process. The dots in
  // the pattern match any character.
  EXPECT_EXIT(gaussj(a.get(), 2, b.get(), 1), ::testing::ExitedWithCode(1),
              "^Numerical library run-time error...\ngaussj: Singular Matrix-2\n"
              "...now exiting to system...\n");
}

TEST(LinearAlgebra, JacobiOfDiagonalMatrixRotatesNothing) {
  Matrix a({{3, 0, 0}, {0, -1, 0}, {0, 0, 2}}, 1);
  Matrix v(3, 3, 1);
  float d[4];
  // Preset to -1 so that the 0 must have been stored by the call.
  int rotations = -1;
  jacobi(a.get(), 3, d, v.get(), &rotations);
  EXPECT_EQ(rotations, 0);
  // The eigenvalues come in the order of the diagonal, not sorted by size. Element 0 of d is
  // unused.
  EXPECT_EQ(d[1], 3.0f);
  EXPECT_EQ(d[2], -1.0f);
  EXPECT_EQ(d[3], 2.0f);
  for (int i = 1; i <= 3; i++)
    for (int j = 1; j <= 3; j++) EXPECT_EQ(v[i][j], i == j ? 1.0f : 0.0f);

  Matrix single({{5}}, 1);
  Matrix v1(1, 1, 1);
  jacobi(single.get(), 1, d, v1.get(), &rotations);
  EXPECT_EQ(rotations, 0);
  EXPECT_EQ(d[1], 5.0f);
  EXPECT_EQ(v1[1][1], 1.0f);
}

TEST(LinearAlgebra, JacobiOfTwoByTwo) {
  Matrix a({{2, 1}, {1, 2}}, 1);
  Matrix v(2, 2, 1);
  float d[3];
  int rotations = 0;
  // With equal diagonal elements a single turn by 45 degrees removes the off-diagonal 1, giving 2
  // - 1 = 1 and 2 + 1 = 3. The eigenvectors are the columns of v.
  jacobi(a.get(), 2, d, v.get(), &rotations);
  EXPECT_EQ(rotations, 1);
  EXPECT_NEAR(d[1], 1.0f, 2 * FLT_EPSILON);
  EXPECT_NEAR(d[2], 3.0f, 4 * FLT_EPSILON);
  const float r = static_cast<float>(1.0 / std::sqrt(2.0));  // closed form: (1, -1) / sqrt 2
  EXPECT_NEAR(v[1][1], r, 2 * FLT_EPSILON);
  EXPECT_NEAR(v[2][1], -r, 2 * FLT_EPSILON);
  EXPECT_NEAR(v[1][2], r, 2 * FLT_EPSILON);
  EXPECT_NEAR(v[2][2], r, 2 * FLT_EPSILON);
  EXPECT_EQ(a[1][2], 0.0f);  // the upper triangle ends as zeros
  EXPECT_EQ(a[2][1], 1.0f);  // the lower one is left alone
  // The diagonal of a keeps its input values too; the eigenvalues are only in d.
  EXPECT_EQ(a[1][1], 2.0f);
}

TEST(LinearAlgebra, JacobiOfTridiagonalMatrix) {
  // The second-difference matrix of order 3: eigenvalues 2 - sqrt 2, 2 and 2 + sqrt 2
  // (closed form).
  Matrix a({{2, -1, 0}, {-1, 2, -1}, {0, -1, 2}}, 1);
  Matrix v(3, 3, 1);
  float d[4];
  int rotations = 0;
  jacobi(a.get(), 3, d, v.get(), &rotations);
  // Takes elements 1 to 3 of d, and sorts them because the routine promises no order.
  std::vector<float> values(d + 1, d + 4);
  std::sort(values.begin(), values.end());
  EXPECT_NEAR(values[0], 2.0 - std::sqrt(2.0), 16 * FLT_EPSILON);
  EXPECT_NEAR(values[1], 2.0, 16 * FLT_EPSILON);
  EXPECT_NEAR(values[2], 2.0 + std::sqrt(2.0), 16 * FLT_EPSILON);
  EXPECT_GT(rotations, 0);
}

TEST(LinearAlgebra, JacobiDecomposesRandomSymmetricMatrices) {
  for (int n : {2, 5, 9}) {
    Matrix a(n, n, 1), original(n, n, 1), v(n, n, 1);
    fillRandom(a, n, 1, 200 + n);
    // Mirrors the lower triangle into the upper one, since the method holds only for symmetric
    // matrices.
    for (int i = 1; i <= n; i++)
      for (int j = 1; j < i; j++) a[j][i] = a[i][j];
    // Copied after the mirroring and before the call, which clears the upper triangle of a.
    for (int i = 1; i <= n; i++)
      for (int j = 1; j <= n; j++) original[i][j] = a[i][j];
    std::vector<float> d(n + 1);
    int rotations = 0;
    jacobi(a.get(), n, d.data(), v.get(), &rotations);
    for (int i = 1; i <= n; i++)
      for (int j = 1; j <= n; j++) {
        // A v_j = d_j v_j, and V is orthonormal.
        double av = 0.0, vv = 0.0;
        for (int l = 1; l <= n; l++) {
          av += double(original[i][l]) * v[l][j];
          vv += double(v[l][i]) * v[l][j];
        }
        // Column j of v belongs to d[j], so the two must stay paired whatever their order.
        EXPECT_NEAR(av, double(d[j]) * v[i][j], 1e-5) << "n = " << n;
        EXPECT_NEAR(vv, i == j ? 1.0 : 0.0, 1e-5) << "n = " << n;
        // Only the part above the diagonal is cleared. The diagonal and the lower triangle must
        // still match the input exactly.
        if (j > i)
          EXPECT_EQ(a[i][j], 0.0f);
        else
          EXPECT_EQ(a[i][j], original[i][j]);
      }
  }
}

TEST(LinearAlgebraDeathTest, JacobiThatNeverConverges) {
  // An unordered off-diagonal element is never rotated away.
  Matrix a({{1, kNaN}, {kNaN, 1}}, 1);
  Matrix v(2, 2, 1);
  float d[3];
  int rotations = 0;
  // NaN never compares equal to zero, so the off-diagonal part never counts as removed and the
  // iteration limit ends the process with code 1.
  EXPECT_EXIT(jacobi(a.get(), 2, d, v.get(), &rotations), ::testing::ExitedWithCode(1),
              "^Numerical library run-time error...\nToo many iterations in routine jacobi\n"
              "...now exiting to system...\n");
}
