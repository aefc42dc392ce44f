// Rescalings and shape descriptors of time courses.
#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <numeric>
#include <random>
#include <vector>

#include "fuzzy_clustering/shape_features.h"
#include "support/float_matrix.h"

namespace {

using float_matrix::Matrix;

// The tolerance is relative for references larger than 1 in magnitude and absolute below that:
// with ulps = 4, a want of -4 allows 16 FLT_EPSILON, while a want of 0.37 or 0 allows 4. Without
// the floor of 1 a reference of 0 would demand an exact match.
void expectRelativelyNear(float got, double want, double ulps, const char* source) {
  EXPECT_NEAR(got, want, ulps * FLT_EPSILON * std::max(1.0, std::fabs(want))) << source;
}

}  // namespace

TEST(ShapeFeatures, BubbleSortCarriesPositionsAndKeepsTiesInOrder) {
  struct Case {
    std::vector<float> a, sorted;
    std::vector<int> positions;
  };
  // Each position is the 0-based index the value had before sorting: {3, 1, 2} becomes {1, 2, 3},
  // whose values came from 1, 2 and 0. In the second case the two 2s came from 0 and 2 and must
  // stay in that order.
  const Case cases[] = {
      {{3, 1, 2}, {1, 2, 3}, {1, 2, 0}},
      {{2, 1, 2}, {1, 2, 2}, {1, 0, 2}},
      {{5}, {5}, {0}},
  };
  for (const Case& c : cases) {
    std::vector<float> a = c.a;
    // The -1 is no valid index, so the routine has to fill in the starting positions itself; the
    // caller does not number them.
    std::vector<int> p(a.size(), -1);
    bubbleSortInd(a.data(), p.data(), static_cast<int>(a.size()));
    EXPECT_EQ(a, c.sorted);
    EXPECT_EQ(p, c.positions);
  }
}

TEST(ShapeFeatures, BubbleSortMatchesAStableSortOnRandomInput) {
  std::mt19937 rng(11);
  std::uniform_int_distribution<int> small(0, 5);  // many ties
  for (int trial = 0; trial < 50; trial++) {
    // Lengths run from 1 to 17. With six possible values, a series of seven or more must contain a
    // tie.
    const int n = 1 + trial % 17;
    std::vector<float> a(static_cast<std::size_t>(n));
    for (float& x : a) x = static_cast<float>(small(rng));
    std::vector<int> want(a.size());
    std::iota(want.begin(), want.end(), 0);
    // Sorting the indices stably by value gives the one permutation that keeps equal values in
    // index order, so the positions can be compared exactly.
    std::stable_sort(want.begin(), want.end(), [&](int i, int j) { return a[i] < a[j]; });

    std::vector<float> sorted = a;
    std::vector<int> p(a.size());
    bubbleSortInd(sorted.data(), p.data(), n);
    EXPECT_EQ(p, want);
    for (int t = 0; t < n; t++) EXPECT_EQ(sorted[t], a[p[t]]);
  }
}

TEST(ShapeFeatures, PearsonCorrelation) {
  struct Case {
    std::vector<float> x, y;
    double want;
    const char* source;
  };
  const Case cases[] = {
      {{1, 2, 3}, {2, 4, 6}, 1.0, "exact linear"},
      {{1, 2, 3}, {3, 2, 1}, -1.0, "exact anti-linear"},
      {{1, 2, 3}, {5, 5, 5}, 0.0, "constant series"},
      {{0.5f, 1.5f, -2, 4, 3.25f, -1, 0.75f, 2.5f},
       {2, -1, 0.5f, 3, 1, -2.5f, 4, 0.25f},
       0.3719882097003165,
       "NumPy 1.24 corrcoef"},
  };
  for (const Case& c : cases) {
    std::vector<float> x = c.x, y = c.y;
    x.insert(x.begin(), 0.0f);  // 1-based
    y.insert(y.begin(), 0.0f);
    // 99 lies outside the range of a correlation, so a result that was never written fails the
    // check.
    float r = 99.0f;
    // The count is that of the unpadded series; x and y each hold one element more because of the
    // filler at index 0.
    pearsn2(x.data(), y.data(), c.x.size(), &r);
    expectRelativelyNear(r, c.want, 8, c.source);
  }
  float r = 99.0f, none = 0.0f;
  pearsn2(&none, &none, 0, &r);
  EXPECT_EQ(r, 0.0f) << "an empty series";
}

