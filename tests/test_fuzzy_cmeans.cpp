// Fuzzy c-means as a pure function over the reduced data matrix.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "array_owners.h"
#include "fuzzy_clustering/sorting.h"
#include "fuzzy_cmeans.h"
#include "fuzzy_cmeans_oracle.h"
#include "support/thread_setting.h"

namespace {

// Rows as an offset-indexed float matrix Y[1..V][1..K].
FloatMatrix rowsOf(const std::vector<std::vector<float>>& rows) {
  const int V = static_cast<int>(rows.size()), K = static_cast<int>(rows[0].size());
  FloatMatrix Y(1, V, 1, K);
  for (int j = 1; j <= V; j++)
    for (int k = 1; k <= K; k++) Y[j][k] = rows[j - 1][k - 1];
  return Y;
}

FloatMatrix randomRows(int V, int K, unsigned seed) {
  std::mt19937 generator(seed);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  FloatMatrix Y(1, V, 1, K);
  for (int j = 1; j <= V; j++)
    for (int k = 1; k <= K; k++) Y[j][k] = normal(generator) + static_cast<float>(j % 3) * 2.0f;
  return Y;
}

void expectSameBits(const FuzzyCMeansResult& a, const FuzzyCMeansResult& b, int C, int V, int K) {
  ASSERT_EQ(a.iterations, b.iterations);
  for (int t = 1; t <= kFuzzyMaxIterations; t++) ASSERT_EQ(a.objective[t], b.objective[t]) << t;
  for (int i = 1; i <= C; i++) {
    for (int j = 1; j <= V; j++) ASSERT_EQ(a.memberships[i][j], b.memberships[i][j]);
    for (int k = 1; k <= K; k++) ASSERT_EQ(a.centres[i][k], b.centres[i][k]);
  }
}

}  // namespace

// Reference: a plain Python 3 transcription of the method, run once, drawing its start from
// this machine's C library rand() through ctypes (srand(12345)).
TEST(FuzzyCMeans, MatchesAnIndependentTranscription) {
  FloatMatrix Y = rowsOf({{0.0f, 0.5f},
                          {0.25f, 0.75f},
                          {0.5f, 0.25f},
                          {3.0f, 3.5f},
                          {3.25f, 2.75f},
                          {2.5f, 3.0f},
                          {-2.0f, 4.0f}});
  FuzzyCMeansResult r;
  fuzzyCMeans(Y.get(), 7, 2, 2, 12345u, r);

  EXPECT_EQ(r.iterations, 6);
  EXPECT_NEAR(r.objective[6], 13.759627670270488, 1e-12);
  EXPECT_NEAR(r.objective[5], 13.759628993469315, 1e-12);
  EXPECT_EQ(r.objective[7], 0.0);  // nothing past the last iteration
  const double wantU1[7] = {0.9999912795422791,     0.9999918007021655,    0.9996706177752541,
                            1.8663049113802674e-08, 6.808873732832688e-08, 6.46099856708284e-08,
                            0.975562129937311};
  for (int j = 1; j <= 7; j++) {
    EXPECT_FLOAT_EQ(r.memberships[1][j], static_cast<float>(wantU1[j - 1])) << j;
    EXPECT_FLOAT_EQ(r.memberships[2][j], static_cast<float>(1.0 - wantU1[j - 1])) << j;
  }
  EXPECT_NEAR(r.centres[1][1], -0.29963233678066475, 1e-12);
  EXPECT_NEAR(r.centres[1][2], 1.354969663927894, 1e-12);
  EXPECT_NEAR(r.centres[2][1], 2.900835821611053, 1e-12);
  EXPECT_NEAR(r.centres[2][2], 3.086235576568889, 1e-12);
}

// One cluster: every membership is 1, the centre is the mean of the rows (exact here: the
// values are multiples of 1/4 and the mean of four of them is exact), J[2] = J[1], and the
// iteration stops after iteration 2.
TEST(FuzzyCMeans, OneClusterIsTheMeanAndStopsAfterTwoIterations) {
  FloatMatrix Y =
      rowsOf({{1.0f, -2.0f, 0.5f}, {2.0f, 0.0f, 0.25f}, {4.0f, 1.0f, 0.75f}, {-3.0f, 5.0f, 0.5f}});
  FuzzyCMeansResult r;
  fuzzyCMeans(Y.get(), 4, 3, 1, 7u, r);
  EXPECT_EQ(r.iterations, 2);
  EXPECT_EQ(r.objective[2], r.objective[1]);
  for (int j = 1; j <= 4; j++) EXPECT_EQ(r.memberships[1][j], 1.0f);
  EXPECT_EQ(r.centres[1][1], 1.0);
  EXPECT_EQ(r.centres[1][2], 1.0);
  EXPECT_EQ(r.centres[1][3], 0.5);
}

