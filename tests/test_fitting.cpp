// Linear least squares by SVD and Levenberg-Marquardt fitting with held parameters.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <limits>
#include <vector>

#include "fuzzy_clustering/arrays.h"
#include "fuzzy_clustering/fitting.h"
#include "fuzzy_clustering/linear_algebra.h"

namespace {

// A 1-based float matrix [1..rows][1..columns], zero-filled, released on scope exit.
class Matrix {
 public:
  Matrix(int rows, int columns) : rows_(rows), columns_(columns), m_(matrix(1, rows, 1, columns)) {
    for (int i = 1; i <= rows; i++)
      for (int j = 1; j <= columns; j++) m_[i][j] = 0.0f;
  }
  ~Matrix() { free_matrix(m_, 1, rows_, 1, columns_); }
  Matrix(const Matrix&) = delete;
  Matrix& operator=(const Matrix&) = delete;
  float** get() { return m_; }
  float* operator[](int i) { return m_[i]; }

 private:
  int rows_, columns_;
  float** m_;
};

// A 1-based vector over a std::vector: element 0 is padding.
std::vector<float> oneBased(std::initializer_list<float> values) {
  std::vector<float> v{0.0f};
  v.insert(v.end(), values);
  return v;
}

// Data points x[1..n], y[1..n], sig[1..n].
struct Data {
  std::vector<float> x, y, sig;
  int n() const { return static_cast<int>(x.size()) - 1; }
};

// y = a1 + a2 x + a3 x^2: a model that is linear in its parameters, so its curvature and
// its least-squares solution have closed forms.
void quadratic(float x, float* a, float* y, float* grad, int) {
  grad[1] = 1.0f;
  grad[2] = x;
  grad[3] = x * x;
  *y = a[1] + a[2] * x + a[3] * x * x;
}

// y = a1^2: its Gauss-Newton step from a small a1 overshoots far.
void square(float, float* a, float* y, float* grad, int) {
  *y = a[1] * a[1];
  grad[1] = 2.0f * a[1];
}

// Duplicates the slope: two identical basis functions.
void lineWithTwinSlope(float x, float* values, int) {
  values[1] = 1.0f;
  values[2] = x;
  values[3] = x;
}

// The data of the held-parameter fits: y against a quadratic, the linear coefficient held.
Data heldData() {
  return {oneBased({0, 1, 2, 3, 4}), oneBased({1.2f, 2.9f, 7.1f, 13.2f, 20.8f}),
          oneBased({0.5f, 0.5f, 1, 1, 2})};
}

// Weighted least squares of y - 0.5 x on (1, x^2) for heldData(), with the inverse of the
// curvature as covariance: NumPy 1.24 linalg.solve and linalg.inv.
const float kHeldA1 = 1.2669466107f, kHeldA3 = 1.1387522496f, kHeldChisq = 0.2473125375f;
const float kHeldCov11 = 0.1319736053f, kHeldCov13 = -0.0167966407f, kHeldCov33 = 0.0081983603f;

// Calls mrqmin until chi-square has stopped falling for five calls (at most 200), then
// finishes the fit.
void fitToConvergence(const Data& d, float* a, int* fit, int k, float** covar, float** alpha,
                      float* chisq, ModelFunction model, float* lambda) {
  float* x = const_cast<float*>(d.x.data());
  float* y = const_cast<float*>(d.y.data());
  float* sig = const_cast<float*>(d.sig.data());
  float previous = std::numeric_limits<float>::infinity();
  for (int call = 0, still = 0; call < 200 && still < 5; call++) {
    mrqmin(x, y, sig, d.n(), a, fit, k, covar, alpha, chisq, model, lambda);
    still = (*chisq >= previous * (1.0f - 1e-6f)) ? still + 1 : 0;
    previous = *chisq;
  }
  *lambda = 0.0f;
  mrqmin(x, y, sig, d.n(), a, fit, k, covar, alpha, chisq, model, lambda);
}

void expectHeldFitResult(const std::vector<float>& a, Matrix& covar, float chisq) {
  EXPECT_NEAR(a[1], kHeldA1, 1e-5);
  EXPECT_EQ(a[2], 0.5f);  // held
  EXPECT_NEAR(a[3], kHeldA3, 1e-5);
  EXPECT_NEAR(chisq, kHeldChisq, 1e-5);
  EXPECT_NEAR(covar[1][1], kHeldCov11, 1e-6);
  EXPECT_NEAR(covar[1][3], kHeldCov13, 1e-6);
  EXPECT_NEAR(covar[3][1], kHeldCov13, 1e-6);
  EXPECT_NEAR(covar[3][3], kHeldCov33, 1e-6);
  for (int l = 1; l <= 3; l++) {
    EXPECT_EQ(covar[2][l], 0.0f);
    EXPECT_EQ(covar[l][2], 0.0f);
  }
}

}  // namespace

