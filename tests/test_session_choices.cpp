// The clustering choices a stand-in host sets through the plug-in's extensions (fuzzifier,
// restarts, seed) and what the session reports back, with voxels whose prepared time course
// is not finite set aside.
#include <gtest/gtest.h>

#include <cmath>
#include <ctime>
#include <limits>
#include <string>
#include <vector>

#include "array_owners.h"
#include "fuzzifier.h"
#include "session.h"
#include "support/scripted_host.h"

namespace {

// Five used voxels on a 4 x 2 x 1 grid, eight volumes; voxel 0 is all 0 (not used).
std::vector<float> fiveVoxels() {
  const float v[8][8] = {{0, 0, 0, 0, 0, 0, 0, 0},     {3, 3, 3, 3, 3, 3, 3, 4},
                         {1, 2, 3, 4, 5, 6, 7, 8},     {5, 1, 2, 7, 1, 1, 2, 9},
                         {-3, -1, -2, -5, 1, 0, 2, 2}, {0, 0, 0, 1, 0, 0, 1, 0},
                         {9, 8, 7, 6, 5, 4, 3, 2},     {1, 1, 2, 2, 1, 1, 2, 2}};
  std::vector<float> samples;
  for (const auto& voxel : v) samples.insert(samples.end(), voxel, voxel + 8);
  return samples;
}

class Choices : public ::testing::Test {
 protected:
  void SetUp() override {
    setClusteringSeed(11u);
    host.setFloatVtc(4, 2, 1, 8, fiveVoxels());
    host.answerFile("VTC file to split:", "run.vtc");
    host.answerInteger("Select number of Clusters", 3);
    host.answerFile("Enter Name For Saving Created Cluster File:", "maps.ica");
  }
  void TearDown() override {
    clearClusteringSeed();
    clearClusteringFuzzifier();
    setClusteringRestarts(1);
    EXPECT_EQ(liveSessionArrays(), 0);
  }
  ClusteringRunSummary summary() {
    ClusteringRunSummary s{};
    EXPECT_EQ(getLastClusteringRunSummary(&s), 1);
    return s;
  }
  scripted::TempWorkDir folder;
  scripted::ScriptedHost host;
};

void expectSameMaps(const scripted::SessionRun& a, const scripted::SessionRun& b) {
  ASSERT_EQ(a.maps.maps.size(), b.maps.maps.size());
  for (std::size_t c = 0; c < a.maps.maps.size(); c++) {
    EXPECT_EQ(a.maps.maps[c].voxels, b.maps.maps[c].voxels) << "cluster " << c + 1;
    EXPECT_EQ(a.maps.maps[c].timeCourse, b.maps.maps[c].timeCourse) << "cluster " << c + 1;
  }
}

}  // namespace

// Reference values from Python's decimal module at 40 digits, the formula written out.
TEST(Fuzzifier, EstimateMatchesThePublishedFormula) {
  struct Case {
    int N, D;
    double want;
  };
  const Case cases[] = {
      {1000, 10, 1.337777226207310790},
      {500, 40, 1.085006455116845995},
      {200, 3, 4.450132183179926588},
      {5000, 8, 1.443432559830716873},
      {100, 1, 37.5963},  // D = 1: D to any power is 1, so 1 + 14.18 + 22.05 + 0.1233 + 0.243
      {6, 2, 67.61566262014608940},
  };
  for (const Case& c : cases)
    EXPECT_NEAR(estimateFuzzifier(c.N, c.D), c.want, 1e-13 * c.want) << c.N << " " << c.D;
}

TEST_F(Choices, TheDefaultFuzzifierGivenExplicitlyChangesNoBit) {
  const scripted::SessionRun plain = host.execute();
  ASSERT_EQ(setClusteringFuzzifier(1.25), 1);
  const scripted::SessionRun explicitDefault = host.execute();
  expectSameMaps(plain, explicitDefault);
  EXPECT_EQ(summary().fuzzifier, 1.25);
  EXPECT_EQ(summary().fuzzifierAuto, 0);

  ASSERT_EQ(setClusteringFuzzifier(2.0), 1);
  const scripted::SessionRun softer = host.execute();
  EXPECT_NE(softer.maps.maps[0].voxels, plain.maps.maps[0].voxels);
  EXPECT_EQ(summary().fuzzifier, 2.0);
}

TEST_F(Choices, AFuzzifierOutsideItsRangeIsRefused) {
  for (double m : {1.0, 0.5, 3.0001, -2.0, std::numeric_limits<double>::quiet_NaN(),
                   std::numeric_limits<double>::infinity()})
    EXPECT_EQ(setClusteringFuzzifier(m), 0) << m;
  EXPECT_EQ(setClusteringFuzzifier(3.0), 1);
  host.execute();
  EXPECT_EQ(summary().fuzzifier, 3.0);
}