TEST(FuzzyCMeans, MembershipsOfEachVoxelAreSharesSummingToOne) {
  struct Case {
    int V, K, C;
    unsigned seed;
  };
  const Case cases[] = {{30, 4, 3, 1u}, {50, 1, 5, 2u}, {12, 6, 12, 3u}, {200, 2, 2, 4u}};
  for (const Case& c : cases) {
    FloatMatrix Y = randomRows(c.V, c.K, c.seed);
    FuzzyCMeansResult r;
    fuzzyCMeans(Y.get(), c.V, c.K, c.C, c.seed, r);
    for (int j = 1; j <= c.V; j++) {
      double sum = 0.0;
      for (int i = 1; i <= c.C; i++) {
        const float u = r.memberships[i][j];
        ASSERT_GE(u, 0.0f) << "V=" << c.V << " C=" << c.C;
        ASSERT_LE(u, 1.0f) << "V=" << c.V << " C=" << c.C;
        sum += u;
      }
      // Each membership is the rounded float of a double share; C of them sum to 1 within C
      // float roundings.
      EXPECT_NEAR(sum, 1.0, c.C * 6e-8) << "V=" << c.V << " C=" << c.C << " voxel " << j;
    }
    EXPECT_GE(r.iterations, 2);
    EXPECT_LE(r.iterations, kFuzzyMaxIterations);
  }
}

TEST(FuzzyCMeans, TheSameSeedReproducesTheRunExactly) {
  FloatMatrix Y = randomRows(60, 3, 11u);
  FuzzyCMeansResult first, second, other;
  fuzzyCMeans(Y.get(), 60, 3, 4, 99u, first);
  fuzzyCMeans(Y.get(), 60, 3, 4, 99u, second);
  expectSameBits(first, second, 4, 60, 3);

  fuzzyCMeans(Y.get(), 60, 3, 4, 100u, other);
  bool differs = false;
  for (int j = 1; j <= 60 && !differs; j++)
    differs = other.memberships[1][j] != first.memberships[1][j];
  EXPECT_TRUE(differs) << "another seed should start elsewhere";
}

// With one column the distance is |W - Y|; sqrt of a square gives back the absolute value
// exactly, so a second column of zeros (whose centre is exactly 0) must not change a bit.
TEST(FuzzyCMeans, OneColumnDistanceEqualsTheGeneralFormula) {
  FloatMatrix one = randomRows(40, 1, 5u);
  FloatMatrix two(1, 40, 1, 2);
  for (int j = 1; j <= 40; j++) {
    two[j][1] = one[j][1];
    two[j][2] = 0.0f;
  }
  FuzzyCMeansResult a, b;
  fuzzyCMeans(one.get(), 40, 1, 3, 21u, a);
  fuzzyCMeans(two.get(), 40, 2, 3, 21u, b);
  ASSERT_EQ(a.iterations, b.iterations);
  for (int t = 1; t <= a.iterations; t++) EXPECT_EQ(a.objective[t], b.objective[t]) << t;
  for (int i = 1; i <= 3; i++) {
    EXPECT_EQ(a.centres[i][1], b.centres[i][1]);
    EXPECT_EQ(b.centres[i][2], 0.0);
    for (int j = 1; j <= 40; j++) EXPECT_EQ(a.memberships[i][j], b.memberships[i][j]);
  }
}

// Voxels that lie exactly on their centres: one voxel, or rows that are all the same. The
// values are powers of two, so every weighted mean gives the row back exactly and every
// distance is exactly 0. Each voxel is then shared equally among the C centres, no value is
// a NaN, and the run converges at once (J = 0 twice).
TEST(FuzzyCMeans, VoxelsOnTheirCentresShareTheirMembershipEqually) {
  struct Case {
    std::vector<std::vector<float>> rows;
    int C;
  };
  const Case cases[] = {
      {{{2.0f, 0.5f}}, 1},
      {{{2.0f, 0.5f}}, 3},
      {{{4.0f}}, 2},
      {{{1.0f, -2.0f, 0.0f}, {1.0f, -2.0f, 0.0f}, {1.0f, -2.0f, 0.0f}}, 3},
      {{{0.25f}, {0.25f}, {0.25f}, {0.25f}}, 2},
  };
  for (const Case& c : cases) {
    const int V = static_cast<int>(c.rows.size()), K = static_cast<int>(c.rows[0].size());
    FloatMatrix Y = rowsOf(c.rows);
    FuzzyCMeansResult r;
    fuzzyCMeans(Y.get(), V, K, c.C, 3u, r);
    EXPECT_EQ(r.iterations, 2) << "V=" << V << " C=" << c.C;
    EXPECT_EQ(r.objective[1], 0.0);
    EXPECT_EQ(r.objective[2], 0.0);
    for (int i = 1; i <= c.C; i++) {
      for (int j = 1; j <= V; j++)
        EXPECT_EQ(r.memberships[i][j], static_cast<float>(1.0 / c.C))
            << "V=" << V << " C=" << c.C << " cluster " << i << " voxel " << j;
      for (int k = 1; k <= K; k++) EXPECT_EQ(r.centres[i][k], c.rows[0][k - 1]);
    }
  }
}