TEST(ShapeFeatures, LogarithmicAndExponentialRescalings) {
  struct Case {
    // The arguments are input, count and output, the same for the three rescalings, so one table
    // can drive them all.
    void (*rescale)(float*, int, float*);
    std::vector<float> x;
    std::vector<double> want;
    const char* source;
  };
  const float e = static_cast<float>(M_E);
  // Each result runs from 0 at the smallest transformed value to 1 at the largest. For {e^2, 1/e,
  // 1} the |ln| values are 2, 1, 0, giving 1, 0.5, 0. For {-1000, 10, 100} ln|x| is about 6.9,
  // 2.3, 4.6; less the minimum and divided by the range of 4.6 this gives 1, 0, 0.5.
  const Case cases[] = {
      {norm_log1, {1, e, e * e}, {0, 0.5, 1}, "|ln| of 1, e, e^2"},
      {norm_log1, {e * e, 1 / e, 1}, {1, 0.5, 0}, "|ln| folds values below 1"},
      {norm_exp, {0, std::log(2.0f), std::log(3.0f)}, {0, 0.5, 1}, "e^x of 0, ln 2, ln 3"},
      {norm_log2, {1, -10, 100}, {0, 0.5, 1}, "ln|x| of 1, 10, 100"},
      {norm_log2, {-1000, 10, 100}, {1, 0, 0.5}, "ln|x| shifted by its minimum"},
  };
  for (const Case& c : cases) {
    std::vector<float> x = c.x, y(c.x.size(), -7.0f);
    c.rescale(x.data(), static_cast<int>(x.size()), y.data());
    for (std::size_t t = 0; t < y.size(); t++) expectRelativelyNear(y[t], c.want[t], 4, c.source);
    EXPECT_EQ(x, c.x) << "input left unchanged: " << c.source;
  }
  float x = 2.0f, y = -7.0f;
  norm_log1(&x, 0, &y);
  norm_exp(&x, 0, &y);
  norm_log2(&x, 0, &y);
  EXPECT_EQ(y, -7.0f) << "n = 0 writes nothing";
}

TEST(ShapeFeatures, BandNormalisationScalesRowsThenBands) {
  // The rows have maxima 4 and 8 and are divided by them first. The columns of the result then
  // have maxima 0.5, 1, 0.25, 0.25, 1, and dividing by those gives the second table. Scaling the
  // bands first would give other numbers.
  Matrix b(2, 5, {2, 4, 1, 1, 1, 1, 1, 1, 1, 8});
  Matrix out(2, 5);
  norm_bands(b, 2, out);
  const float wantB[2][5] = {{0.5f, 1, 0.25f, 0.25f, 0.25f}, {0.125f, 0.125f, 0.125f, 0.125f, 1}};
  const float wantOut[2][5] = {{1, 1, 1, 1, 0.25f}, {0.25f, 0.125f, 0.5f, 0.5f, 1}};
  for (int i = 0; i < 2; i++) {
    for (int k = 0; k < 5; k++) {
      // The row step is written back into b, so a caller that still needs the raw values must keep
      // a copy.
      EXPECT_EQ(b[i][k], wantB[i][k]) << i << "," << k;  // powers of two: exact
      EXPECT_EQ(out[i][k], wantOut[i][k]) << i << "," << k;
    }
  }
}