TEST_F(Choices, AutoUsesTheEstimateForTheUsedVoxelsAndDimensionsHeldToThree) {
  setClusteringFuzzifierAuto();
  const scripted::SessionRun run = host.execute();
  ASSERT_TRUE(run.result);
  const ClusteringRunSummary s = summary();
  EXPECT_EQ(s.fuzzifierAuto, 1);
  EXPECT_EQ(s.fuzzifierEstimate, estimateFuzzifier(7, 8));  // 7 used voxels, T = 8, no PCA
  EXPECT_EQ(s.fuzzifier, std::fmin(s.fuzzifierEstimate, 3.0));
  clearClusteringFuzzifier();
  host.execute();
  EXPECT_EQ(summary().fuzzifier, 1.25);
  EXPECT_EQ(summary().fuzzifierAuto, 0);
}

// N starts seeded S, S + 1, ...: the result kept is that of the start with the lowest
// objective, the same bits as a single start with its seed.
TEST_F(Choices, RestartsKeepTheStartWithTheLowestObjective) {
  ASSERT_EQ(setClusteringRestarts(0), 0);
  ASSERT_EQ(setClusteringRestarts(1001), 0);
  ASSERT_EQ(setClusteringRestarts(4), 1);
  const scripted::SessionRun best = host.execute();
  const ClusteringRunSummary s = summary();
  std::vector<ClusteringStart> starts(8);
  ASSERT_EQ(getLastClusteringStarts(starts.data(), 8), 4);
  EXPECT_EQ(s.restarts, 4);
  EXPECT_EQ(s.firstSeed, 11u);
  int lowest = 0;
  for (int k = 0; k < 4; k++) {
    EXPECT_EQ(starts[k].seed, 11u + k);
    EXPECT_GE(starts[k].iterations, 2);
    if (starts[k].objective < starts[lowest].objective) lowest = k;
  }
  EXPECT_EQ(s.keptStart, lowest + 1);
  EXPECT_EQ(s.seed, 11u + lowest);
  EXPECT_EQ(s.objective, starts[lowest].objective);

  setClusteringRestarts(1);
  setClusteringSeed(s.seed);
  const scripted::SessionRun single = host.execute();
  expectSameMaps(best, single);
}

// Without a fixed seed the calendar time seeds the run, and the summary says which: that seed
// given back repeats the run.
TEST_F(Choices, TheCalendarSeedIsReportedAndRepeatsTheRun) {
  clearClusteringSeed();
  const unsigned before = static_cast<unsigned>(std::time(nullptr));
  const scripted::SessionRun run = host.execute();
  const unsigned after = static_cast<unsigned>(std::time(nullptr));
  const ClusteringRunSummary s = summary();
  EXPECT_GE(s.seed, before);
  EXPECT_LE(s.seed, after);
  EXPECT_EQ(s.firstSeed, s.seed);
  setClusteringSeed(s.seed);
  expectSameMaps(run, host.execute());
}

// A voxel whose variance overflows a float (samples near 1e25) is set aside: the others are
// clustered with the bits they get when that voxel is not used at all, and it holds 0. For the
// averages its samples are 0 around the onsets, so that its baseline is 0 and its epoch mean
// keeps the size of the samples.
TEST_F(Choices, AVoxelWhosePreparedTimeCourseIsNotFiniteIsSetAside) {
  for (bool averaging : {false, true}) {
    SCOPED_TRACE(averaging ? "averaged" : "whole time courses");
    std::vector<float> huge = fiveVoxels(), absent = fiveVoxels();
    for (int t = 0; t < 8; t++) {
      const bool nearOnsets = averaging && t >= 1 && t <= 4;
      huge[3 * 8 + t] = nearOnsets ? 0.0f : 1e25f * (1.0f + 0.1f * std::sin(static_cast<float>(t)));
      absent[3 * 8 + t] = 0.0f;
    }
    if (averaging) {
      host.answerYes("Perform Event-related Averaging of time series?");
      host.answerInteger("Select time to start average in TRs to onset of condition (pre)", 1);
      host.answerInteger("Select time to stop average in TRs from onset of condition (post)", 2);
      host.answerFile("Provide a protocol file (in volume resolution):", "run.prt");
      host.setProtocol({{"a", {3, 5}}});
      host.answerConditionMenu(1);
    }
    host.setFloatVtc(4, 2, 1, 8, absent);
    const scripted::SessionRun reference = host.execute();
    ASSERT_TRUE(reference.result);
    EXPECT_EQ(summary().setAsideVoxels, 0);
    host.setFloatVtc(4, 2, 1, 8, huge);
    const scripted::SessionRun run = host.execute();
    ASSERT_TRUE(run.result);
    EXPECT_EQ(summary().setAsideVoxels, 1);
    EXPECT_EQ(summary().usedVoxels, 6);
    expectSameMaps(reference, run);
  }
}

// When no voxel is left the session ends with a line saying so.
TEST_F(Choices, ASessionWithNoFiniteVoxelEnds) {
  std::vector<float> samples(4 * 2 * 1 * 8, 0.0f);
  for (int t = 0; t < 8; t++) samples[8 + t] = 1e25f * (1.0f + 0.1f * t);
  host.setFloatVtc(4, 2, 1, 8, samples);
  const scripted::SessionRun run = host.execute();
  EXPECT_FALSE(run.result);
  ASSERT_FALSE(run.log.empty());
  EXPECT_EQ(run.log.back(), "// Plugin>  No used voxel has a finite time course!");
}
