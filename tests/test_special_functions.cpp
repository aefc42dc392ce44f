// Special functions and p-value conversions against SciPy 1.10 and closed forms. Every
// argument is a float, so each reference was computed at the argument's float value.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>

#include "fuzzy_clustering/special_functions.h"

namespace {

// |got - want| within rel * |want| + abs.
::testing::AssertionResult near(double got, double want, double rel, double abs = 0.0) {
  const double tolerance = rel * std::fabs(want) + abs;
  if (std::fabs(got - want) <= tolerance) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "got " << got << ", want " << want << " (difference "
                                       << got - want << ", tolerance " << tolerance << ")";
}

struct LogGammaCase {
  double x, want;
};
// SciPy 1.10 scipy.special.gammaln.
const LogGammaCase kLogGamma[] = {
    {0.1, 2.252712651734206},
    {0.5, 0.5723649429247},
    {1.0, 0.0},
    {1.5, -0.12078223763524526},
    {2.0, 0.0},
    {3.7, 1.428072326665388},
    {10.0, 12.801827480081469},
    {50.5, 146.51925549072064},
    {171.6, 709.6573587630563},
    {1000.0, 5905.220423209181},
};

TEST(SpecialFunctions, LogGammaFollowsTheLanczosSeries) {
  // The six-term series is good to about 2e-10 in ln Gamma; the double arithmetic adds
  // rounding in proportion to the value.
  for (const LogGammaCase& c : kLogGamma)
    EXPECT_TRUE(near(gammln(c.x), c.want, 4 * DBL_EPSILON, 2e-10)) << "x = " << c.x;
  EXPECT_NEAR(gammln(1.0), 0.0, 1e-15);
  EXPECT_NEAR(gammln(2.0), 0.0, 1e-15);
}

struct UpperGammaCase {
  float a, x;
  double want;
};
// SciPy 1.10 scipy.special.gammaincc; x < a + 1 takes the series, the rest the fraction.
const UpperGammaCase kUpperGamma[] = {
    {0.5f, 0.1f, 0.654720844},   {0.5f, 2.0f, 0.0455002639},    {0.5f, 8.0f, 6.33424837e-05},
    {1.0f, 0.5f, 0.60653066},    {1.0f, 3.0f, 0.0497870684},    {2.5f, 1.0f, 0.849145036},
    {2.5f, 3.0f, 0.306218918},   {2.5f, 10.0f, 0.00124973056},  {5.0f, 2.0f, 0.947346983},
    {5.0f, 6.0f, 0.2850565},     {5.0f, 15.0f, 0.000856641211}, {10.0f, 5.0f, 0.968171943},
    {10.0f, 10.5f, 0.397132599}, {10.0f, 12.0f, 0.242392162},   {10.0f, 30.0f, 7.12175086e-06},
    {30.0f, 20.0f, 0.978181782}, {30.0f, 31.5f, 0.370668659},   {30.0f, 45.0f, 0.0073371993},
};

TEST(SpecialFunctions, UpperIncompleteGammaOverAGrid) {
  // The series and the fraction stop at a relative change of 3e-7, and their float terms
  // carry rounding that grows with the number of terms, about a for a near x.
  for (const UpperGammaCase& c : kUpperGamma)
    EXPECT_TRUE(near(gammq(c.a, c.x), c.want, 1e-6 + 2e-7 * c.a))
        << "a = " << c.a << ", x = " << c.x;
}

TEST(SpecialFunctions, UpperIncompleteGammaBoundaries) {
  for (float a : {0.25f, 1.0f, 7.5f}) EXPECT_EQ(gammq(a, 0.0f), 1.0f) << "a = " << a;
  EXPECT_NEAR(gammq(1.0f, 1.0f), 0.36787944117144233, 4 * FLT_EPSILON);  // exp(-1)

  // The series itself: P(a, 0) = 0, and ln Gamma(a) is delivered on every path.
  float p = -1.0f, gln = -1.0f;
  gser(&p, 3.0f, 0.0f, &gln);
  EXPECT_EQ(p, 0.0f);
  EXPECT_NEAR(gln, std::log(2.0), 4 * FLT_EPSILON);
  float q = -1.0f;
  gcf(&q, 1.0f, 4.0f, &gln);
  EXPECT_NEAR(q, std::exp(-4.0), 4 * FLT_EPSILON * std::exp(-4.0));  // Q(1, x) = exp(-x)
  EXPECT_NEAR(gln, 0.0f, 1e-7f);
}

TEST(SpecialFunctionsDeathTest, IncompleteGammaStopsOnBadArgumentsAndNonConvergence) {
  const char* invalid = "Invalid arguments in routine gammq";
  EXPECT_EXIT(gammq(0.0f, 1.0f), ::testing::ExitedWithCode(1), invalid);
  EXPECT_EXIT(gammq(-2.0f, 1.0f), ::testing::ExitedWithCode(1), invalid);
  EXPECT_EXIT(gammq(1.0f, -1.0f), ::testing::ExitedWithCode(1), invalid);
  float out, gln;
  EXPECT_EXIT(gser(&out, 1.0f, -0.5f, &gln), ::testing::ExitedWithCode(1),
              "x less than 0 in routine gser");
  // Near x = a a large shape needs far more than 100 terms or rounds.
  EXPECT_EXIT(gammq(1.0e5f, 1.0e5f), ::testing::ExitedWithCode(1),
              "a too large, ITMAX too small in routine gser");
  EXPECT_EXIT(gammq(1.0e5f, 1.00002e5f), ::testing::ExitedWithCode(1),
              "a too large, ITMAX too small in gcf");
}

struct BetaCase {
  float a, b, x;
  double want;
};
// SciPy 1.10 scipy.special.betainc.
const BetaCase kBeta[] = {
    {0.5f, 0.5f, 0.05f, 0.143566294},
    {0.5f, 0.5f, 0.3f, 0.369010128},
    {0.5f, 0.5f, 0.5f, 0.5},
    {0.5f, 0.5f, 0.8f, 0.704832774},
    {0.5f, 0.5f, 0.95f, 0.856433689},
    {2.0f, 3.0f, 0.05f, 0.0140187504},
    {2.0f, 3.0f, 0.3f, 0.348300021},
    {2.0f, 3.0f, 0.5f, 0.6875},
    {2.0f, 3.0f, 0.8f, 0.972800005},
    {2.0f, 3.0f, 0.95f, 0.99951875},
    {5.0f, 1.5f, 0.05f, 8.28130349e-07},
    {5.0f, 1.5f, 0.3f, 0.0056945968},
    {5.0f, 1.5f, 0.5f, 0.0644991096},
    {5.0f, 1.5f, 0.8f, 0.505560678},
    {5.0f, 1.5f, 0.95f, 0.910589179},
    {10.0f, 10.0f, 0.05f, 5.93933991e-09},
    {10.0f, 10.0f, 0.3f, 0.0325533656},
    {10.0f, 10.0f, 0.5f, 0.5},
    {10.0f, 10.0f, 0.8f, 0.99842088},
    {10.0f, 10.0f, 0.95f, 0.999999994},
    {30.0f, 2.0f, 0.05f, 2.74740282e-38},
    {30.0f, 2.0f, 0.3f, 4.52961023e-15},
    {30.0f, 2.0f, 0.5f, 1.49011612e-08},
    {30.0f, 2.0f, 0.8f, 0.00866558371},
    {30.0f, 2.0f, 0.95f, 0.536596785},
    {1.0f, 40.0f, 0.05f, 0.871487847},
    {1.0f, 40.0f, 0.3f, 0.999999363},
    {1.0f, 40.0f, 0.5f, 1.0},
};

TEST(SpecialFunctions, IncompleteBetaOverAGrid) {
  // The fraction converges to 3e-7 and the front factor is rounded to float; on the side
  // evaluated as 1 - (...) the float subtraction adds up to an ulp of 1.
  for (const BetaCase& c : kBeta)
    EXPECT_TRUE(near(betai(c.a, c.b, c.x), c.want, 1e-6, FLT_EPSILON))
        << "a = " << c.a << ", b = " << c.b << ", x = " << c.x;
}

TEST(SpecialFunctions, IncompleteBetaAtAndBeyondTheEnds) {
  for (float a : {0.5f, 2.0f, 12.0f}) {
    EXPECT_EQ(betai(a, 3.0f, 0.0f), 0.0f) << a;
    EXPECT_EQ(betai(a, 3.0f, 1.0f), 1.0f) << a;
  }
  EXPECT_EQ(betai(2.0f, 3.0f, 1.5f), 0.0f);
  EXPECT_EQ(betai(2.0f, 3.0f, -0.1f), 0.0f);
  // I_x(1, 1) = x and I_x(a, 1) = x^a, closed forms.
  EXPECT_NEAR(betai(1.0f, 1.0f, 0.375f), 0.375, 2 * FLT_EPSILON);
  EXPECT_NEAR(betai(3.0f, 1.0f, 0.5f), 0.125, 2 * FLT_EPSILON);
}

struct OneArgumentCase {
  float x;
  double want;
};
// SciPy 1.10 scipy.special.erfc.
const OneArgumentCase kErfc[] = {
    {-3.0f, 1.99997791},   {-1.5f, 1.96610515},   {-0.5f, 1.52049988},    {0.0f, 1.0},
    {0.25f, 0.72367361},   {0.5f, 0.479500122},   {1.0f, 0.157299207},    {1.5f, 0.0338948535},
    {2.0f, 0.00467773498}, {3.0f, 2.2090497e-05}, {4.0f, 1.54172579e-08},
};

TEST(SpecialFunctions, ComplementaryErrorFunction) {
  // The fit's fractional error is below 1.2e-7; the float t and the float -z*z add a few
  // ulps, the latter growing with z^2.
  for (const OneArgumentCase& c : kErfc)
    EXPECT_TRUE(near(erfcc(c.x), c.want, 1.2e-7 + FLT_EPSILON * (2 + c.x * c.x))) << c.x;
  EXPECT_NEAR(erfcc(0.0f), 1.0, 1.2e-7);
  for (float x : {0.1f, 0.7f, 1.3f, 2.9f, 6.0f})
    EXPECT_NEAR(erfcc(x) + erfcc(-x), 2.0f, 2 * FLT_EPSILON) << x;
}

// SciPy 1.10 scipy.special.kolmogorov.
const OneArgumentCase kKolmogorov[] = {
    {0.3f, 0.999990694},   {0.5f, 0.963945244},  {0.7f, 0.711235215},    {1.0f, 0.269999672},
    {1.36f, 0.0494858729}, {1.8f, 0.0030676224}, {2.5f, 7.45330634e-06}, {3.0f, 3.04599595e-08},
};

TEST(SpecialFunctions, KolmogorovSmirnovTail) {
  // Alternating float terms near 2 in magnitude for small lambda: an absolute error of a few
  // ulps of 2, and relative float accuracy in the tail.
  for (const OneArgumentCase& c : kKolmogorov)
    EXPECT_TRUE(near(probks(c.x), c.want, 4 * FLT_EPSILON, 8 * FLT_EPSILON)) << c.x;
  // The terms 2, -2, 2, ... never shrink: after 100 of them the fallback value.
  EXPECT_EQ(probks(0.0f), 1.0f);
}

struct FCase {
  float F;
  unsigned long df1, df2;
  double want;
};
// SciPy 1.10 scipy.stats.f.sf.
const FCase kF[] = {
    {0.5f, 3, 10, 0.690622246},   {1.0f, 1, 1, 0.5},           {2.5f, 4, 20, 0.0751466296},
    {4.96f, 1, 10, 0.0500876498}, {10.0f, 5, 5, 0.0122419165}, {3.0f, 2, 100, 0.0542883618},
};
struct TCase {
  float t;
  unsigned long df;
  double want;
};
// SciPy 1.10: 2 * scipy.stats.t.sf(|t|, df).
const TCase kT[] = {
    {0.5f, 5, 0.638298872},     {1.0f, 1, 0.5},
    {2.228f, 10, 0.0500117781}, {-2.228f, 10, 0.0500117781},
    {3.5f, 30, 0.00147680744},  {1.96f, 1000, 0.0502731805},
    {6.0f, 3, 0.00927271489},
};
// SciPy 1.10: 2 * scipy.stats.t.sf(|t|, n - 2) with t = r sqrt((n - 2) / (1 - r^2)).
const TCase kR[] = {
    {0.3f, 10, 0.399691449}, {-0.3f, 10, 0.399691449}, {0.632f, 10, 0.0499510984},
    {0.9f, 5, 0.0373860867}, {0.1f, 200, 0.158869699}, {0.99f, 4, 0.00999999046},
};

TEST(SpecialFunctions, StatisticToProbability) {
  // The beta function's argument df / (df + t^2) is rounded to float first; where it lies
  // close to 1 (many degrees of freedom) that rounding alone moves p by about 1e-5.
  const double rel = 2e-5;
  for (const FCase& c : kF)
    EXPECT_TRUE(near(F_to_p(c.F, c.df1, c.df2), c.want, rel)) << c.F << " " << c.df1;
  for (const TCase& c : kT) EXPECT_TRUE(near(t_to_p(c.t, c.df), c.want, rel)) << c.t;
  for (const TCase& c : kR) EXPECT_TRUE(near(r_to_p(c.t, c.df), c.want, rel)) << c.t;
}

TEST(SpecialFunctions, StatisticToProbabilityAtTheEnds) {
  EXPECT_EQ(F_to_p(0.0f, 3, 12), 1.0f);
  EXPECT_EQ(F_to_p(-1.0f, 3, 12), 0.0f);
  EXPECT_EQ(t_to_p(0.0f, 7), 1.0f);
  EXPECT_EQ(r_to_p(0.0f, 9), 1.0f);
  EXPECT_EQ(r_to_p(1.0f, 9), 0.0f);
  for (float t : {0.3f, 1.7f, 4.0f}) EXPECT_EQ(t_to_p(t, 12), t_to_p(-t, 12)) << t;
  EXPECT_NEAR(t_to_p(2.228f, 10), 0.05f, 1e-4f);
}

struct InverseCase {
  float p;
  unsigned long df1, df2;
  double want;
};
// SciPy 1.10: scipy.stats.f.isf(p, df1, df2); t.isf(p / 2, df) with df2 unused; for r,
// t / sqrt(n - 2 + t^2) with t = t.isf(p / 2, n - 2) and n in df1.
const InverseCase kInverseF[] = {
    {0.05f, 3, 20, 3.09839121214078},
    {0.01f, 2, 10, 7.559432157547899},
    {0.5f, 5, 5, 1.0000000000000004},
    {0.001f, 1, 30, 13.293014368437422},
};
const InverseCase kInverseT[] = {
    {0.05f, 10, 0, 2.2281388519649385}, {0.01f, 5, 0, 4.032142983557536},
    {0.5f, 20, 0, 0.6869544953430642},  {0.001f, 30, 0, 3.6459586349971094},
    {0.2f, 3, 0, 1.6377443572159065},
};
const InverseCase kInverseR[] = {
    {0.05f, 10, 0, 0.6318968646917198}, {0.01f, 20, 0, 0.5614354041528495},
    {0.5f, 12, 0, 0.21607231506365196}, {0.001f, 30, 0, 0.5703174489975339},
    {1e-6f, 10, 0, 0.9779892491819484},
};

TEST(SpecialFunctions, ProbabilityToStatisticBySearch) {
  // 25 moves whose step halves only at reversals end a few final steps from the exact
  // quantile: within 0.5 % of it.
  for (const InverseCase& c : kInverseF)
    EXPECT_TRUE(near(p_to_F(c.p, c.df1, c.df2), c.want, 5e-3)) << c.p << " " << c.df1;
  for (const InverseCase& c : kInverseT)
    EXPECT_TRUE(near(p_to_t(c.p, c.df1), c.want, 5e-3)) << c.p << " " << c.df1;
  for (const InverseCase& c : kInverseR)
    EXPECT_TRUE(near(p_to_r(c.p, c.df1), c.want, 5e-3)) << c.p << " " << c.df1;
}

TEST(SpecialFunctions, SearchesStopAtTheirBounds) {
  // No q is ever below p = 0, so every move goes up: the start plus 25 full steps.
  EXPECT_EQ(p_to_t(0.0f, 10), 54.0f);
  EXPECT_EQ(p_to_F(0.0f, 3, 12), 60.0f);
  for (float p : {1e-30f, 1e-12f, 1e-6f}) {
    EXPECT_LE(p_to_t(p, 10), 54.0f) << p;
    EXPECT_LE(p_to_F(p, 3, 12), 60.0f) << p;
  }
}

TEST(SpecialFunctions, CorrelationSearchStaysWithinPlusMinusOne) {
  // p = 0 climbs to r = 1, where r_to_p is 0, and is held there; unbounded it would go on
  // into values where r_to_p is NaN and end at 5.4.
  for (unsigned long n : {5ul, 10ul, 100ul}) EXPECT_EQ(p_to_r(0.0f, n), 1.0f) << n;
  // A tiny p whose path jumps over r = 1 (unbounded: 1.175 for n = 5) is pulled back to 1.
  EXPECT_EQ(p_to_r(1e-12f, 5), 1.0f);
  // Two pairs leave no degree of freedom: r_to_p is NaN everywhere but at 0 and 1, so every
  // comparison but the one at r = 1 sends the search up (unbounded it ends at 1.175).
  const float two = p_to_r(0.05f, 2);
  EXPECT_LE(two, 1.0f);
  EXPECT_GT(two, 0.99f);
  // A small p reaches 1 exactly after three moves up (0.4, 0.6, 0.8, 1.0) and turns back.
  const float r = p_to_r(1e-6f, 10);
  EXPECT_LT(r, 1.0f);
  EXPECT_GT(r, 0.8f);
  // Not a probability, but the search still ends inside the range.
  EXPECT_GE(p_to_r(1.5f, 10), -1.0f);
}

TEST(SpecialFunctions, ZTransform) {
  // Closed form sign(1 - p) * 2 * sqrt(-ln|1 - p|) at the float p.
  const OneArgumentCase cases[] = {
      {0.1f, 0.6491856970498068}, {0.3f, 1.194445412680933},   {0.9f, 3.034854101650025},
      {0.999f, 5.2565266683118},  {1.5f, -1.6651092223153954},
  };
  for (const OneArgumentCase& c : cases) EXPECT_TRUE(near(p_to_z(c.x), c.want, 4 * FLT_EPSILON));
  EXPECT_EQ(p_to_z(0.0f), 0.0f);
  EXPECT_NEAR(p_to_z(0.5f), 1.6651092223153954, 4 * FLT_EPSILON);  // 2 sqrt(ln 2)
  // p = 1 uses 1 - p = 2^-23: sqrt(92 ln 2); the float below 1 gives 2 sqrt(24 ln 2).
  EXPECT_NEAR(p_to_z(1.0f), 7.985583298138901, 8 * FLT_EPSILON);
  EXPECT_NEAR(p_to_z(std::nextafter(1.0f, 0.0f)), 8.157335921350471, 8 * FLT_EPSILON);
}

}  // namespace