TEST(ShapeFeatures, SkewnessAndExcessKurtosis) {
  // Both use the sample standard deviation (divisor n - 1) and the plain mean of the powers:
  // skew = m3 / s^3 = SciPy's biased skew * ((n - 1) / n)^1.5, and
  // kurt = m4 / s^4 - 3 = (SciPy's biased kurtosis + 3) * ((n - 1) / n)^2 - 3.
  struct Case {
    std::vector<float> x;
    double skew, kurt;
    const char* source;
  };
  // For any three values that are not all equal, with S the sum of squared deviations, m4 is S^2 /
  // 6 and s^4 is S^2 / 4. The ratio is 2/3 whatever the values, hence -7/3.
  const Case cases[] = {
      {{1, 2, 3}, 0.0, -7.0 / 3.0, "symmetric; three distinct values give -7/3"},
      {{1, 2, 6}, 0.3239695482936233, -7.0 / 3.0, "SciPy 1.10 stats.skew, rescaled"},
      {{-4, 0.5f, 10}, 0.22050933937320813, -7.0 / 3.0, "SciPy 1.10 stats.skew, rescaled"},
      {{0.5f, 1.5f, -2, 4, 3.25f, -1, 0.75f, 2.5f},
       -0.1430691680256745,
       -1.5311169065821149,
       "SciPy 1.10 stats.skew and stats.kurtosis, rescaled"},
  };
  for (const Case& c : cases) {
    const int L = static_cast<int>(c.x.size());
    Matrix X(2, L);
    for (int t = 0; t < L; t++) {
      X[0][t] = c.x[t];
      X[1][t] = 3.0f;  // a constant second row: 0 / 0
    }
    float s[2], k[2];
    skew(X, 2, L, s);
    kurt(X, 2, L, k);
    EXPECT_NEAR(s[0], c.skew, 32 * FLT_EPSILON) << c.source;
    expectRelativelyNear(k[0], c.kurt, 16, c.source);
    // NaN compares unequal even to itself, so isnan is needed here in place of an equality check.
    EXPECT_TRUE(std::isnan(s[1]) && std::isnan(k[1])) << "a constant series has sigma = 0";
    for (int t = 0; t < L; t++) EXPECT_EQ(X[0][t], c.x[t]) << "input left unchanged";
  }
}

TEST(ShapeFeatures, EntropyInBitsOverPositiveValues) {
  struct Case {
    std::vector<float> x;
    double want;
    const char* source;
  };
  // The sum is -x log2 x over the values as given, with no division by their total. That is why
  // {2, 2} yields a negative result.
  const Case cases[] = {
      {{0.5f, 0.5f}, 1.0, "two equal halves: 1 bit"},
      {{0.25f, 0.25f, 0.25f, 0.25f}, 2.0, "four equal quarters: 2 bits"},
      {{0.1f, 0.2f, 0.3f, 0.4f}, 1.8464393446710157, "SciPy 1.10 stats.entropy, base 2"},
      {{0.5f, -3, 0, 0.5f}, 1.0, "values of 0 and below are skipped"},
      {{2, 2}, -4.0, "not rescaled: -2 * (2 log2 2)"},
  };
  for (const Case& c : cases) {
    const int L = static_cast<int>(c.x.size());
    Matrix X(1, L, c.x);
    float h = 99.0f;
    entropy(X, 1, L, &h);
    expectRelativelyNear(h, c.want, 4, c.source);
  }
  Matrix none(1, 2, {1, 0});
  float h = 99.0f;
  entropy(none, 1, 2, &h);
  EXPECT_EQ(h, 0.0f);
  // The equality above holds for both zeros, so only the sign bit can tell them apart.
  EXPECT_TRUE(std::signbit(h)) << "1 log2 1 = 0 and 0 skipped: negative zero";
}

TEST(ShapeFeatures, LagOneAutocorrelationOfColumns) {
  struct Case {
    std::vector<float> x;
    double want;
    const char* source;
  };
  // The first case has deviations -1.5, -0.5, 0.5, 1.5. The lagged products sum to 0.75 - 0.25 +
  // 0.75 = 1.25, and the squares of the first three to 2.25 + 0.25 + 0.25 = 2.75; the last square
  // is left out.
  const Case cases[] = {
      {{1, 2, 3, 4}, 1.25 / 2.75, "closed form: z sums 1.25 and 2.75 in units of 1/sigma^2"},
      {{1, -1, 1, -1}, -1.0, "alternating"},
      {{0.5f, 1.5f, -2, 4, 3.25f, -1, 0.75f, 2.5f},
       -0.3051156271899089,
       "NumPy 1.24, sum z[t]z[t+1] / sum z[t]^2 over t < L - 1"},
  };
  for (const Case& c : cases) {
    // Two columns: the case and its negation, which has the same autocorrelation.
    const int L = static_cast<int>(c.x.size());
    // Time runs down the rows here, whereas the skewness, kurtosis and entropy tests keep one
    // series per row.
    Matrix X(L, 2);
    for (int t = 0; t < L; t++) {
      X[t][0] = c.x[t];
      X[t][1] = -c.x[t];
    }
    float ac[2], absAc[2];
    IC_autocorr(X, L, 2, ac, absAc);
    for (int i = 0; i < 2; i++) {
      expectRelativelyNear(ac[i], c.want, 16, c.source);
      EXPECT_EQ(absAc[i], std::fabs(ac[i])) << c.source;
    }
  }
}