TEST(Fitting, PolynomialBasis) {
  std::vector<float> p(6, -1.0f);
  fpoly(2.0f, p.data(), 4);
  EXPECT_EQ(p[1], 1.0f);
  EXPECT_EQ(p[2], 2.0f);
  EXPECT_EQ(p[3], 4.0f);
  EXPECT_EQ(p[4], 8.0f);
  EXPECT_EQ(p[5], -1.0f);
  fpoly(3.0f, p.data(), 1);
  EXPECT_EQ(p[1], 1.0f);
  EXPECT_EQ(p[2], 2.0f);
  p[1] = -1.0f;
  fpoly(3.0f, p.data(), 0);  // the constant is written whatever k is
  EXPECT_EQ(p[1], 1.0f);
}

TEST(Fitting, SumOfGaussians) {
  const float e1 = static_cast<float>(std::exp(-1.0));
  struct Case {
    float x;
    std::vector<float> a;
    float y;
    std::vector<float> grad;
    const char* source;
  };
  const Case cases[] = {
      {0.0f, oneBased({2, 0, 1}), 2.0f, oneBased({1, 0, 0}), "closed form, at the centre"},
      {1.0f, oneBased({2, 0, 1}), 2 * e1, oneBased({e1, 4 * e1, 4 * e1}), "closed form"},
      // Two Gaussians: the second, (1, 2, 0.5), sits at x = 1 two widths from its centre.
      {1.0f, oneBased({2, 0, 1, 1, 2, 0.5f}), 2 * e1 + std::exp(-4.0f),
       oneBased({e1, 4 * e1, 4 * e1, std::exp(-4.0f), -8 * std::exp(-4.0f), 16 * std::exp(-4.0f)}),
       "closed form, sum of two"},
  };
  for (const Case& c : cases) {
    const int k = static_cast<int>(c.a.size()) - 1;
    std::vector<float> grad(k + 1, -7.0f);
    float y = -7.0f;
    fgauss(c.x, const_cast<float*>(c.a.data()), &y, grad.data(), k);
    EXPECT_NEAR(y, c.y, 4 * FLT_EPSILON) << c.source;
    for (int l = 1; l <= k; l++) EXPECT_NEAR(grad[l], c.grad[l], 8 * FLT_EPSILON) << c.source;
  }
}

TEST(Fitting, GaussiansUseOnlyWholeGroupsOfThree) {
  // Parameters past the last whole group are neither used nor written past a[k] and grad[k]:
  // NaN behind a[k] would show in y, and grad beyond k keeps its marker.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float e1 = static_cast<float>(std::exp(-1.0));
  for (int k : {1, 2, 4, 5}) {
    std::vector<float> a = oneBased({2, 0, 1, 5, 5, nan, nan, nan});
    for (int l = k + 1; l <= 8; l++) a[l] = nan;
    std::vector<float> grad(10, -7.0f);
    float y = -7.0f;
    fgauss(1.0f, a.data(), &y, grad.data(), k);
    const bool oneGroup = k >= 3;
    EXPECT_NEAR(y, oneGroup ? 2 * e1 : 0.0f, 4 * FLT_EPSILON) << "k = " << k;
    if (oneGroup) {
      EXPECT_NEAR(grad[2], 4 * e1, 8 * FLT_EPSILON) << "k = " << k;
    }
    for (int l = oneGroup ? 4 : 1; l <= k; l++) EXPECT_EQ(grad[l], 0.0f) << "k = " << k;
    for (int l = k + 1; l < 10; l++) EXPECT_EQ(grad[l], -7.0f) << "k = " << k;
  }
}