namespace {
struct ProgressLog {
  std::vector<int> iterations;
  std::vector<double> changes;
};
void recordProgress(int iteration, double change, void* context) {
  auto* log = static_cast<ProgressLog*>(context);
  log->iterations.push_back(iteration);
  log->changes.push_back(change);
}
}  // namespace

// Progress comes at every 50th iteration with the change between the two iterations before
// it; a run that stops before iteration 50 reports nothing.
TEST(FuzzyCMeans, ReportsProgressAtEveryFiftiethIteration) {
  FloatMatrix small = randomRows(20, 2, 8u);
  ProgressLog quiet;
  FuzzyCMeansResult q;
  fuzzyCMeans(small.get(), 20, 2, 2, 1u, q, recordProgress, &quiet);
  ASSERT_LT(q.iterations, 50);
  EXPECT_TRUE(quiet.iterations.empty());

  // Many clusters over structureless data converge slowly.
  FloatMatrix Y(1, 1000, 1, 2);
  std::mt19937 generator(4u);
  std::uniform_real_distribution<float> uniform(0.0f, 10.0f);
  for (int j = 1; j <= 1000; j++)
    for (int k = 1; k <= 2; k++) Y[j][k] = uniform(generator);
  ProgressLog log;
  FuzzyCMeansResult r;
  fuzzyCMeans(Y.get(), 1000, 2, 12, 3u, r, recordProgress, &log);
  ASSERT_GE(r.iterations, 50) << "the data should need at least 50 iterations";
  ASSERT_EQ(log.iterations.size(), static_cast<std::size_t>(r.iterations / 50));
  for (std::size_t n = 0; n < log.iterations.size(); n++) {
    const int t = log.iterations[n];
    EXPECT_EQ(t, 50 * static_cast<int>(n + 1));
    EXPECT_EQ(log.changes[n], std::fabs(r.objective[t - 1] - r.objective[t - 2]));
  }
}

TEST(FuzzyCMeans, ResultOwnsItsArraysAndReleasesThem) {
  const long before = liveSessionArrays();
  {
    FloatMatrix Y = randomRows(10, 2, 1u);
    FuzzyCMeansResult r;
    fuzzyCMeans(Y.get(), 10, 2, 2, 5u, r);
    fuzzyCMeans(Y.get(), 10, 2, 3, 6u, r);       // replaces the first result
    EXPECT_EQ(liveSessionArrays(), before + 4);  // Y, memberships, centres, objective
  }
  EXPECT_EQ(liveSessionArrays(), before);
}

// ---- the plain transcription as oracle ------------------------------------------------------

