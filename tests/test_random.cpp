// Uniform and normal deviates. The reference values come from a few lines of Python that run
// the recurrence seed <- seed * 16807 mod (2^31 - 1) with plain integer arithmetic, fill the
// 32-entry shuffle table after eight discarded steps, return the displaced entry / (2^31 - 1)
// rounded to float, and apply the polar method in float32 (NumPy) for the normal deviates.
//
// The generators' state is process-wide: every test restarts the stream with a negative seed,
// and the tests of gasdev first use up any deviate that an earlier test left saved.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "fuzzy_clustering/random.h"

namespace {

constexpr long kModulus = 2147483647;

// Returns gasdev to its drawing phase: a call that drew (the seed moved) has saved a partner,
// which one more call hands out.
void useUpSavedDeviate(long* seed) {
  const long before = *seed;
  gasdev(seed);
  if (*seed != before) gasdev(seed);
}

TEST(Random, FirstResultsFromSeedMinusOne) {
  const float want[] = {0.415999353f, 0.091964893f, 0.75641048f, 0.52970022f, 0.930436492f};
  long seed = -1;
  for (float w : want) EXPECT_EQ(ran1(&seed), w);
  EXPECT_EQ(seed, 1399125485);
}

TEST(Random, NegativeSeedRestartsTheStream) {
  long seed = -1;
  for (int i = 0; i < 37; i++) ran1(&seed);
  seed = -1;
  EXPECT_EQ(ran1(&seed), 0.415999353f);
  EXPECT_EQ(ran1(&seed), 0.091964893f);

  seed = -12345;  // a stream from 12345
  EXPECT_EQ(ran1(&seed), 0.923120558f);
  EXPECT_EQ(ran1(&seed), 0.333146602f);
  EXPECT_EQ(ran1(&seed), 0.197888419f);
  EXPECT_EQ(seed, 521081698);
}

TEST(RandomDeathTest, FirstCallStartsFromOneWhateverTheSeed) {
  // Each check runs in a freshly started copy of this program, where ran1 is uninitialised.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (long first : {0L, 1L, 12345L, -1L}) {
    EXPECT_EXIT(
        {
          long seed = first;
          const bool same = ran1(&seed) == 0.415999353f && ran1(&seed) == 0.091964893f;
          std::exit(same ? 0 : 3);
        },
        ::testing::ExitedWithCode(0), "")
        << "first seed " << first;
  }
}

TEST(Random, ResultsStayInsideTheOpenInterval) {
  // Start seeds chosen (by the Python model) so that the first result is the table entry
  // 2^31 - 2, whose float quotient is 1.0 and is replaced by the largest result, and the entry
  // 1, the smallest possible result.
  long seed = -1198190221;
  EXPECT_EQ(ran1(&seed), 0.9999998807907104f);
  seed = -1696170621;
  EXPECT_EQ(ran1(&seed), 4.656612873077393e-10f);

  seed = -7;
  for (int i = 0; i < 1000000; i++) {
    const float r = ran1(&seed);
    ASSERT_GT(r, 0.0f);
    ASSERT_LE(r, 0.9999998807907104f);
  }
}

TEST(Random, SeedsOutsideTheModulusAreReducedFirst) {
  // A start seed beyond the modulus behaves as its remainder; the most negative seed
  // (-2^63 = -(2^31 - 1) * k - 2) as -2.
  auto firstThree = [](long start) {
    long seed = start;
    const float a = ran1(&seed), b = ran1(&seed), c = ran1(&seed);
    return std::vector<float>{a, b, c};
  };
  EXPECT_EQ(firstThree(-(kModulus + 5)), firstThree(-5));
  EXPECT_EQ(firstThree(-(3 * kModulus + 12345)), firstThree(-12345));
  EXPECT_EQ(firstThree(LONG_MIN), firstThree(-2));

  // A caller who adds multiples of the modulus to the seed between draws gets the same stream,
  // and the shuffle table never receives a value it could not index with. The table is shared,
  // so the plain stream is recorded first.
  std::vector<float> want;
  long seed = -99;
  for (int i = 0; i < 20000; i++) want.push_back(ran1(&seed));
  seed = -99;
  EXPECT_EQ(ran1(&seed), want[0]);
  for (int i = 1; i < 20000; i++) {
    seed += 5 * kModulus;
    ASSERT_EQ(ran1(&seed), want[i]) << "draw " << i;
    ASSERT_GT(seed, 0);
    ASSERT_LT(seed, kModulus);
  }
}

TEST(Random, GaussianDeviatesComeInPairs) {
  long seed = -1;
  useUpSavedDeviate(&seed);
  seed = -1;
  // The first pair from the stream 0.415999353, 0.091964893: u = 2 r1 - 1, v = 2 r2 - 1,
  // s = u^2 + v^2 < 1; the call returns v f and saves u f, f = sqrt(-2 ln s / s).
  EXPECT_EQ(gasdev(&seed), -0.8368539810180664f);
  const long afterDraw = seed;
  long twoDraws = -1;
  ran1(&twoDraws);
  ran1(&twoDraws);
  EXPECT_EQ(afterDraw, twoDraws);  // the first pair was accepted: exactly two draws
  EXPECT_EQ(gasdev(&seed), -0.1722799688577652f);
  EXPECT_EQ(seed, afterDraw);  // the saved partner costs no draw

  // Odd calls draw, even calls do not.
  for (int pair = 0; pair < 50; pair++) {
    const long before = seed;
    gasdev(&seed);
    EXPECT_NE(seed, before) << pair;
    const long drawn = seed;
    gasdev(&seed);
    EXPECT_EQ(seed, drawn) << pair;
  }
}

TEST(Random, SavedDeviateSurvivesARestart) {
  long seed = -1;
  useUpSavedDeviate(&seed);
  seed = -1;
  gasdev(&seed);  // saves -0.17227997 from the first pair

  // An explicit restart of the uniform stream does not clear it.
  seed = -1;
  ran1(&seed);
  EXPECT_EQ(gasdev(&seed), -0.1722799688577652f);

  // A negative seed handed to gasdev itself: the saved deviate comes back without a draw, the
  // seed stays negative, and the next call restarts the stream and yields its first pair.
  seed = -1;
  gasdev(&seed);  // draws a pair, saves its first member
  seed = -1;
  EXPECT_EQ(gasdev(&seed), -0.1722799688577652f);
  EXPECT_EQ(seed, -1);
  EXPECT_EQ(gasdev(&seed), -0.8368539810180664f);
}

TEST(Random, GaussianMoments) {
  long seed = -2024;
  useUpSavedDeviate(&seed);
  seed = -2024;
  const int n = 200000;
  double sum = 0.0, sumSquares = 0.0;
  for (int i = 0; i < n; i++) {
    const double g = gasdev(&seed);
    sum += g;
    sumSquares += g * g;
  }
  const double mean = sum / n;
  const double variance = (sumSquares - n * mean * mean) / (n - 1);
  // Five standard errors: 1 / sqrt(n) for the mean, sqrt(2 / n) for the variance.
  EXPECT_NEAR(mean, 0.0, 5.0 / std::sqrt(n));
  EXPECT_NEAR(variance, 1.0, 5.0 * std::sqrt(2.0 / n));
}

}  // namespace