TEST(Fitting, StraightLineBySvd) {
  // y = 1 + 2x at x = 0..9, all sigma 1: exact fit; covariance (X^T X)^-1 with
  // X^T X = [[10, 45], [45, 285]], by hand.
  const int n = 10, k = 2;
  std::vector<float> x(n + 1), y(n + 1), sig(n + 1, 1.0f), a(k + 1), w(k + 1);
  for (int i = 1; i <= n; i++) {
    x[i] = static_cast<float>(i - 1);
    y[i] = 1.0f + 2.0f * x[i];
  }
  Matrix u(n, k), v(k, k), cov(k, k);
  float chisq = -1.0f;
  svdfit(x.data(), y.data(), sig.data(), n, a.data(), k, u.get(), v.get(), w.data(), &chisq, fpoly);
  // The design matrix has condition number 10 (NumPy linalg.cond): a few float roundings of
  // the decomposition, magnified tenfold.
  EXPECT_NEAR(a[1], 1.0f, 1e-5);
  EXPECT_NEAR(a[2], 2.0f, 1e-5);
  EXPECT_NEAR(chisq, 0.0f, 1e-8);
  svdvar(v.get(), k, w.data(), cov.get());
  EXPECT_NEAR(cov[1][1], 285.0 / 825.0, 1e-6);
  EXPECT_NEAR(cov[1][2], -45.0 / 825.0, 1e-6);
  EXPECT_NEAR(cov[2][2], 10.0 / 825.0, 1e-6);
}

TEST(Fitting, WeightedQuadraticBySvd) {
  // Reference: NumPy 1.24 linalg.lstsq of the sigma-weighted design matrix, and the inverse of
  // its normal matrix as covariance.
  Data d{oneBased({0, 1, 2, 3, 4, 5, 6, 7}),
         oneBased({2.1f, 2.4f, 4.2f, 6.8f, 10.9f, 15.6f, 21.3f, 28.9f}),
         oneBased({0.2f, 0.3f, 0.2f, 0.5f, 0.4f, 0.3f, 0.6f, 0.5f})};
  const float want[] = {0, 2.065760115f, -0.054646408f, 0.5531330571f};
  const float wantCov[4][4] = {{0, 0, 0, 0},
                               {0, 0.0344784835f, -0.0211433101f, 0.0025779597f},
                               {0, -0.0211433101f, 0.0253869159f, -0.0038349054f},
                               {0, 0.0025779597f, -0.0038349054f, 0.0006462588f}};
  const int n = d.n(), k = 3;
  std::vector<float> a(k + 1), w(k + 1);
  Matrix u(n, k), v(k, k), cov(k, k);
  float chisq = -1.0f;
  svdfit(d.x.data(), d.y.data(), d.sig.data(), n, a.data(), k, u.get(), v.get(), w.data(), &chisq,
         fpoly);
  for (int j = 1; j <= k; j++) EXPECT_NEAR(a[j], want[j], 1e-5) << j;
  EXPECT_NEAR(chisq, 1.0331933150f, 1e-5);
  svdvar(v.get(), k, w.data(), cov.get());
  for (int i = 1; i <= k; i++)
    for (int j = 1; j <= k; j++) EXPECT_NEAR(cov[i][j], wantCov[i][j], 1e-7) << i << "," << j;
}

TEST(Fitting, DuplicatedBasisGivesMinimumNormSolution) {
  // Basis (1, x, x) over y = 1 + 2x: one singular value is dropped, and the minimum-norm
  // solution shares the slope equally, (1, 1, 1) (closed form).
  const int n = 6, k = 3;
  std::vector<float> x(n + 1), y(n + 1), sig(n + 1, 1.0f), a(k + 1), w(k + 1);
  for (int i = 1; i <= n; i++) {
    x[i] = static_cast<float>(i) - 2.5f;
    y[i] = 1.0f + 2.0f * x[i];
  }
  Matrix u(n, k), v(k, k);
  float chisq = -1.0f;
  svdfit(x.data(), y.data(), sig.data(), n, a.data(), k, u.get(), v.get(), w.data(), &chisq,
         lineWithTwinSlope);
  int dropped = 0;
  for (int j = 1; j <= k; j++) dropped += w[j] == 0.0f;
  EXPECT_EQ(dropped, 1);
  EXPECT_NEAR(a[1], 1.0f, 1e-5);
  EXPECT_NEAR(a[2], 1.0f, 1e-5);
  EXPECT_NEAR(a[3], 1.0f, 1e-5);
  EXPECT_NEAR(chisq, 0.0f, 1e-8);
}

