// Two-sample tests, correlations and line fits: the small cases worked by hand (closed forms)
// and one data set per routine against SciPy 1.10. The data sets are float values; SciPy saw
// them widened to double.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <vector>

#include "fuzzy_clustering/statistical_tests.h"

namespace {

// Marks an out-parameter that a routine must leave alone.
constexpr float kUntouched = -12345.0f;

// A 1-based view of a series: element 0 is padding so that data()[1] is the first value.
struct Series {
  std::vector<float> values;
  Series(std::initializer_list<float> v) : values(1, 0.0f) { values.insert(values.end(), v); }
  float* at1() { return values.data(); }
  unsigned long size() const { return values.size() - 1; }
};

// Float sums over a handful of values: a few ulps, amplified a little by cancellation.
constexpr double kRel = 1e-5;

// SciPy 1.10 data sets.
Series sampleA() { return {2.1f, 3.4f, 1.9f, 5.6f, 4.4f, 3.3f, 2.8f}; }
Series sampleB() { return {4.2f, 5.1f, 3.9f, 6.3f, 5.8f, 4.7f, 6.0f, 5.5f}; }

TEST(StatisticalTests, StudentTOnSmallCases) {
  // Means 2 and 5, both variances 1: t = -3 / sqrt(2/3) for pooled and separate variances.
  const double want = -3.0 / std::sqrt(2.0 / 3.0);
  Series x1{1, 2, 3}, x2{4, 5, 6};
  float t = kUntouched, p = kUntouched;
  ttest(x1.at1(), 3, x2.at1(), 3, &t, &p);
  EXPECT_NEAR(t, want, 4 * FLT_EPSILON * std::fabs(want));
  EXPECT_EQ(p, kUntouched);
  t = kUntouched;
  tutest(x1.at1(), 3, x2.at1(), 3, &t, &p);
  EXPECT_NEAR(t, want, 4 * FLT_EPSILON * std::fabs(want));
  EXPECT_EQ(p, kUntouched);

  // Two constant samples: no spread, t = 0 from both.
  Series c1{2, 2, 2}, c2{7, 7, 7, 7};
  t = kUntouched;
  ttest(c1.at1(), 3, c2.at1(), 4, &t, &p);
  EXPECT_EQ(t, 0.0f);
  t = kUntouched;
  tutest(c1.at1(), 3, c2.at1(), 4, &t, &p);
  EXPECT_EQ(t, 0.0f);
  EXPECT_EQ(p, kUntouched);

  // One constant sample is no exception: (2 - 3) / sqrt(0 + (14/3) / 4) = -1 / sqrt(7/6).
  Series v{1, 2, 3, 6};
  tutest(c1.at1(), 3, v.at1(), 4, &t, &p);
  EXPECT_NEAR(t, -1.0 / std::sqrt(7.0 / 6.0), 4 * FLT_EPSILON);
  EXPECT_EQ(p, kUntouched);
}

TEST(StatisticalTests, StudentTAgainstSciPy) {
  Series a = sampleA(), b = sampleB();
  float t, p = kUntouched;
  ttest(a.at1(), a.size(), b.at1(), b.size(), &t, &p);
  EXPECT_NEAR(t, -3.250832063149293, kRel * 3.25);  // scipy.stats.ttest_ind
  tutest(a.at1(), a.size(), b.at1(), b.size(), &t, &p);
  EXPECT_NEAR(t, -3.1619590897224126, kRel * 3.16);  // ttest_ind(equal_var=False)
  EXPECT_EQ(p, kUntouched);
}

TEST(StatisticalTests, KolmogorovSmirnovStatistic) {
  float d = kUntouched, p = kUntouched;
  Series x1{3, 1, 2}, x2{6, 4, 5};
  kstwo(x1.at1(), 3, x2.at1(), 3, &d, &p);
  EXPECT_EQ(d, 1.0f);
  EXPECT_EQ(p, kUntouched);
  EXPECT_EQ(x1.values, (std::vector<float>{0, 1, 2, 3}));  // left sorted
  EXPECT_EQ(x2.values, (std::vector<float>{0, 4, 5, 6}));

  // Equal values step both distributions together, so identical samples give 0.
  Series y1{2, 9, 4, 4}, y2{4, 2, 4, 9};
  kstwo(y1.at1(), 4, y2.at1(), 4, &d, &p);
  EXPECT_EQ(d, 0.0f);

  Series empty{}, some{1, 2};
  d = kUntouched;
  kstwo(empty.at1(), 0, some.at1(), 2, &d, &p);
  EXPECT_EQ(d, 0.0f);

  Series a = sampleA(), b = sampleB();
  kstwo(a.at1(), a.size(), b.at1(), b.size(), &d, &p);
  EXPECT_NEAR(d, 0.7142857142857143, 2 * FLT_EPSILON);  // scipy.stats.ks_2samp statistic
  EXPECT_EQ(p, kUntouched);
}

struct SpearmanResult {
  float d = kUntouched, zd = kUntouched, probd = kUntouched, rs = kUntouched, probrs = kUntouched;
};
SpearmanResult spearman(Series& x, Series& y) {
  SpearmanResult r;
  spear(x.at1(), y.at1(), x.size(), &r.d, &r.zd, &r.probd, &r.rs, &r.probrs);
  return r;
}

TEST(StatisticalTests, SpearmanOnSmallCases) {
  // Concordant: D = 0, rS = 1. n = 5: E = 120 / 6 = 20, V = 4 * 25 * 36 / 36 = 100, so
  // zD = -2 and pD = erfc(sqrt 2) = 0.0455002639 (SciPy 1.10 erfc).
  Series x{1, 2, 3, 4, 5}, y{10, 20, 30, 40, 50};
  SpearmanResult r = spearman(x, y);
  EXPECT_EQ(r.d, 0.0f);
  EXPECT_NEAR(r.rs, 1.0f, 2 * FLT_EPSILON);
  EXPECT_NEAR(r.zd, -2.0f, 4 * FLT_EPSILON);
  EXPECT_NEAR(r.probd, 0.0455002639, 1e-6);
  EXPECT_EQ(r.probrs, kUntouched);
  EXPECT_EQ(x.values, (std::vector<float>{0, 1, 2, 3, 4, 5}));  // the caller's data unchanged
  EXPECT_EQ(y.values, (std::vector<float>{0, 10, 20, 30, 40, 50}));

  // Ties: ranks 1, 2.5, 2.5, 4 against 1..4, D = 0.5, T1 = 6, K = 60:
  // rS = (1 - (6/60)(0.5 + 6/12)) / sqrt(1 - 6/60) = sqrt(0.9).
  Series t{1, 2, 2, 3}, u{1, 2, 3, 4};
  r = spearman(t, u);
  EXPECT_EQ(r.d, 0.5f);
  EXPECT_NEAR(r.rs, std::sqrt(0.9), 4 * FLT_EPSILON);

  // One series a single tie group: rS = pRS = 0, zD and pD left alone.
  Series flat{3, 3, 3, 3};
  r = spearman(u, flat);
  EXPECT_EQ(r.rs, 0.0f);
  EXPECT_EQ(r.probrs, 0.0f);
  EXPECT_EQ(r.zd, kUntouched);
  EXPECT_EQ(r.probd, kUntouched);
}

TEST(StatisticalTests, SpearmanAgainstSciPy) {
  // Ties in both series. rho from scipy.stats.spearmanr; D, zD and pD from rankdata with
  // E = K/6 - (T1 + T2)/12, V = (n - 1) n^2 (n + 1)^2 / 36 (1 - T1/K)(1 - T2/K) in NumPy.
  Series x{2.1f, 3.4f, 1.9f, 5.6f, 4.4f, 3.3f, 2.8f, 3.4f};
  Series y{1.0f, 2.2f, 1.5f, 4.1f, 2.9f, 2.9f, 2.0f, 3.1f};
  const SpearmanResult r = spearman(x, y);
  EXPECT_EQ(r.d, 11.0f);
  EXPECT_NEAR(r.rs, 0.8674698795180722, kRel);
  EXPECT_NEAR(r.zd, -2.2951095710439824, kRel * 2.3);
  EXPECT_NEAR(r.probd, 0.0217268457184402, kRel * 0.0217);
  EXPECT_EQ(r.probrs, kUntouched);
}

TEST(StatisticalTests, PearsonCorrelation) {
  Series x{1, 2, 3, 4, 5}, line{3, 5, 7, 9, 11}, flat{4, 4, 4, 4, 4};
  float r = kUntouched, p = kUntouched, z = kUntouched;
  pearsn(x.at1(), line.at1(), 5, &r, &p, &z);
  EXPECT_NEAR(r, 1.0f, 2 * FLT_EPSILON);
  pearsn(x.at1(), flat.at1(), 5, &r, &p, &z);
  EXPECT_EQ(r, 0.0f);
  EXPECT_EQ(p, kUntouched);
  EXPECT_EQ(z, kUntouched);
  r = kUntouched;
  pearsn(x.at1(), line.at1(), 0, &r, &p, &z);
  EXPECT_EQ(r, 0.0f);

  pearsn_prob(x.at1(), flat.at1(), 5, &r, &p, &z);
  EXPECT_EQ(r, 0.0f);
  EXPECT_EQ(p, 1.0f);
  EXPECT_EQ(z, kUntouched);

  // scipy.stats.pearsonr: r and its two-sided p over n - 2 degrees of freedom.
  Series a{1, 2, 3, 4, 5, 6}, b{1.3f, 2.1f, 2.8f, 4.6f, 4.9f, 6.4f};
  pearsn(a.at1(), b.at1(), 6, &r, &p, &z);
  EXPECT_NEAR(r, 0.9875666693180435, kRel);
  pearsn_prob(a.at1(), b.at1(), 6, &r, &p, &z);
  EXPECT_NEAR(r, 0.9875666693180435, kRel);
  // r near 1 makes p sensitive to r's last bits: d ln p / d ln r is about 80 here.
  EXPECT_NEAR(p, 0.00023092054769994618, 1e-4 * 0.00023092);
  EXPECT_EQ(z, kUntouched);
}

struct RunningSums {
  float n = 0, sx = 0, sy = 0, sxx = 0, syy = 0, sxy = 0;
};

TEST(StatisticalTests, IncrementalRegressionUsesRunningMeans) {
  RunningSums s;
  float a = kUntouched, b = kUntouched, ybar = kUntouched;
  regr_inc(1, 2, s.n, s.sx, s.sy, s.sxx, s.syy, s.sxy, &a, &b, &ybar);
  EXPECT_EQ(s.n, 1.0f);
  EXPECT_EQ(b, 0.0f);  // Sxx = 0
  EXPECT_EQ(ybar, 2.0f);
  EXPECT_EQ(a, 2.0f);

  // Deviations about the running means: Sxx = 0 + 0.25 + 1, Sxy = 0 + 0.5 + 2, Syy = 0 + 1 + 4
  // (the exact centred sums would be 2, 4 and 8).
  s = RunningSums();
  const float pairs[3][2] = {{0, 1}, {1, 3}, {2, 5}};
  for (const auto& xy : pairs)
    regr_inc(xy[0], xy[1], s.n, s.sx, s.sy, s.sxx, s.syy, s.sxy, &a, &b, &ybar);
  EXPECT_EQ(s.n, 3.0f);
  EXPECT_EQ(s.sx, 3.0f);
  EXPECT_EQ(s.sy, 9.0f);
  EXPECT_EQ(s.sxx, 1.25f);
  EXPECT_EQ(s.sxy, 2.5f);
  EXPECT_EQ(s.syy, 5.0f);
  EXPECT_EQ(b, 2.0f);
  EXPECT_EQ(ybar, 3.0f);
  EXPECT_EQ(a, 1.0f);
}

TEST(StatisticalTests, IncrementalPearson) {
  RunningSums s;
  float r = kUntouched;
  pearsn_inc(0, 1, s.n, s.sx, s.sy, s.sxx, s.syy, s.sxy, &r);
  EXPECT_EQ(r, 0.0f);  // no spread yet
  // (1, 3): dx = 0.5, dy = 1; (2, 2): dx = 1, dy = 0. Sxx = 1.25, Syy = 1, Sxy = 0.5, so
  // r = 0.5 / sqrt(1.25) = 1 / sqrt(5), where the exact r of the three points is 0.5.
  pearsn_inc(1, 3, s.n, s.sx, s.sy, s.sxx, s.syy, s.sxy, &r);
  pearsn_inc(2, 2, s.n, s.sx, s.sy, s.sxx, s.syy, s.sxy, &r);
  EXPECT_EQ(s.sxx, 1.25f);
  EXPECT_EQ(s.syy, 1.0f);
  EXPECT_EQ(s.sxy, 0.5f);
  EXPECT_NEAR(r, 1.0 / std::sqrt(5.0), 2 * FLT_EPSILON);
}

struct FitResult {
  float a = kUntouched, b = kUntouched, siga = kUntouched, sigb = kUntouched, chi2 = kUntouched,
        q = kUntouched;
};
FitResult lineFit(Series& x, Series& y, float* sig, int weighted) {
  FitResult f;
  fit(x.at1(), y.at1(), static_cast<int>(x.size()), sig, weighted, &f.a, &f.b, &f.siga, &f.sigb,
      &f.chi2, &f.q);
  return f;
}

TEST(StatisticalTests, LineFitThroughCollinearPoints) {
  Series x{0, 1, 2}, y{1, 3, 5};
  const FitResult f = lineFit(x, y, nullptr, 0);
  EXPECT_EQ(f.a, 1.0f);
  EXPECT_EQ(f.b, 2.0f);
  EXPECT_EQ(f.chi2, 0.0f);
  EXPECT_EQ(f.q, 1.0f);
  EXPECT_EQ(f.siga, 0.0f);
  EXPECT_EQ(f.sigb, 0.0f);

  // Two points leave no degree of freedom: the error scale is 0 / 0, with no report.
  Series x2{0, 1}, y2{1, 3};
  const FitResult g = lineFit(x2, y2, nullptr, 0);
  EXPECT_FALSE(std::isfinite(g.siga));
  EXPECT_FALSE(std::isfinite(g.sigb));
}

TEST(StatisticalTests, LineFitAgainstSciPy) {
  Series x{1, 2, 3, 4, 5, 6}, y{1.3f, 2.1f, 2.8f, 4.6f, 4.9f, 6.4f};
  // scipy.stats.linregress: slope, intercept, stderr, intercept_stderr; chi2 the sum of the
  // squared residuals.
  const FitResult u = lineFit(x, y, nullptr, 0);
  EXPECT_NEAR(u.b, 1.0200000354221888, kRel);
  EXPECT_NEAR(u.a, 0.11333319346110082, kRel * 0.113);
  EXPECT_NEAR(u.sigb, 0.08118174123314661, kRel * 0.081);
  EXPECT_NEAR(u.siga, 0.3161574594453813, kRel * 0.316);
  EXPECT_NEAR(u.chi2, 0.46133325767518885, kRel * 0.461);
  EXPECT_EQ(u.q, 1.0f);

  // Weighted least squares in NumPy: coefficients and their standard errors from the
  // inverse of A^T W A, Q = scipy.stats.chi2.sf(chi2, n - 2).
  Series sig{0.1f, 0.2f, 0.1f, 0.3f, 0.2f, 0.4f};
  const FitResult w = lineFit(x, y, sig.at1(), 1);
  EXPECT_NEAR(w.a, 0.27707665456498987, kRel * 0.277);
  EXPECT_NEAR(w.b, 0.9164117051476119, kRel);
  EXPECT_NEAR(w.siga, 0.1244840172119005, kRel * 0.124);
  EXPECT_NEAR(w.sigb, 0.044126509955047896, kRel * 0.044);
  EXPECT_NEAR(w.chi2, 13.537647078595626, kRel * 13.5);
  EXPECT_NEAR(w.q, 0.008926732995272812, kRel * 0.00893);
}

TEST(StatisticalTestsDeathTest, WeightedFitNeedsThreePoints) {
  Series x{0, 1}, y{1, 3}, sig{1, 1};
  EXPECT_EXIT(lineFit(x, y, sig.at1(), 1), ::testing::ExitedWithCode(1),
              "Invalid arguments in routine gammq");
}

}  // namespace