namespace {

// Same bits, or both not a number: a NaN's payload and sign depend on which operand the
// compiler puts first in a commutative operation, and no result reads them.
template <class T>
bool sameValue(T a, T b) {
  if (std::isnan(a) && std::isnan(b)) return true;
  return std::memcmp(&a, &b, sizeof a) == 0;
}

void expectEqualsOracle(const FuzzyCMeansResult& fast, const FuzzyCMeansResult& plain, int C, int V,
                        int K, const std::string& what) {
  ASSERT_EQ(fast.iterations, plain.iterations) << what;
  for (int t = 1; t <= kFuzzyMaxIterations; t++)
    ASSERT_TRUE(sameValue(fast.objective[t], plain.objective[t]))
        << what << " J[" << t << "] " << fast.objective[t] << " vs " << plain.objective[t];
  for (int i = 1; i <= C; i++) {
    for (int j = 1; j <= V; j++)
      ASSERT_TRUE(sameValue(fast.memberships[i][j], plain.memberships[i][j]))
          << what << " U[" << i << "][" << j << "] " << fast.memberships[i][j] << " vs "
          << plain.memberships[i][j];
    for (int k = 1; k <= K; k++)
      ASSERT_TRUE(sameValue(fast.centres[i][k], plain.centres[i][k]))
          << what << " W[" << i << "][" << k << "] " << fast.centres[i][k] << " vs "
          << plain.centres[i][k];
  }
}

enum class Data {
  Groups,    // normal scatter around a few well-apart points
  Uniform,   // no structure: slow to converge
  Huge,      // magnitudes near the float limit: inverse powers far below the normal range
  Tiny,      // magnitudes near the float underflow: inverse powers overflow to infinity
  Repeated,  // every row the same: every distance exactly 0
  Coarse,    // few distinct values: ties and exact zero distances between voxels and centres
  WithNaN,   // one element not a number: the objective is never a number again
  WithInfinity,
};

FloatMatrix makeData(Data kind, int V, int K, unsigned seed) {
  std::mt19937 generator(seed);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
  std::uniform_int_distribution<int> small(-2, 2);
  FloatMatrix Y(1, V, 1, K);
  for (int j = 1; j <= V; j++)
    for (int k = 1; k <= K; k++) {
      float& y = Y[j][k];
      switch (kind) {
        case Data::Groups:
          y = normal(generator) + static_cast<float>((j * 7 + k) % 4) * 3.0f;
          break;
        case Data::Uniform:
          y = uniform(generator);
          break;
        case Data::Huge:
          y = uniform(generator) * 1e38f;
          break;
        case Data::Tiny:
          y = uniform(generator) * 1e-39f;
          break;
        case Data::Repeated:
          y = static_cast<float>(k) * 0.5f - 1.0f;
          break;
        case Data::Coarse:
          y = static_cast<float>(small(generator));
          break;
        case Data::WithNaN:
        case Data::WithInfinity:
          y = normal(generator);
          break;
      }
    }
  if (kind == Data::WithNaN && K > 0) Y[(V + 1) / 2][K] = std::numeric_limits<float>::quiet_NaN();
  if (kind == Data::WithInfinity && K > 0) Y[V][1] = -std::numeric_limits<float>::infinity();
  return Y;
}

}  // namespace