TEST(Fitting, CurvatureGradientAndChisqOverAdjustedParameters) {
  // At a = (1, 0.5, 1) with the linear coefficient held: alpha = G^T W G and beta = G^T W r
  // for G = (1, x^2), r the residuals; NumPy 1.24.
  Data d = heldData();
  std::vector<float> a = oneBased({1, 0.5f, 1});
  int fit[4] = {0, 1, 0, 1};
  Matrix alpha(3, 3);
  alpha[3][3] = -9.0f;  // outside the 2 x 2 block: untouched
  float beta[4] = {0, 0, 0, -9.0f};
  float chisq = -1.0f;
  mrqcof(d.x.data(), d.y.data(), d.sig.data(), d.n(), a.data(), fit, 3, alpha.get(), beta, &chisq,
         quadratic);
  EXPECT_NEAR(alpha[1][1], 10.25f, 1e-5);
  EXPECT_NEAR(alpha[1][2], 21.0f, 1e-5);
  EXPECT_NEAR(alpha[2][1], 21.0f, 1e-5);
  EXPECT_NEAR(alpha[2][2], 165.0f, 1e-4);
  EXPECT_NEAR(beta[1], 5.65f, 1e-5);
  EXPECT_NEAR(beta[2], 28.5f, 1e-5);
  EXPECT_NEAR(chisq, 5.71f, 1e-5);
  EXPECT_EQ(alpha[3][3], -9.0f);
  EXPECT_EQ(beta[3], -9.0f);
}

TEST(Fitting, DampingAfterTheFirstStep) {
  // The start sets lambda to 0.001; a better step divides it by 10 in double precision, a
  // worse or equal one multiplies it by 10 in float. The float results of those operations
  // are from NumPy 1.24: float32(float64(float32(0.001)) * 0.1) and
  // float32(0.001) * float32(10).
  const float kAfterSuccess = 1.0000000475e-04f, kAfterFailure = 1.0000000708e-02f;
  struct Case {
    ModelFunction model;
    Data data;
    std::vector<float> start;
    bool accepted;
    float chisqAtStart;
    const char* source;
  };
  const Case cases[] = {
      {quadratic, heldData(), oneBased({1, 0.5f, 1}), true, 5.71f, "a step towards the minimum"},
      {square,
       {oneBased({0, 1, 2}), oneBased({1, 1, 1}), oneBased({1, 1, 1})},
       oneBased({0.1f}),
       false,
       3 * 0.99f * 0.99f,
       "Gauss-Newton overshoots: chi-square grows"},
      {quadratic,
       {oneBased({0, 1, 2}), oneBased({1, 6, 17}), oneBased({1, 1, 1})},
       oneBased({1, 2, 3}),
       false,
       0.0f,
       "at the exact minimum: an equal chi-square is a failure"},
  };
  for (const Case& c : cases) {
    Data d = c.data;
    std::vector<float> a = c.start;
    const int k = static_cast<int>(a.size()) - 1;
    std::vector<int> fit(k + 1, 1);
    Matrix covar(k, k), alpha(k, k);
    float chisq = -1.0f, lambda = -1.0f;
    mrqmin(d.x.data(), d.y.data(), d.sig.data(), d.n(), a.data(), fit.data(), k, covar.get(),
           alpha.get(), &chisq, c.model, &lambda);
    EXPECT_EQ(lambda, c.accepted ? kAfterSuccess : kAfterFailure) << c.source;
    if (c.accepted) {
      EXPECT_LT(chisq, c.chisqAtStart) << c.source;
    } else {
      EXPECT_NEAR(chisq, c.chisqAtStart, 8 * FLT_EPSILON) << c.source;
      for (int l = 1; l <= k; l++) EXPECT_EQ(a[l], c.start[l]) << c.source;
    }
    lambda = 0.0f;
    mrqmin(d.x.data(), d.y.data(), d.sig.data(), d.n(), a.data(), fit.data(), k, covar.get(),
           alpha.get(), &chisq, c.model, &lambda);
  }
}