TEST(ShapeFeatures, ColumnRescalingWorksOnEachColumnAlone) {
  // The columns are {2, 4, 6} and {-1, 1, 0}, rescaled in place by their own minimum and range: (4
  // - 2) / 4 = 0.5 and (0 + 1) / 2 = 0.5. A range shared by both columns would not give these
  // values.
  Matrix X(3, 2, {2, -1, 4, 1, 6, 0});
  ICA_tscale(X, 3, 2);
  const float want[3][2] = {{0, 0}, {0.5f, 1}, {1, 0.5f}};
  for (int t = 0; t < 3; t++)
    for (int i = 0; i < 2; i++) EXPECT_EQ(X[t][i], want[t][i]) << t << "," << i;
}

TEST(ShapeFeatures, RankingFindsTheBestAbsoluteCorrelation) {
  const std::vector<float> u = {0.5f, 1.5f, -2, 4, 3.25f, -1, 0.75f, 2.5f};
  const std::vector<float> y = {2, -1, 0.5f, 3, 1, -2.5f, 4, 0.25f};
  const int L = 8;
  // References: y (r = 0.372), 1 - 2u (r = -1), u (r = +1, ties with the one before).
  Matrix A(L, 3);
  Matrix B(L, 2);
  for (int t = 0; t < L; t++) {
    A[t][0] = y[t];
    A[t][1] = 1.0f - 2.0f * u[t];
    A[t][2] = u[t];
    B[t][0] = u[t];
    B[t][1] = y[t];
  }
  float best[2], number[2], sd[2];
  // The references are the columns of A and the series to rank are the columns of B. Each output
  // has one entry per column of B, and number counts references from 1, stored as a float.
  ICA_rank_tc(A, B, 3, L, 2, best, number, sd);
  EXPECT_NEAR(best[0], 1.0f, 4 * FLT_EPSILON);
  EXPECT_EQ(number[0], 2.0f) << "|r| = 1 first reached by reference 2";
  expectRelativelyNear(sd[0], 2.0561319440708496, 4, "NumPy 1.24 std, ddof=1");
  EXPECT_NEAR(best[1], 1.0f, 4 * FLT_EPSILON);
  EXPECT_EQ(number[1], 1.0f);

  // Two identical references that both correlate best: the first wins.
  Matrix twins(L, 2);
  // Scaling by 3 leaves the correlation with u at 1, so both columns tie exactly.
  for (int t = 0; t < L; t++) twins[t][0] = twins[t][1] = 3.0f * u[t];
  ICA_rank_tc(twins, B, 2, L, 1, best, number, sd);
  EXPECT_EQ(number[0], 1.0f);

  // No reference at all, or only a constant one: best value 0, number 1.
  ICA_rank_tc(A, B, 0, L, 1, best, number, sd);
  // The earlier call left a value near 1 in best[0], so the 0 has to be written even when there is
  // no reference to compare.
  EXPECT_EQ(best[0], 0.0f);
  EXPECT_EQ(number[0], 1.0f);
  Matrix flat(L, 1);
  for (int t = 0; t < L; t++) flat[t][0] = 4.0f;
  ICA_rank_tc(flat, B, 1, L, 1, best, number, sd);
  EXPECT_EQ(best[0], 0.0f);
  // Number 1 also appears when nothing correlates, so it means a match only when read together
  // with the best value.
  EXPECT_EQ(number[0], 1.0f);
}