// The production routine walks the data in blocks of voxels and vectors of clusters, split
// across 1, 2, 3, 8 and 15 threads (by voxels, then by columns and clusters); the sizes
// below cover whole and partial blocks (V mod 4), whole and partial vectors (C mod 4), K = 1
// with its own distance, the data that make sums 0, infinite or not a number, and runs that end
// by convergence, by the limit of 2500 iterations and by a lowered limit.
TEST(FuzzyCMeans, EqualsThePlainTranscriptionBitForBit) {
  struct Case {
    Data data;
    int V, K, C;
    unsigned seed;
    int maxIterations;
    double fuzzifier;
  };
  const Case cases[] = {
      {Data::Groups, 1, 1, 1, 1u, kFuzzyMaxIterations, 1.25},
      {Data::Groups, 1, 3, 1, 2u, kFuzzyMaxIterations, 1.25},
      {Data::Groups, 2, 2, 2, 3u, kFuzzyMaxIterations, 1.25},
      {Data::Groups, 3, 5, 3, 4u, kFuzzyMaxIterations, 1.25},
      {Data::Groups, 5, 4, 5, 5u, kFuzzyMaxIterations, 1.25},
      {Data::Groups, 7, 1, 4, 6u, kFuzzyMaxIterations, 1.25},
      {Data::Groups, 40, 0, 3, 7u, kFuzzyMaxIterations, 1.25},
      {Data::Groups, 61, 1, 3, 8u, kFuzzyMaxIterations, 1.25},
      {Data::Groups, 64, 10, 4, 9u, kFuzzyMaxIterations, 1.25},
      {Data::Groups, 257, 10, 8, 10u, kFuzzyMaxIterations, 1.25},
      {Data::Groups, 203, 33, 9, 11u, kFuzzyMaxIterations, 1.25},
      {Data::Groups, 150, 7, 1, 12u, kFuzzyMaxIterations, 1.25},
      {Data::Groups, 999, 3, 6, 13u, kFuzzyMaxIterations, 1.25},
      {Data::Groups, 30, 200, 4, 14u, kFuzzyMaxIterations, 1.25},
      {Data::Groups, 25, 4, 25, 15u, kFuzzyMaxIterations, 1.25},
      {Data::Uniform, 400, 2, 12, 16u, kFuzzyMaxIterations, 1.25},
      {Data::Uniform, 301, 5, 7, 17u, 1, 1.25},
      {Data::Uniform, 301, 5, 7, 18u, 2, 1.25},
      {Data::Uniform, 301, 5, 7, 19u, 37, 1.25},
      {Data::Huge, 50, 3, 4, 20u, kFuzzyMaxIterations, 1.25},
      {Data::Huge, 33, 1, 3, 21u, kFuzzyMaxIterations, 1.25},
      {Data::Tiny, 50, 3, 4, 22u, kFuzzyMaxIterations, 1.25},
      {Data::Tiny, 21, 1, 5, 23u, kFuzzyMaxIterations, 1.25},
      {Data::Repeated, 9, 3, 3, 24u, kFuzzyMaxIterations, 1.25},
      {Data::Repeated, 1, 2, 4, 25u, kFuzzyMaxIterations, 1.25},
      {Data::Coarse, 45, 1, 5, 26u, kFuzzyMaxIterations, 1.25},
      {Data::Coarse, 90, 2, 6, 27u, kFuzzyMaxIterations, 1.25},
      {Data::Coarse, 6, 2, 6, 28u, kFuzzyMaxIterations, 1.25},
      {Data::WithNaN, 19, 3, 3, 29u, kFuzzyMaxIterations, 1.25},
      {Data::WithNaN, 6, 1, 2, 30u, kFuzzyMaxIterations, 1.25},
      {Data::WithInfinity, 23, 2, 4, 31u, kFuzzyMaxIterations, 1.25},
      // Other fuzzifiers: every voxel by its distance ratios.
      {Data::Groups, 257, 10, 8, 32u, kFuzzyMaxIterations, 1.1},
      {Data::Groups, 61, 1, 3, 33u, kFuzzyMaxIterations, 2.0},
      {Data::Groups, 30, 200, 5, 34u, kFuzzyMaxIterations, 3.0},
      {Data::Uniform, 301, 5, 7, 35u, 40, 1.5},
      {Data::Coarse, 90, 2, 6, 36u, kFuzzyMaxIterations, 1.01},
      {Data::Tiny, 50, 3, 4, 37u, kFuzzyMaxIterations, 1.7},
      {Data::Huge, 50, 3, 4, 38u, kFuzzyMaxIterations, 2.5},
      {Data::WithNaN, 19, 3, 3, 39u, kFuzzyMaxIterations, 1.15},
  };
  for (const Case& c : cases) {
    const std::string what = "data " + std::to_string(static_cast<int>(c.data)) +
                             " V=" + std::to_string(c.V) + " K=" + std::to_string(c.K) +
                             " C=" + std::to_string(c.C) + " limit " +
                             std::to_string(c.maxIterations) + " m=" + std::to_string(c.fuzzifier);
    FloatMatrix Y = makeData(c.data, c.V, c.K, c.seed);
    ProgressLog plainLog;
    FuzzyCMeansResult plain;
    fuzzyCMeansOracle(Y.get(), c.V, c.K, c.C, c.seed, plain, recordProgress, &plainLog,
                      c.maxIterations, c.fuzzifier);
    // 15 as well: a team of ten or more splits the sums into more tasks than it has threads.
    for (int threads : {1, 2, 3, 8, 15}) {
      const ThreadSetting setting(threads);
      const std::string at = what + " threads " + std::to_string(threads);
      ProgressLog fastLog;
      FuzzyCMeansResult fast;
      fuzzyCMeans(Y.get(), c.V, c.K, c.C, c.seed, fast, recordProgress, &fastLog, c.maxIterations,
                  c.fuzzifier);
      expectEqualsOracle(fast, plain, c.C, c.V, c.K, at);
      ASSERT_EQ(fastLog.iterations, plainLog.iterations) << at;
      for (std::size_t n = 0; n < fastLog.changes.size(); n++)
        ASSERT_TRUE(sameValue(fastLog.changes[n], plainLog.changes[n])) << at;
    }
  }
}