TEST(Fitting, HeldParameterCovarianceIsSpread) {
  Data d = heldData();
  std::vector<float> a = oneBased({0, 0.5f, 0});
  int fit[4] = {0, 1, 0, 1};
  Matrix covar(3, 3), alpha(3, 3);
  float chisq = 0.0f, lambda = -1.0f;
  fitToConvergence(d, a.data(), fit, 3, covar.get(), alpha.get(), &chisq, quadratic, &lambda);
  expectHeldFitResult(a, covar, chisq);
  // alpha stays the 2 x 2 curvature of the adjusted parameters, not spread (NumPy 1.24).
  EXPECT_NEAR(alpha[1][1], 10.25f, 1e-5);
  EXPECT_NEAR(alpha[1][2], 21.0f, 1e-5);
  EXPECT_NEAR(alpha[2][2], 165.0f, 1e-4);
}

// Two Gaussians (3, 3, 1) and (2, 7, 1.5) sampled at x = 0, 0.2, .., 10 with the deterministic
// disturbance 0.05 sin(1.7 i^2), sigma 0.05.
Data twoGaussianData() {
  Data d{{0.0f}, {0.0f}, {0.0f}};
  for (int i = 0; i <= 50; i++) {
    const double x = static_cast<float>(0.2 * i);
    const double y = 3 * std::exp(-std::pow((x - 3) / 1.0, 2)) +
                     2 * std::exp(-std::pow((x - 7) / 1.5, 2)) + 0.05 * std::sin(1.7 * i * i);
    d.x.push_back(static_cast<float>(x));
    d.y.push_back(static_cast<float>(y));
    d.sig.push_back(0.05f);
  }
  return d;
}

void expectTwoGaussianFit(const std::vector<float>& a, Matrix& covar, float chisq) {
  // SciPy 1.10 optimize.curve_fit with absolute_sigma=True: parameters and standard errors.
  const double want[] = {
      0, 2.9925752884, 3.0049150047, 1.0011536148, 1.9829722075, 6.9924429642, 1.5070555756};
  const double error[] = {
      0, 0.0245063919, 0.0067557139, 0.0096870108, 0.0200640549, 0.0124612187, 0.0180686661};
  for (int l = 1; l <= 6; l++) {
    EXPECT_NEAR(a[l], want[l], 1e-3) << l;
    EXPECT_NEAR(std::sqrt(covar[l][l]), error[l], 1e-3 * error[l]) << l;
  }
  EXPECT_NEAR(chisq, 25.974424129, 1e-3);
}

TEST(Fitting, TwoGaussiansConvergeFromReasonableStart) {
  Data d = twoGaussianData();
  std::vector<float> a = oneBased({2.5f, 3.4f, 1.3f, 2.4f, 6.5f, 1.2f});
  int fit[7] = {0, 1, 1, 1, 1, 1, 1};
  Matrix covar(6, 6), alpha(6, 6);
  float chisq = 0.0f, lambda = -1.0f;
  fitToConvergence(d, a.data(), fit, 6, covar.get(), alpha.get(), &chisq, fgauss, &lambda);
  expectTwoGaussianFit(a, covar, chisq);
}

