// The random sources of the fuzzy c-means start: the engine's own generator gives glibc's
// rand() sequence for every seed, and a run that uses it leaves rand() alone.
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>
#include <vector>

#include "array_owners.h"
#include "fuzzy_cmeans.h"
#include "random_source.h"

namespace {

FloatMatrix evenRows(int V, int K) {
  FloatMatrix Y(1, V, 1, K);
  for (int j = 1; j <= V; j++)
    for (int k = 1; k <= K; k++) Y[j][k] = static_cast<float>((j * 7 + k * 3) % 11) + (j % 3) * 5;
  return Y;
}

bool sameResult(const FuzzyCMeansResult& a, const FuzzyCMeansResult& b, int C, int V, int K) {
  if (a.iterations != b.iterations) return false;
  for (int t = 1; t <= a.iterations; t++)
    if (a.objective[t] != b.objective[t]) return false;
  for (int i = 1; i <= C; i++) {
    for (int j = 1; j <= V; j++)
      if (a.memberships[i][j] != b.memberships[i][j]) return false;
    for (int k = 1; k <= K; k++)
      if (a.centres[i][k] != b.centres[i][k]) return false;
  }
  return true;
}

}  // namespace

// The first ten draws after srand(1), the sequence every glibc program sees before it seeds
// (as printed by any C program on glibc, and listed in descriptions of its generator).
TEST(RandomSource, GlibcRandomGivesTheWellKnownFirstDrawsOfSeedOne) {
  const int expected[] = {1804289383, 846930886, 1681692777, 1714636915, 1957747793,
                          424238335,  719885386, 1649760492, 596516649,  1189641421};
  GlibcRandom one(1), zero(0);
  for (int draw : expected) {
    EXPECT_EQ(one.next(), draw);
    EXPECT_EQ(zero.next(), draw) << "seed 0 is taken as 1";
  }
}

// Against this machine's C library: seeds at the edges of the signed and unsigned ranges, where
// the seed is taken as a negative number, and a few thousand draws each, past the ring's wrap.
TEST(RandomSource, GlibcRandomEqualsThisMachinesRandForAnySeed) {
#if !defined(__GLIBC__)
  GTEST_SKIP() << "the C library here is not glibc";
#endif
  const unsigned seeds[] = {0u,          1u,          2u,          12345u,      127773u,
                            2147483646u, 2147483647u, 2147483648u, 3000000000u, 4294967295u};
  for (unsigned seed : seeds) {
    GlibcRandom ours(seed);
    std::srand(seed);
    for (int n = 0; n < 5000; n++) ASSERT_EQ(ours.next(), std::rand()) << seed << " draw " << n;
  }
}

TEST(RandomSource, CLibraryRandomSeedsAndDrawsTheCLibrarysGenerator) {
  CLibraryRandom random(4242u);
  const int first = random.next(), second = random.next();
  std::srand(4242u);
  EXPECT_EQ(std::rand(), first);
  EXPECT_EQ(std::rand(), second);
}

// A run with the engine's own generator neither reseeds nor advances rand(): the code around
// it sees the sequence it had seeded. The same run drawing from the C library does both.
TEST(RandomSource, ARunWithItsOwnGeneratorLeavesRandAlone) {
  FloatMatrix Y = evenRows(40, 3);
  std::srand(77u);
  const int expectedFirst = std::rand(), expectedSecond = std::rand();

  std::srand(77u);
  EXPECT_EQ(std::rand(), expectedFirst);
  FuzzyCMeansResult own;
  fuzzyCMeans(Y.get(), 40, 3, 4, 5u, own);
  EXPECT_EQ(std::rand(), expectedSecond);

  CLibraryRandom library(5u);
  FuzzyCMeansResult fromLibrary;
  fuzzyCMeans(Y.get(), 40, 3, 4, library, fromLibrary);
  EXPECT_TRUE(sameResult(own, fromLibrary, 4, 40, 3)) << "the same start on glibc";
  std::srand(5u);
  for (int n = 0; n < 4 * 40; n++) std::rand();
  const int afterTheStart = std::rand();
  CLibraryRandom again(5u);
  fuzzyCMeans(Y.get(), 40, 3, 4, again, fromLibrary);
  EXPECT_EQ(std::rand(), afterTheStart) << "the start took C x V draws of rand()";
}

// Runs in several threads at once, each with its own seed and thread count, give what each
// gives alone.
TEST(RandomSource, RunsInSeveralThreadsAtOnceGiveWhatEachGivesAlone) {
  const int V = 3000, K = 6, C = 5, runs = 4;
  FloatMatrix Y = evenRows(V, K);
  std::vector<FuzzyCMeansResult> alone(runs), together(runs);
  for (int r = 0; r < runs; r++)
    fuzzyCMeans(Y.get(), V, K, C, 100u + r, alone[r], nullptr, nullptr, 200, 1.25, 1e-4, 1);
  std::vector<std::thread> threads;
  for (int r = 0; r < runs; r++)
    threads.emplace_back([&, r] {
      fuzzyCMeans(Y.get(), V, K, C, 100u + r, together[r], nullptr, nullptr, 200, 1.25, 1e-4,
                  1 + r);
    });
  for (std::thread& t : threads) t.join();
  for (int r = 0; r < runs; r++) EXPECT_TRUE(sameResult(alone[r], together[r], C, V, K)) << r;
}