// Clusterings side by side on one pool of threads give each what the plain transcription gives
// alone, with the same progress lines: runs that take one thread and runs whose passes several
// threads share (V = 3000), two runs of one group one after another, C = 1, rows set aside,
// another fuzzifier and a lowered limit, on pools of 1 to 15 threads.
TEST(FuzzyCMeans, ClusteringsSideBySideEqualThePlainTranscription) {
  struct Job {
    int C;
    unsigned seed;
    int group;
  };
  struct Case {
    Data data;
    int V, K, maxIterations;
    double fuzzifier;
    std::vector<Job> jobs;
  };
  const std::vector<Case> cases = {
      {Data::Groups,
       3000,
       6,
       kFuzzyMaxIterations,
       1.25,
       {{2, 41u, 0}, {5, 42u, 1}, {8, 43u, 2}, {5, 44u, 1}, {1, 45u, 3}}},
      {Data::WithNaN, 19, 3, kFuzzyMaxIterations, 1.25, {{3, 46u, 0}, {2, 47u, 1}, {4, 48u, 1}}},
      {Data::Uniform, 301, 5, 37, 2.0, {{7, 49u, 1}, {3, 50u, 0}}},
  };
  for (const Case& c : cases) {
    FloatMatrix Y = makeData(c.data, c.V, c.K, c.jobs[0].seed);
    const std::size_t n = c.jobs.size();
    std::vector<FuzzyCMeansResult> plain(n);
    std::vector<ProgressLog> plainLogs(n);
    for (std::size_t q = 0; q < n; q++)
      fuzzyCMeansOracle(Y.get(), c.V, c.K, c.jobs[q].C, c.jobs[q].seed, plain[q], recordProgress,
                        &plainLogs[q], c.maxIterations, c.fuzzifier);
    for (int threads : {1, 2, 3, 8, 15}) {
      std::vector<GlibcRandom> randoms;
      randoms.reserve(n);
      std::vector<FuzzyCMeansResult> together(n);
      std::vector<ProgressLog> logs(n);
      std::vector<FuzzyCMeansJob> jobs(n);
      for (std::size_t q = 0; q < n; q++) {
        randoms.emplace_back(c.jobs[q].seed);
        jobs[q].C = c.jobs[q].C;
        jobs[q].random = &randoms.back();
        jobs[q].result = &together[q];
        jobs[q].progress = recordProgress;
        jobs[q].context = &logs[q];
        jobs[q].group = c.jobs[q].group;
      }
      fuzzyCMeansSideBySide(Y.get(), c.V, c.K, jobs.data(), static_cast<int>(n), c.maxIterations,
                            c.fuzzifier, kFuzzyStopChange, threads);
      for (std::size_t q = 0; q < n; q++) {
        const std::string what = "V=" + std::to_string(c.V) + " job " + std::to_string(q) +
                                 " pool of " + std::to_string(threads);
        expectEqualsOracle(together[q], plain[q], c.jobs[q].C, c.V, c.K, what);
        ASSERT_EQ(logs[q].iterations, plainLogs[q].iterations) << what;
        for (std::size_t m = 0; m < logs[q].changes.size(); m++)
          ASSERT_TRUE(sameValue(logs[q].changes[m], plainLogs[q].changes[m])) << what;
      }
    }
  }
}

// The runs above must not all stop at once, or the comparison would miss the long-run and the
// lowered-limit paths; a row that is not finite is set aside, so that run converges too.
TEST(FuzzyCMeans, OracleCasesReachEveryWayOfStopping) {
  FuzzyCMeansResult r;
  FloatMatrix nan = makeData(Data::WithNaN, 19, 3, 29u);
  fuzzyCMeans(nan.get(), 19, 3, 3, 29u, r);
  EXPECT_LT(r.iterations, kFuzzyMaxIterations);
  EXPECT_TRUE(std::isfinite(r.objective[r.iterations]));

  FloatMatrix uniform = makeData(Data::Uniform, 301, 5, 19u);
  fuzzyCMeans(uniform.get(), 301, 5, 7, 19u, r, nullptr, nullptr, 37);
  EXPECT_EQ(r.iterations, 37);
  EXPECT_EQ(r.objective[38], 0.0);
  fuzzyCMeans(uniform.get(), 301, 5, 7, 17u, r, nullptr, nullptr, 1);
  EXPECT_EQ(r.iterations, 1);
  EXPECT_EQ(r.objective[2], 0.0);

  FloatMatrix groups = makeData(Data::Groups, 999, 3, 13u);
  fuzzyCMeans(groups.get(), 999, 3, 6, 13u, r);
  EXPECT_GT(r.iterations, 2);
  EXPECT_LT(r.iterations, kFuzzyMaxIterations);
}

// ---- where the update rule has no value ------------------------------------------------------

namespace {

// z-normalised like the session's preparation: (x - mean) / sd in float, with avevar's mean
// and variance.
FloatMatrix zNormalisedRows(const std::vector<std::vector<float>>& courses) {
  const int V = static_cast<int>(courses.size()), T = static_cast<int>(courses[0].size());
  FloatMatrix Y(1, V, 1, T);
  std::vector<float> x(T + 1);
  for (int j = 1; j <= V; j++) {
    for (int t = 1; t <= T; t++) x[t] = courses[j - 1][t - 1];
    float mean = 0.0f, variance = 0.0f;
    avevar(x.data(), T, &mean, &variance);
    const float sd = std::sqrt(variance);
    for (int t = 1; t <= T; t++) Y[j][t] = sd != 0.0f ? (x[t] - mean) / sd : x[t] - mean;
  }
  return Y;
}

void expectAllFinite(const FuzzyCMeansResult& r, int C, int V, int K, const std::string& what) {
  for (int t = 1; t <= r.iterations; t++)
    ASSERT_TRUE(std::isfinite(r.objective[t])) << what << " J[" << t << "]";
  for (int i = 1; i <= C; i++) {
    for (int j = 1; j <= V; j++) {
      const float u = r.memberships[i][j];
      ASSERT_TRUE(u >= 0.0f && u <= 1.0f) << what << " U[" << i << "][" << j << "] " << u;
    }
    for (int k = 1; k <= K; k++)
      ASSERT_TRUE(std::isfinite(r.centres[i][k])) << what << " W[" << i << "][" << k << "]";
  }
}

}  // namespace