TEST(Fitting, OutOfOrderCallsNeverReachMissingState) {
  Data held = heldData();
  int heldFit[4] = {0, 1, 0, 1};
  Matrix covar(3, 3), alpha(3, 3);

  // A finish with no fit started: the covariance at a, a left as it was.
  {
    std::vector<float> a = oneBased({1, 0.5f, 1});
    float chisq = -1.0f, lambda = 0.0f;
    mrqmin(held.x.data(), held.y.data(), held.sig.data(), held.n(), a.data(), heldFit, 3,
           covar.get(), alpha.get(), &chisq, quadratic, &lambda);
    EXPECT_NEAR(covar[1][1], kHeldCov11, 1e-6);
    EXPECT_NEAR(covar[3][3], kHeldCov33, 1e-6);
    EXPECT_EQ(covar[2][2], 0.0f);
    EXPECT_NEAR(chisq, 5.71f, 1e-5);  // at a = (1, 0.5, 1), as mrqcof gives it
    EXPECT_EQ(a[1], 1.0f);
    EXPECT_EQ(a[3], 1.0f);
  }

  // A step with no fit started starts first and damps by the caller's lambda:
  // float32(float64(float32(0.01)) * 0.1) after success (NumPy 1.24), then goes on as usual.
  {
    std::vector<float> a = oneBased({0, 0.5f, 0});
    float chisq = -1.0f, lambda = 0.01f;
    mrqmin(held.x.data(), held.y.data(), held.sig.data(), held.n(), a.data(), heldFit, 3,
           covar.get(), alpha.get(), &chisq, quadratic, &lambda);
    EXPECT_EQ(lambda, 9.9999993108e-04f);
    fitToConvergence(held, a.data(), heldFit, 3, covar.get(), alpha.get(), &chisq, quadratic,
                     &lambda);
    expectHeldFitResult(a, covar, chisq);
  }

  // A second start, of another problem with more parameters, while a fit is held: the held
  // one is released and the new one runs with arrays of its own size.
  {
    std::vector<float> a = oneBased({0, 0.5f, 0});
    float chisq = -1.0f, lambda = -1.0f;
    mrqmin(held.x.data(), held.y.data(), held.sig.data(), held.n(), a.data(), heldFit, 3,
           covar.get(), alpha.get(), &chisq, quadratic, &lambda);
    Data gaussians = twoGaussianData();
    std::vector<float> g = oneBased({2.5f, 3.4f, 1.3f, 2.4f, 6.5f, 1.2f});
    int gaussianFit[7] = {0, 1, 1, 1, 1, 1, 1};
    Matrix covar6(6, 6), alpha6(6, 6);
    lambda = -1.0f;
    fitToConvergence(gaussians, g.data(), gaussianFit, 6, covar6.get(), alpha6.get(), &chisq,
                     fgauss, &lambda);
    expectTwoGaussianFit(g, covar6, chisq);
  }

  // A step whose problem has more parameters than the held fit: taken as a call with no fit.
  {
    std::vector<float> a = oneBased({0, 0.5f, 0});
    float chisq = -1.0f, lambda = -1.0f;
    mrqmin(held.x.data(), held.y.data(), held.sig.data(), held.n(), a.data(), heldFit, 3,
           covar.get(), alpha.get(), &chisq, quadratic, &lambda);
    Data gaussians = twoGaussianData();
    std::vector<float> g = oneBased({2.5f, 3.4f, 1.3f, 2.4f, 6.5f, 1.2f});
    int gaussianFit[7] = {0, 1, 1, 1, 1, 1, 1};
    Matrix covar6(6, 6), alpha6(6, 6);
    fitToConvergence(gaussians, g.data(), gaussianFit, 6, covar6.get(), alpha6.get(), &chisq,
                     fgauss, &lambda);
    expectTwoGaussianFit(g, covar6, chisq);
  }
}

TEST(Fitting, CovarianceSpreadOverHeldParameters) {
  // A 2 x 2 covariance of parameters 1 and 3 of four, by hand.
  Matrix cov(4, 4);
  cov[1][1] = 1.0f;
  cov[1][2] = cov[2][1] = 2.0f;
  cov[2][2] = 3.0f;
  cov[3][3] = cov[4][4] = cov[3][4] = 9.0f;  // leftovers outside the f x f block
  int fit[5] = {0, 1, 0, 1, 0};
  covsrt(cov.get(), 4, fit, 2);
  const float want[5][5] = {
      {0, 0, 0, 0, 0}, {0, 1, 0, 2, 0}, {0, 0, 0, 0, 0}, {0, 2, 0, 3, 0}, {0, 0, 0, 0, 0}};
  for (int i = 1; i <= 4; i++)
    for (int j = 1; j <= 4; j++) EXPECT_EQ(cov[i][j], want[i][j]) << i << "," << j;
}