// Six voxels with one time course, 100 + t mod 3 over ten volumes, in two clusters: after the
// first iteration one centre lies on the shared row and the other a rounding away, so every
// voxel's inverse powers overflow. Each voxel then goes wholly to the centre it lies on, the
// other cluster weighs nothing and keeps its centre, and the run ends at once with finite
// memberships and centres, for every seed.
TEST(FuzzyCMeans, OneSharedTimeCourseEndsFiniteForEverySeed) {
  std::vector<float> course(10);
  for (int t = 0; t < 10; t++) course[t] = 100.0f + static_cast<float>(t % 3);
  FloatMatrix Y = zNormalisedRows(std::vector<std::vector<float>>(6, course));
  for (unsigned seed = 1; seed <= 40; seed++) {
    FuzzyCMeansResult r, plain;
    fuzzyCMeans(Y.get(), 6, 10, 2, seed, r);
    const std::string what = "seed " + std::to_string(seed);
    expectAllFinite(r, 2, 6, 10, what);
    EXPECT_LT(r.iterations, 10) << what;
    fuzzyCMeansOracle(Y.get(), 6, 10, 2, seed, plain);
    expectEqualsOracle(r, plain, 2, 6, 10, what);
  }
}

// Inputs that make the inverse powers overflow or vanish, rows that are not finite (a run of
// one volume z-normalises to 0 / 0 everywhere), at the default and other fuzzifiers: never a
// value that is not a number. A row set aside is shared equally among the clusters.
TEST(FuzzyCMeans, NoValueIsNotANumberWhateverTheData) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    Data data;
    int V, K, C;
    double fuzzifier;
  };
  const Case cases[] = {
      {Data::Tiny, 40, 3, 4, 1.25},    {Data::Huge, 40, 3, 4, 1.25},
      {Data::Huge, 40, 30, 3, 1.05},   {Data::Tiny, 40, 1, 3, 1.02},
      {Data::WithNaN, 19, 3, 3, 1.25}, {Data::WithInfinity, 23, 2, 4, 1.25},
      {Data::WithNaN, 19, 3, 3, 2.0},  {Data::Repeated, 9, 3, 3, 1.8},
  };
  for (const Case& c : cases) {
    FloatMatrix Y = makeData(c.data, c.V, c.K, 5u);
    FuzzyCMeansResult r;
    fuzzyCMeans(Y.get(), c.V, c.K, c.C, 5u, r, nullptr, nullptr, kFuzzyMaxIterations, c.fuzzifier);
    const std::string what =
        "data " + std::to_string(static_cast<int>(c.data)) + " m=" + std::to_string(c.fuzzifier);
    expectAllFinite(r, c.C, c.V, c.K, what);
    for (int j = 1; j <= c.V; j++) {
      bool finiteRow = true;
      for (int k = 1; k <= c.K; k++) finiteRow = finiteRow && std::isfinite(Y[j][k]);
      if (finiteRow) continue;
      for (int i = 1; i <= c.C; i++)
        EXPECT_EQ(r.memberships[i][j], static_cast<float>(1.0 / c.C)) << what << " voxel " << j;
    }
  }

  // Every row not a number: nothing weighs anything, the centres stay at the origin, J = 0.
  FloatMatrix allNaN(1, 5, 1, 1);
  for (int j = 1; j <= 5; j++) allNaN[j][1] = nan;
  FuzzyCMeansResult r;
  fuzzyCMeans(allNaN.get(), 5, 1, 2, 3u, r);
  expectAllFinite(r, 2, 5, 1, "all rows not a number");
  EXPECT_EQ(r.iterations, 2);
  EXPECT_EQ(r.centres[1][1], 0.0);
  EXPECT_EQ(r.objective[2], 0.0);
}

// After one iteration the memberships are the closed form u_i = d_i^(-2/(m-1)) / sum over k of
// d_k^(-2/(m-1)), with d the distances to the centres the run reports; checked here in long
// double from those centres, for the default and other fuzzifiers.
TEST(FuzzyCMeans, MembershipsFollowTheClosedFormForAnyFuzzifier) {
  const double fuzzifiers[] = {1.05, 1.25, 1.5, 2.0, 3.0};
  FloatMatrix Y = randomRows(50, 3, 17u);
  for (double m : fuzzifiers) {
    FuzzyCMeansResult r;
    fuzzyCMeans(Y.get(), 50, 3, 4, 9u, r, nullptr, nullptr, 1, m);
    for (int j = 1; j <= 50; j++) {
      long double d[5], sum = 0.0L;
      for (int i = 1; i <= 4; i++) {
        long double squares = 0.0L;
        for (int k = 1; k <= 3; k++) {
          const long double diff = static_cast<long double>(Y[j][k]) - r.centres[i][k];
          squares += diff * diff;
        }
        d[i] = std::pow(std::sqrt(squares), -2.0L / (m - 1.0L));
        sum += d[i];
      }
      for (int i = 1; i <= 4; i++)
        EXPECT_NEAR(r.memberships[i][j], static_cast<double>(d[i] / sum), 2e-7)
            << "m=" << m << " voxel " << j << " cluster " << i;
    }
  }
}

// A fuzzifier outside (1, 3], or not a number, is the default's run exactly.
TEST(FuzzyCMeans, AFuzzifierOutOfRangeIsTheDefault) {
  FloatMatrix Y = randomRows(40, 2, 3u);
  FuzzyCMeansResult standard;
  fuzzyCMeans(Y.get(), 40, 2, 3, 4u, standard);
  for (double m : {1.0, 0.5, 3.5, std::numeric_limits<double>::quiet_NaN()}) {
    FuzzyCMeansResult r;
    fuzzyCMeans(Y.get(), 40, 2, 3, 4u, r, nullptr, nullptr, kFuzzyMaxIterations, m);
    expectSameBits(r, standard, 3, 40, 2);
  }
}

// The stop change: the iteration ends at the first tested iteration (the second) whose change
// lies below it; below 0 no change lies, so with 0 the run goes to its limit.
TEST(FuzzyCMeans, TheStopChangeEndsTheIteration) {
  FloatMatrix Y = randomRows(60, 3, 8u);
  FuzzyCMeansResult standard, early, late;
  fuzzyCMeans(Y.get(), 60, 3, 4, 2u, standard);
  fuzzyCMeans(Y.get(), 60, 3, 4, 2u, early, nullptr, nullptr, kFuzzyMaxIterations,
              kDefaultFuzzifier, 1e300);
  EXPECT_EQ(early.iterations, 2);
  fuzzyCMeans(Y.get(), 60, 3, 4, 2u, late, nullptr, nullptr, 400, kDefaultFuzzifier, 0.0);
  EXPECT_EQ(late.iterations, 400);
  FuzzyCMeansResult same;
  fuzzyCMeans(Y.get(), 60, 3, 4, 2u, same, nullptr, nullptr, kFuzzyMaxIterations, kDefaultFuzzifier,
              kFuzzyStopChange);
  expectSameBits(same, standard, 4, 60, 3);
}

// The membership rule for one point: from the engine's final centres, the distances of each
// voxel give the engine's final memberships, at the default fuzzifier and any other.
TEST(FuzzyCMeans, TheRuleForOnePointGivesTheEnginesMemberships) {
  FloatMatrix Y = randomRows(70, 3, 6u);
  for (double m : {1.25, 1.7, 3.0}) {
    FuzzyCMeansResult r;
    fuzzyCMeans(Y.get(), 70, 3, 5, 11u, r, nullptr, nullptr, kFuzzyMaxIterations, m);
    for (int j = 1; j <= 70; j++) {
      double d[5], u[5];
      for (int i = 1; i <= 5; i++) {
        double squares = 0.0;
        for (int k = 1; k <= 3; k++) {
          const double difference = static_cast<double>(Y[j][k]) - r.centres[i][k];
          squares += difference * difference;
        }
        d[i - 1] = std::sqrt(squares);
      }
      fuzzyMemberships(d, 5, m, u);
      for (int i = 1; i <= 5; i++)
        ASSERT_EQ(static_cast<float>(u[i - 1]), r.memberships[i][j]) << "m=" << m << " " << j;
    }
  }
  // On a centre, and on two at once: the rule's limit.
  const double onOne[3] = {0.0, 1.0, 2.0}, onTwo[3] = {0.0, 3.0, 0.0};
  double u[3];
  fuzzyMemberships(onOne, 3, 1.25, u);
  EXPECT_EQ(u[0], 1.0);
  EXPECT_EQ(u[1] + u[2], 0.0);
  fuzzyMemberships(onTwo, 3, 2.0, u);
  EXPECT_EQ(u[0], 0.5);
  EXPECT_EQ(u[1], 0.0);
  EXPECT_EQ(u[2], 0.5);
}
