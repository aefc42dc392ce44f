// What a clustering session computes: the used voxels and their table, the prepared time
// courses, the PCA, the memberships and the maps, seen through a scripted host.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "array_owners.h"
#include "host_bindings.h"
#include "host_functions.h"
#include "pca_reduction.h"
#include "session.h"
#include "support/scripted_host.h"
#include "support/thread_setting.h"

namespace {

using Lines = std::vector<std::string>;
using mzhost::DialogAnswer;

std::string contentsOf(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// A session without averaging or PCA, C clusters, a fixed seed and the maps saved.
class Session : public ::testing::Test {
 protected:
  void SetUp() override { setClusteringSeed(5u); }
  void TearDown() override {
    clearClusteringSeed();
    EXPECT_EQ(liveSessionArrays(), 0);
    EXPECT_FALSE(host.state().busyCursorShown);
  }
  void answerPlain(int C) {
    host.answerFile("VTC file to split:", "run.vtc");
    host.answerInteger("Select number of Clusters", C);
    host.answerFile("Enter Name For Saving Created Cluster File:", "maps.ica");
  }
  // Averaging with the given window and condition, then a plain finish.
  void answerAveraging(int pre, int post, int condition, int C) {
    host.answerYes("Perform Event-related Averaging of time series?");
    host.answerInteger("Select time to start average in TRs to onset of condition (pre)", pre);
    host.answerInteger("Select time to stop average in TRs from onset of condition (post)", post);
    host.answerFile("Provide a protocol file (in volume resolution):", "run.prt");
    host.answerConditionMenu(condition);
    answerPlain(C);
  }

  scripted::TempWorkDir folder;
  scripted::ScriptedHost host;
};

// At every used voxel the C maps add up to 10; everywhere else every map holds 0.
void expectMapsShareTen(const scripted::SessionRun& run, const std::vector<bool>& used) {
  ASSERT_FALSE(run.maps.maps.empty());
  for (std::size_t g = 0; g < used.size(); g++) {
    float sum = 0.0f;
    for (const mzhost::NrVmp& map : run.maps.maps) {
      ASSERT_FALSE(std::isnan(map.voxels[g])) << "voxel " << g;
      ASSERT_GE(map.voxels[g], 0.0f);
      ASSERT_LE(map.voxels[g], 10.0f);
      if (!used[g]) {
        ASSERT_EQ(map.voxels[g], 0.0f) << "voxel " << g;
      }
      sum += map.voxels[g];
    }
    if (used[g]) {
      EXPECT_NEAR(sum, 10.0f, 1e-5f) << "voxel " << g;
    }
  }
}

// Eight voxels on a 4 x 2 x 1 grid, four volumes each.
const float kEightVoxels[8][4] = {
    {0, 0, 0, 0},      // all 0: not used
    {3, 3, 3, 3},      // a constant that is not 0: used
    {1, -1, 1, -1},    // mean exactly 0 with a variance: not used
    {1, 2, 3, 4},      // used
    {2, -2, 0, 0},     // mean 0: not used
    {5, 1, 2, 7},      // used
    {-3, -1, -2, -5},  // used
    {0, 0, 0, 1},      // used
};

std::vector<float> eightVoxelFloats() {
  std::vector<float> samples;
  for (const auto& voxel : kEightVoxels) samples.insert(samples.end(), voxel, voxel + 4);
  return samples;
}

}  // namespace

TEST_F(Session, IntegerAndFloatSamplesSelectAndClusterAlike) {
  answerPlain(2);
  host.setFloatVtc(4, 2, 1, 4, eightVoxelFloats());
  const scripted::SessionRun fromFloats = host.execute();
  const std::string floatTable = contentsOf("Clustering.vox");

  std::vector<short> integers;
  for (float v : eightVoxelFloats()) integers.push_back(static_cast<short>(v));
  host.setIntVtc(4, 2, 1, 4, integers);
  const scripted::SessionRun fromIntegers = host.execute();
  const std::string integerTable = contentsOf("Clustering.vox");

  ASSERT_TRUE(fromFloats.result);
  ASSERT_TRUE(fromIntegers.result);
  EXPECT_EQ(fromFloats.log[0], "// Plugin>  Number of used VTC voxels: 5");
  EXPECT_EQ(floatTable,
            "     5 \n    2     1     1 \n    4     1     1 \n    2     2     1 \n"
            "    3     2     1 \n    4     2     1 \n");
  EXPECT_EQ(integerTable, floatTable);
  ASSERT_EQ(fromIntegers.maps.maps.size(), 2u);
  for (int c = 0; c < 2; c++) {
    EXPECT_EQ(fromIntegers.maps.maps[c].voxels, fromFloats.maps.maps[c].voxels);
    EXPECT_EQ(fromIntegers.maps.maps[c].timeCourse, fromFloats.maps.maps[c].timeCourse);
  }
  expectMapsShareTen(fromFloats, {false, true, false, true, false, true, true, true});
}

// Inside the mask, voxels that are not used lose their mask byte; outside, nothing is looked
// at or changed. The maps leave out both alike.
TEST_F(Session, TheMaskLosesTheVoxelsThatAreNotUsed) {
  host.answerYes("Perform Clustering on masked data?");
  host.answerFile("Mask file", "brain.msk");
  answerPlain(2);
  host.setFloatVtc(4, 2, 1, 4, eightVoxelFloats());
  host.setMask({1, 1, 1, 0, 1, 7, 0, 1});
  const scripted::SessionRun run = host.execute();
  ASSERT_TRUE(run.result);
  EXPECT_EQ(run.log[0], "// Plugin>  Number of used VTC voxels: 3");
  const std::vector<unsigned char> want = {0, 1, 0, 0, 0, 7, 0, 1};
  EXPECT_EQ(host.state().mask->bytes, want);
  EXPECT_EQ(contentsOf("Clustering.vox"),
            "     3 \n    2     1     1 \n    2     2     1 \n    4     2     1 \n");
  expectMapsShareTen(run, {false, true, false, false, false, true, false, true});
}

TEST_F(Session, GridDimensionsAreTruncatedAndNeedAPositiveResolution) {
  struct Case {
    int xStart, xEnd, resolution;
    int wantVoxels;
  };
  const Case cases[] = {
      {10, 251, 3, 80},                // 241 / 3 truncated
      {0, 4, 1, 4},     {0, 4, 0, 0},  // no grid without a resolution
      {0, 4, -2, 0},                   // nor with a negative one
      {4, 0, 1, 0},                    // an extent below 0
  };
  answerPlain(1);
  for (const Case& c : cases) {
    SCOPED_TRACE("XStart " + std::to_string(c.xStart) + " XEnd " + std::to_string(c.xEnd) +
                 " Resolution " + std::to_string(c.resolution));
    mzhost::VtcHeaderFields fields;
    fields.nrOfVolumes = 2;
    fields.xStart = c.xStart;
    fields.xEnd = c.xEnd;
    fields.yEnd = fields.zEnd = c.resolution > 0 ? c.resolution : 1;
    fields.resolution = c.resolution;
    mzhost::VtcDocument vtc;
    vtc.header = mzhost::makeVtcHeader(fields);
    vtc.floatSamples.assign(200, 1.0f);
    host.setVtc(vtc);
    const scripted::SessionRun run = host.execute();
    ASSERT_FALSE(run.log.empty());
    EXPECT_EQ(run.log[0], "// Plugin>  Number of used VTC voxels: " + std::to_string(c.wantVoxels));
    EXPECT_EQ(run.result, c.wantVoxels > 0);
  }
}

// z-normalisation of whole time courses: 1, 2, 3 becomes -1, 0, 1 (mean 2, variance 1); a
// constant course becomes 0, 0, 0. One cluster holds every voxel fully, and its centre is the
// mean of the two rows.
TEST_F(Session, WholeTimeCoursesAreZNormalised) {
  answerPlain(1);
  host.setFloatVtc(2, 1, 1, 3, {1, 2, 3, 2, 2, 2});
  const scripted::SessionRun run = host.execute();
  ASSERT_TRUE(run.result);
  ASSERT_EQ(run.maps.maps.size(), 1u);
  const mzhost::NrVmp& map = run.maps.maps[0];
  EXPECT_STREQ(map.name.data(), "Cluster 1");
  EXPECT_EQ(map.type, 12);
  EXPECT_EQ(map.voxels, (std::vector<float>{10.0f, 10.0f}));
  EXPECT_EQ(map.timeCourse, (std::vector<float>{-0.5f, 0.0f, 0.5f}));
}

// Event-related averaging, pre 2 and post 3, over trials at 2, 8, 14 and 18 of 20 volumes: the
// first and the last are discarded. The last voxel's baseline in the trial at 8 (volumes 6 to
// 8) is exactly 0, so that trial adds its raw values. Reference: NumPy 1.24, the windows,
// baselines, relative changes and z-scores computed in double precision; with one cluster
// the centre time course is the mean of the voxels' rows.
TEST_F(Session, EventRelatedAveragesAroundTheOnsetsOfOneCondition) {
  const int T = 20;
  std::vector<float> samples;
  for (int m = 1; m <= T; m++) samples.push_back(static_cast<float>(m));
  for (int m = 1; m <= T; m++) samples.push_back(10.0f + static_cast<float>(m % 3));
  for (int m = 1; m <= T; m++) samples.push_back(m % 2 ? 1.0f : -1.0f);  // mean 0: not used
  for (int m = 1; m <= T; m++) samples.push_back(0.0f);
  for (int m = 1; m <= T; m++) samples.push_back(m >= 6 && m <= 8 ? 0.0f : static_cast<float>(m));
  host.setFloatVtc(5, 1, 1, T, samples);
  host.setProtocol({{"A", {2, 8, 14, 18}}, {"B", {5}}});
  answerAveraging(2, 3, 1, 1);
  const scripted::SessionRun run = host.execute();
  ASSERT_TRUE(run.result);
  EXPECT_EQ(run.log[0], "// Plugin>  Number of used VTC voxels: 3");
  EXPECT_EQ(run.log[1], "//Plugin: discarding first trial (pre too long)");
  EXPECT_EQ(run.log[2], "//Plugin: discarding last trial (post too long)");
  const double want[6] = {-1.12471153,   -0.569317178, -0.0139228263,
                          -0.0451257027, 0.569317178,  1.18376006};
  const std::vector<float>& centre = run.maps.maps.at(0).timeCourse;
  ASSERT_EQ(centre.size(), 6u);
  for (int u = 0; u < 6; u++) EXPECT_NEAR(centre[u], want[u], 2e-6) << "time point " << u + 1;
  EXPECT_EQ(run.maps.maps[0].voxels, (std::vector<float>{10, 10, 0, 0, 10}));
  EXPECT_STREQ(run.maps.protocolName.data(), "run.prt");
}

// The epoch is taken relative to its baseline, (x - b) / b, whatever the baseline's sign: for a
// negative baseline that turns the epoch over, so the z-normalised average is the negative of
// the raw window's. One trial, pre 1, post 2, onset volume 4: the window is volumes 3 to 6,
// x = (-6, -2, -8, -3), b = (-6 - 2) / 2 = -4, (x - b) / b = (0.5, -0.5, 1, -0.25); its
// z-scores with the sample deviation by hand (Python's statistics.stdev agrees).
TEST_F(Session, AnEpochIsTakenRelativeToANegativeBaseline) {
  const std::vector<float> voxel = {-5, -4, -6, -2, -8, -3, -5, -4, -6, -5};
  std::vector<float> samples = voxel;
  samples.insert(samples.end(), voxel.begin(), voxel.end());
  host.setFloatVtc(2, 1, 1, 10, samples);
  host.setProtocol({{"A", {4}}});
  answerAveraging(1, 2, 1, 1);
  const scripted::SessionRun run = host.execute();
  ASSERT_TRUE(run.result);
  const double want[4] = {0.4539206495016018, -0.998625428903524, 1.1801936887041646,
                          -0.6354889093022426};
  const std::vector<float>& centre = run.maps.maps.at(0).timeCourse;
  ASSERT_EQ(centre.size(), 4u);
  for (int u = 0; u < 4; u++) EXPECT_NEAR(centre[u], want[u], 2e-6) << "time point " << u + 1;
}

// Which trials are kept. A trial in the middle whose window leaves the time course is
// discarded too (with a line naming it), so the session averages exactly the other trials.
TEST_F(Session, TrialsWhoseWindowsLeaveTheTimeCourseAreDiscarded) {
  struct Case {
    int T, pre, post;
    std::vector<int> starts;
    Lines wantLines;
    std::vector<int> keptStarts;  // a protocol of just these trials averages the same
  };
  const std::string first = "//Plugin: discarding first trial (pre too long)";
  const std::string last = "//Plugin: discarding last trial (post too long)";
  const Case cases[] = {
      {100, 2, 8, {5, 40, 95}, {last}, {5, 40}},
      {100, 2, 8, {2, 50}, {first}, {50}},
      {100, 2, 8, {3, 92}, {}, {3, 92}},  // both windows just fit: volumes 1..13, 90..100
      {8, 2, 8, {2}, {first, last}, {}},
      {100, 2, 8, {1, 95}, {first, last}, {}},
      {100,
       2,
       8,
       {5, 2, 60},
       {"//Plugin: discarding trial 2 (window outside the time course)"},
       {5, 60}},
      {100,
       2,
       8,
       {5, 97, 60},
       {"//Plugin: discarding trial 2 (window outside the time course)"},
       {5, 60}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("case with " + std::to_string(c.starts.size()) + " trials, T " +
                 std::to_string(c.T));
    std::vector<float> samples;
    for (int g = 0; g < 3; g++)
      for (int m = 1; m <= c.T; m++)
        samples.push_back(5.0f + static_cast<float>((m * (g + 3)) % 11));
    host.state().dialogs.scripted().clear();
    answerAveraging(c.pre, c.post, 1, 2);
    host.setFloatVtc(3, 1, 1, c.T, samples);
    host.setProtocol({{"A", c.starts}});
    const scripted::SessionRun run = host.execute();
    const Lines discards(run.log.begin() + 1, run.log.begin() + 1 + c.wantLines.size());
    EXPECT_EQ(discards, c.wantLines);
    EXPECT_EQ(run.result, !c.keptStarts.empty());
    if (c.keptStarts.empty()) continue;

    host.setProtocol({{"A", c.keptStarts}});
    const scripted::SessionRun kept = host.execute();
    ASSERT_TRUE(kept.result);
    for (int m = 0; m < 2; m++) {
      EXPECT_EQ(run.maps.maps[m].timeCourse, kept.maps.maps[m].timeCourse);
      EXPECT_EQ(run.maps.maps[m].voxels, kept.maps.maps[m].voxels);
    }
  }
}

// The condition menu holds every name whole, however long: six names of 255 characters make a
// prompt far beyond any fixed buffer.
TEST_F(Session, TheConditionMenuHoldsLongNamesWhole) {
  std::vector<mzhost::ProtocolCondition> conditions;
  std::string wantMenu;
  for (int c = 0; c < 6; c++) {
    const std::string name(255, static_cast<char>('a' + c));
    conditions.push_back({name, {5 + c}});
    wantMenu += std::to_string(c + 1) + ": " + name + "<br>";
  }
  wantMenu += "\n";
  std::vector<float> samples;
  for (int m = 1; m <= 30; m++) samples.push_back(static_cast<float>(m % 4 + 1));
  host.setFloatVtc(1, 1, 1, 30, samples);
  host.setProtocol(conditions);
  std::string prompt;
  host.answer(
      [&prompt](const mzhost::DialogRequest& r) {
        if (r.prompt.find("<br>") != std::string::npos) prompt = r.prompt;
        return false;
      },
      DialogAnswer::cancel());
  answerAveraging(2, 3, 6, 1);
  const scripted::SessionRun run = host.execute();
  EXPECT_TRUE(run.result);
  EXPECT_EQ(prompt, wantMenu);
  EXPECT_NE(
      std::find(run.trace.begin(), run.trace.end(),
                "mzGetProtocolCondition(5) -> 1 {\"" + std::string(255, 'f') + "\", 1 intervals}"),
      run.trace.end());
}

namespace {

// Rows 10 + a * p: after z-normalisation each row is +z(p) or -z(p), so after the spatial
// mean the data have one component. Three voxels have a > 0, three a < 0.
std::vector<float> oneComponentSamples(int T) {
  const float p[8] = {0, 1, 0, -1, 2, 0, -2, 1};
  const float a[6] = {1.0f, 1.2f, 0.8f, -1.0f, -1.1f, -0.9f};
  std::vector<float> samples;
  for (float scale : a)
    for (int t = 0; t < T; t++) samples.push_back(10.0f + scale * p[t]);
  return samples;
}

// z(p) in double precision: (p - mean) / sample standard deviation.
std::vector<double> zScoresOfPattern() {
  const double p[8] = {0, 1, 0, -1, 2, 0, -2, 1};
  double mean = 0, ss = 0;
  for (double v : p) mean += v / 8;
  for (double v : p) ss += (v - mean) * (v - mean);
  const double sd = std::sqrt(ss / 7);
  std::vector<double> z;
  for (double v : p) z.push_back((v - mean) / sd);
  return z;
}

}  // namespace

// One component kept by number: it must be the largest. Its scores split the voxels by the
// sign of a, and the centres, brought back through the principal axis, are +z(p) and -z(p).
TEST_F(Session, PcaKeepsTheLargestComponentFirst) {
  host.setFloatVtc(6, 1, 1, 8, oneComponentSamples(8));
  host.answerYes("Perform PCA before clustering?");
  host.answer(mzhost::promptContains(mzhost::DialogKind::Integer, "reduce dimensions"),
              DialogAnswer::integerValue(1));
  host.answerInteger("Select number of PCs to retain", 1);
  answerPlain(2);
  const scripted::SessionRun run = host.execute();
  ASSERT_TRUE(run.result);
  const std::string prefix = "// Plugin>  Percentage of variance retained: ";
  ASSERT_EQ(run.log.at(4).substr(0, prefix.size()), prefix);
  EXPECT_GT(std::atof(run.log[4].c_str() + prefix.size()), 99.9);

  const std::vector<double> z = zScoresOfPattern();
  const mzhost::NrVmp& positive =
      run.maps.maps[0].voxels[0] > 5.0f ? run.maps.maps[0] : run.maps.maps[1];
  const mzhost::NrVmp& negative =
      &positive == &run.maps.maps[0] ? run.maps.maps[1] : run.maps.maps[0];
  for (int g = 0; g < 6; g++) {
    EXPECT_GT(positive.voxels[g] + negative.voxels[g], 9.9999f);
    EXPECT_GT((g < 3 ? positive : negative).voxels[g], 9.99f) << "voxel " << g;
  }
  for (int t = 0; t < 8; t++) {
    EXPECT_NEAR(positive.timeCourse[t], z[t], 1e-3) << t;
    EXPECT_NEAR(negative.timeCourse[t], -z[t], 1e-3) << t;
  }
}

TEST_F(Session, PcaByShareKeepsTheComponentsThatReachIt) {
  host.setFloatVtc(6, 1, 1, 8, oneComponentSamples(8));
  host.answerYes("Perform PCA before clustering?");
  host.answerFloat("Select percentage of variance to retain", 90.0f);
  answerPlain(2);
  const scripted::SessionRun run = host.execute();
  ASSERT_TRUE(run.result);
  EXPECT_EQ(run.log.at(4), "// Plugin>  Number of components retained: 1");
}

// Keeping all L components only rotates the mean-free data, and fuzzy c-means depends only on
// distances: the memberships are those of the session without PCA, and each centre time
// course is that session's centre less the spatial mean.
TEST_F(Session, PcaWithEveryComponentIsARotation) {
  const int T = 5;
  std::vector<float> samples;
  for (int g = 0; g < 8; g++)
    for (int t = 0; t < T; t++)
      samples.push_back(20.0f + static_cast<float>((t * (g + 2) + g * g) % 11) +
                        (g < 4 ? 3.0f : 0.0f));
  host.setFloatVtc(4, 2, 1, T, samples);
  answerPlain(3);
  const scripted::SessionRun plain = host.execute();

  host.answerYes("Perform PCA before clustering?");
  host.answer(mzhost::promptContains(mzhost::DialogKind::Integer, "reduce dimensions"),
              DialogAnswer::integerValue(1));
  host.answerInteger("Select number of PCs to retain", T);
  const scripted::SessionRun rotated = host.execute();
  ASSERT_TRUE(plain.result);
  ASSERT_TRUE(rotated.result);

  // The spatial mean of the z-normalised rows, in double precision.
  std::vector<double> spatialMean(T, 0.0);
  for (int g = 0; g < 8; g++) {
    double mean = 0, ss = 0;
    for (int t = 0; t < T; t++) mean += samples[g * T + t] / static_cast<double>(T);
    for (int t = 0; t < T; t++) ss += std::pow(samples[g * T + t] - mean, 2);
    const double sd = std::sqrt(ss / (T - 1));
    for (int t = 0; t < T; t++) spatialMean[t] += (samples[g * T + t] - mean) / sd / 8;
  }
  for (int c = 0; c < 3; c++) {
    for (int g = 0; g < 8; g++)
      EXPECT_NEAR(rotated.maps.maps[c].voxels[g], plain.maps.maps[c].voxels[g], 1e-3)
          << "cluster " << c + 1 << " voxel " << g;
    for (int t = 0; t < T; t++)
      EXPECT_NEAR(rotated.maps.maps[c].timeCourse[t],
                  plain.maps.maps[c].timeCourse[t] - spatialMean[t], 1e-4)
          << "cluster " << c + 1 << " time point " << t + 1;
  }
}

TEST_F(Session, TheSameSeedGivesTheSameMaps) {
  host.setFloatVtc(4, 2, 1, 4, eightVoxelFloats());
  answerPlain(3);
  const scripted::SessionRun first = host.execute();
  const scripted::SessionRun second = host.execute();
  setClusteringSeed(6u);
  const scripted::SessionRun other = host.execute();
  for (int c = 0; c < 3; c++) {
    EXPECT_EQ(first.maps.maps[c].voxels, second.maps.maps[c].voxels);
    EXPECT_EQ(first.maps.maps[c].timeCourse, second.maps.maps[c].timeCourse);
  }
  EXPECT_NE(first.maps.maps[0].voxels, other.maps.maps[0].voxels);
}

// Voxels on their centres: a single used voxel, or voxels with the same time course. Each is
// shared equally among the clusters, and no map holds a NaN.
TEST_F(Session, VoxelsOnTheirCentresGiveNumbersNotNaN) {
  answerPlain(3);
  host.setFloatVtc(3, 1, 1, 4, {0, 0, 0, 0, 1, 2, 4, 8, 0, 0, 0, 0});
  const scripted::SessionRun single = host.execute();
  ASSERT_TRUE(single.result);
  ASSERT_EQ(single.maps.maps.size(), 1u);  // at most V = 1 cluster
  EXPECT_EQ(single.maps.maps[0].voxels, (std::vector<float>{0, 10, 0}));
  ClusteringRunSummary summary;
  ASSERT_EQ(getLastClusteringRunSummary(&summary), 1);
  EXPECT_EQ(summary.iterations, 2);
  EXPECT_EQ(summary.objective, 0.0);

  host.setFloatVtc(3, 1, 1, 4, {1, 2, 4, 8, 1, 2, 4, 8, 1, 2, 4, 8});
  const scripted::SessionRun same = host.execute();
  ASSERT_TRUE(same.result);
  ASSERT_EQ(same.maps.maps.size(), 3u);
  for (const mzhost::NrVmp& map : same.maps.maps)
    for (float v : map.voxels) EXPECT_NEAR(v, 10.0f / 3.0f, 1e-6f);
}

TEST_F(Session, MapsWithoutATimeCourseBufferGetNameAndValues) {
  host.state().mapTimeCourses = false;
  host.setFloatVtc(4, 2, 1, 4, eightVoxelFloats());
  answerPlain(2);
  const scripted::SessionRun run = host.execute();
  ASSERT_TRUE(run.result);
  for (int c = 0; c < 2; c++) {
    EXPECT_STREQ(run.maps.maps[c].name.data(), ("Cluster " + std::to_string(c + 1)).c_str());
    EXPECT_TRUE(run.maps.maps[c].timeCourse.empty());
  }
  expectMapsShareTen(run, {false, true, false, true, false, true, true, true});
}

namespace {

// Host functions that misbehave, put in place of the bound ones for one test.
float* noArrayForTheSecondMap(int mapIndex, unsigned char* mapRecord) {
  float* voxels = ::mzGetNRVMPOfCurrentVMR(mapIndex, mapRecord);
  return mapIndex == 1 ? nullptr : voxels;
}

int longProtocolPath(const char* title, const char* defaultName, const char* filter, char* path) {
  const std::string t = title;
  if (t != "Provide a protocol file (in volume resolution):")
    return ::mzGetOpenFileName(title, defaultName, filter, path);
  const std::string longPath(300, 'p');
  std::memcpy(path, longPath.c_str(), longPath.size() + 1);
  return 1;
}

int tooManyClusters(const char* prompt, int defaultValue, int minimum, int maximum) {
  const int answer = ::mzGetIntegerInput(prompt, defaultValue, minimum, maximum);
  return std::string(prompt) == "Select number of Clusters" ? 99 : answer;
}

template <class F>
class Replaced {
 public:
  Replaced(F*& pointer, F* replacement) : pointer_(pointer), original_(pointer) {
    pointer_ = replacement;
  }
  ~Replaced() { pointer_ = original_; }

 private:
  F*& pointer_;
  F* original_;
};

}  // namespace

TEST_F(Session, AMapWithoutAVoxelArrayIsSkipped) {
  host.setFloatVtc(4, 2, 1, 4, eightVoxelFloats());
  answerPlain(3);
  ASSERT_TRUE(host.initPlugin());
  Replaced<mzGetNRVMPOfCurrentVMR_t> swap(hostfn::mzGetNRVMPOfCurrentVMR, noArrayForTheSecondMap);
  const scripted::SessionRun run = host.execute();
  ASSERT_TRUE(run.result);
  ASSERT_EQ(run.maps.maps.size(), 3u);
  EXPECT_STREQ(run.maps.maps[0].name.data(), "Cluster 1");
  EXPECT_STREQ(run.maps.maps[1].name.data(), "");
  EXPECT_EQ(run.maps.maps[1].type, 0);
  EXPECT_EQ(run.maps.maps[1].voxels, std::vector<float>(8, 0.0f));
  EXPECT_STREQ(run.maps.maps[2].name.data(), "Cluster 3");
  EXPECT_GT(run.maps.maps[2].voxels[1] + run.maps.maps[0].voxels[1], 0.0f);
}

TEST_F(Session, AProtocolPathTooLongForTheHeaderEndsTheSession) {
  std::vector<float> samples;
  for (int m = 1; m <= 30; m++) samples.push_back(static_cast<float>(m));
  host.setFloatVtc(1, 1, 1, 30, samples);
  answerAveraging(2, 3, 1, 1);
  ASSERT_TRUE(host.initPlugin());
  Replaced<mzGetOpenFileName_t> swap(hostfn::mzGetOpenFileName, longProtocolPath);
  const scripted::SessionRun run = host.execute();
  EXPECT_FALSE(run.result);
  EXPECT_EQ(run.log.back(), "// Plugin>  Protocol file name too long!");
  for (const std::string& line : run.trace)
    EXPECT_EQ(line.find("mzSetVTCParametersOfCurrentVMR"), std::string::npos);
}

TEST_F(Session, AnAnswerOutsideTheOfferedRangeIsHeldToIt) {
  host.setFloatVtc(4, 2, 1, 4, eightVoxelFloats());
  answerPlain(2);
  ASSERT_TRUE(host.initPlugin());
  Replaced<mzGetIntegerInput_t> swap(hostfn::mzGetIntegerInput, tooManyClusters);
  const scripted::SessionRun run = host.execute();
  ASSERT_TRUE(run.result);
  EXPECT_EQ(run.maps.maps.size(), 5u);  // C = V
  expectMapsShareTen(run, {false, true, false, true, false, true, true, true});
}

// ---- threads
// -------------------------------------------------------------------------------------

namespace {

// Twelve voxels of three kinds over 30 volumes, with noise, on a 4 x 3 x 1 grid.
std::vector<float> threeKindsOfVoxels(int T) {
  std::mt19937 generator(3u);
  std::normal_distribution<float> noise(0.0f, 1.0f);
  std::vector<float> samples;
  for (int g = 0; g < 12; g++)
    for (int t = 0; t < T; t++)
      samples.push_back(100.0f + 4.0f * std::sin(0.7f * t + static_cast<float>(g % 3)) +
                        noise(generator));
  return samples;
}

// The whole voxel table file the last session wrote into the working folder.
std::string voxelTableFile() {
  std::ifstream in("Clustering.vox", std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Runs the session the host is set up for at 1, 2, 3 and 8 threads, each stage splitting its
// work however small: the maps and the voxel table file are the same bits every time, the
// file is complete when execute returns, and no worker thread is left then.
void expectTheSameMapsAtEveryThreadCount(scripted::ScriptedHost& host) {
  scripted::SessionRun reference;
  std::string referenceTable;
  bool first = true;
  for (int threads : kThreadCounts) {
    const ThreadSetting setting(threads);
    const int before = threadsOfProcess();
    std::filesystem::remove("Clustering.vox");
    const scripted::SessionRun run = host.execute();
    EXPECT_EQ(threadsOfProcessSettledAt(before), before) << threads << " threads";
    ASSERT_TRUE(run.result) << threads << " threads";
    const std::string table = voxelTableFile();
    // The first line holds V; one line per used voxel follows.
    int V = 0;
    std::istringstream(table) >> V;
    EXPECT_GT(V, 0) << threads << " threads";
    EXPECT_EQ(static_cast<int>(std::count(table.begin(), table.end(), '\n')), V + 1)
        << threads << " threads";
    if (first) {
      reference = run;
      referenceTable = table;
      first = false;
      continue;
    }
    EXPECT_EQ(table, referenceTable) << threads << " threads";
    ASSERT_EQ(run.maps.maps.size(), reference.maps.maps.size());
    for (std::size_t c = 0; c < run.maps.maps.size(); c++) {
      EXPECT_EQ(run.maps.maps[c].voxels, reference.maps.maps[c].voxels) << threads << " threads";
      EXPECT_EQ(run.maps.maps[c].timeCourse, reference.maps.maps[c].timeCourse)
          << threads << " threads";
    }
  }
}

}  // namespace

TEST_F(Session, AveragingAndPcaGiveTheSameMapsAtEveryThreadCount) {
  const int T = 30;
  host.setFloatVtc(4, 3, 1, T, threeKindsOfVoxels(T));
  host.setProtocol({{"A", {4, 12, 20}}});
  host.answerYes("Perform PCA before clustering?");
  host.answer(mzhost::promptContains(mzhost::DialogKind::Integer, "reduce dimensions"),
              DialogAnswer::integerValue(1));
  host.answerInteger("Select number of PCs to retain", 4);
  answerAveraging(2, 5, 1, 3);
  expectTheSameMapsAtEveryThreadCount(host);
}

TEST_F(Session, WholeTimeCoursesGiveTheSameMapsAtEveryThreadCount) {
  const int T = 30;
  host.setFloatVtc(4, 3, 1, T, threeKindsOfVoxels(T));
  answerPlain(3);
  expectTheSameMapsAtEveryThreadCount(host);
}

// ---- a sweep's kept reduction ----------------------------------------------------------------

namespace {

void expectSameMaps(const scripted::SessionRun& a, const scripted::SessionRun& b,
                    const std::string& what) {
  ASSERT_TRUE(a.result && b.result) << what;
  ASSERT_EQ(a.maps.maps.size(), b.maps.maps.size()) << what;
  for (std::size_t c = 0; c < a.maps.maps.size(); c++) {
    EXPECT_EQ(a.maps.maps[c].voxels, b.maps.maps[c].voxels) << what;
    EXPECT_EQ(a.maps.maps[c].timeCourse, b.maps.maps[c].timeCourse) << what;
  }
  EXPECT_EQ(a.log, b.log) << what;
}

}  // namespace

// The kept reduction is found by its matrix alone: sessions at other thread counts (each
// splitting its work however small) take it too, and give the maps of the first.
TEST_F(Session, ASweepTakesTheKeptReductionAtEveryThreadCount) {
  const int T = 30;
  host.setFloatVtc(4, 3, 1, T, threeKindsOfVoxels(T));
  host.answer(mzhost::promptIs(mzhost::DialogKind::YesNo, "Perform PCA before clustering?"),
              DialogAnswer::yes(), 4);
  host.answer(mzhost::promptContains(mzhost::DialogKind::Integer, "reduce dimensions"),
              DialogAnswer::integerValue(1));
  host.answer(mzhost::promptIs(mzhost::DialogKind::Integer, "Select number of PCs to retain"),
              DialogAnswer::integerValue(4), 4);
  answerPlain(3);
  beginReductionSession();
  endReductionSession();
  const long reusesBefore = reductionCacheState().reuses;
  std::vector<scripted::SessionRun> runs;
  for (int threads : kThreadCounts) {
    const ThreadSetting setting(threads);
    runs.push_back(host.execute());
  }
  EXPECT_EQ(reductionCacheState().reuses,
            reusesBefore + static_cast<long>(std::size(kThreadCounts)) - 1);
  for (std::size_t k = 1; k < runs.size(); k++)
    expectSameMaps(runs[k], runs[0], std::to_string(kThreadCounts[k]) + " threads");
  beginReductionSession();  // an empty session releases the kept reduction for the next test
  endReductionSession();
}

// Sessions that differ only in the number of clusters decompose once: the later ones take the
// kept reduction, with the maps and log lines of a fresh decomposition. Another number of
// components decomposes again; a session without PCA releases what was kept.
TEST_F(Session, ASweepDecomposesOnceAndGivesTheMapsOfFreshDecompositions) {
  const int T = 30;
  host.setFloatVtc(4, 3, 1, T, threeKindsOfVoxels(T));
  host.answer(mzhost::promptIs(mzhost::DialogKind::YesNo, "Perform PCA before clustering?"),
              DialogAnswer::yes(), 7);
  host.answer(mzhost::promptContains(mzhost::DialogKind::Integer, "reduce dimensions"),
              DialogAnswer::integerValue(1));
  host.answer(mzhost::promptIs(mzhost::DialogKind::Integer, "Select number of PCs to retain"),
              DialogAnswer::integerValue(4), 5);
  host.answerInteger("Select number of PCs to retain", 3);
  const int clusters[] = {2, 3, 4, 3, 3, 3, 3};
  for (int C : clusters)
    host.answer(mzhost::promptIs(mzhost::DialogKind::Integer, "Select number of Clusters"),
                DialogAnswer::integerValue(C), 1);
  answerPlain(3);

  const long reusesBefore = reductionCacheState().reuses;
  std::vector<scripted::SessionRun> sweep;
  for (int n = 0; n < 3; n++) sweep.push_back(host.execute());  // C = 2, 3, 4
  EXPECT_EQ(reductionCacheState().reuses, reusesBefore + 2);
  EXPECT_GT(reductionCacheState().floats, 0);

  // C = 3 again from a fresh decomposition: an empty session in between releases the kept one.
  beginReductionSession();
  endReductionSession();
  EXPECT_EQ(reductionCacheState().floats, 0);
  expectSameMaps(host.execute(), sweep[1], "C = 3 decomposed afresh");
  EXPECT_EQ(reductionCacheState().reuses, reusesBefore + 2);

  // The same matrix with 4 components kept, then 3: the second decomposes again.
  host.execute();
  const scripted::SessionRun three = host.execute();
  EXPECT_EQ(reductionCacheState().reuses, reusesBefore + 3);
  beginReductionSession();
  endReductionSession();
  expectSameMaps(host.execute(), three, "3 components decomposed afresh");

  // PCA declined: nothing is kept.
  host.answerNo("Perform PCA before clustering?");
  ASSERT_TRUE(host.execute().result);
  EXPECT_EQ(reductionCacheState().floats, 0);
}

// ---- the covariance route of the PCA ---------------------------------------------------------

namespace {

// The covariance route for the scope of a test; svdcmp again on exit.
class CovarianceRoute {
 public:
  CovarianceRoute() { setClusteringPcaSolver(kPcaSolverCovariance); }
  ~CovarianceRoute() { setClusteringPcaSolver(kPcaSolverSvdcmp); }
  CovarianceRoute(const CovarianceRoute&) = delete;
  CovarianceRoute& operator=(const CovarianceRoute&) = delete;
};

}  // namespace

TEST_F(Session, CovariancePcaGivesTheSameMapsAtEveryThreadCount) {
  const CovarianceRoute route;
  const int T = 30;
  host.setFloatVtc(4, 3, 1, T, threeKindsOfVoxels(T));
  host.answerYes("Perform PCA before clustering?");
  host.answer(mzhost::promptContains(mzhost::DialogKind::Integer, "reduce dimensions"),
              DialogAnswer::integerValue(1));
  host.answerInteger("Select number of PCs to retain", 4);
  answerPlain(3);
  expectTheSameMapsAtEveryThreadCount(host);
  beginReductionSession();  // releases the kept reduction for the next test
  endReductionSession();
}

// The two routes find the same components up to rounding and sign, and fuzzy c-means does not
// see a component's sign: the maps agree to rounding, the log differs in the one PCA line.
TEST_F(Session, CovariancePcaGivesTheMapsOfSvdcmpToRounding) {
  const int T = 30;
  host.setFloatVtc(4, 3, 1, T, threeKindsOfVoxels(T));
  host.answer(mzhost::promptIs(mzhost::DialogKind::YesNo, "Perform PCA before clustering?"),
              DialogAnswer::yes(), 2);
  host.answer(mzhost::promptContains(mzhost::DialogKind::Integer, "reduce dimensions"),
              DialogAnswer::integerValue(1));
  host.answer(mzhost::promptIs(mzhost::DialogKind::Integer, "Select number of PCs to retain"),
              DialogAnswer::integerValue(4), 2);
  answerPlain(3);
  const scripted::SessionRun bySvdcmp = host.execute();
  scripted::SessionRun byCovariance;
  {
    const CovarianceRoute route;
    byCovariance = host.execute();
  }
  ASSERT_TRUE(bySvdcmp.result && byCovariance.result);
  ASSERT_EQ(bySvdcmp.maps.maps.size(), byCovariance.maps.maps.size());
  for (std::size_t c = 0; c < bySvdcmp.maps.maps.size(); c++) {
    for (std::size_t g = 0; g < bySvdcmp.maps.maps[c].voxels.size(); g++)
      EXPECT_NEAR(byCovariance.maps.maps[c].voxels[g], bySvdcmp.maps.maps[c].voxels[g], 1e-3)
          << "cluster " << c + 1 << " voxel " << g;
    for (std::size_t t = 0; t < bySvdcmp.maps.maps[c].timeCourse.size(); t++)
      EXPECT_NEAR(byCovariance.maps.maps[c].timeCourse[t], bySvdcmp.maps.maps[c].timeCourse[t],
                  1e-4)
          << "cluster " << c + 1 << " time " << t;
  }
  ASSERT_EQ(bySvdcmp.log.size(), byCovariance.log.size());
  for (std::size_t i = 0; i < bySvdcmp.log.size(); i++) {
    if (bySvdcmp.log[i] == "// Plugin>  Performing PCA using SVD... ") {
      EXPECT_EQ(byCovariance.log[i], "// Plugin>  Performing PCA using the covariance matrix... ");
    } else if (bySvdcmp.log[i].rfind("// Plugin>  Percentage of variance retained: ", 0) != 0) {
      EXPECT_EQ(byCovariance.log[i], bySvdcmp.log[i]);
    }
  }
  beginReductionSession();
  endReductionSession();
}

// ---- the counts of a sweep side by side ------------------------------------------------------

// Sessions over C = 2..5 after the sweep is announced give what sessions one by one give: the
// same maps, log, record of the starts, and the C library's generator left in the same state.
TEST_F(Session, AnAnnouncedSweepGivesTheSessionsOneByOne) {
  const int T = 30, first = 2, last = 5;
  // One pass one by one and three announced, of four sessions each.
  host.setFloatVtc(4, 3, 1, T, threeKindsOfVoxels(T));
  host.answer(mzhost::promptIs(mzhost::DialogKind::YesNo, "Perform PCA before clustering?"),
              DialogAnswer::yes(), 4 * (last - first + 1));
  host.answer(mzhost::promptContains(mzhost::DialogKind::Integer, "reduce dimensions"),
              DialogAnswer::integerValue(1), 4 * (last - first + 1));
  host.answer(mzhost::promptIs(mzhost::DialogKind::Integer, "Select number of PCs to retain"),
              DialogAnswer::integerValue(4), 4 * (last - first + 1));
  ASSERT_EQ(setClusteringRestarts(2), 1);
  struct Outcome {
    scripted::SessionRun run;
    std::vector<ClusteringStart> starts;
    int randAfter;
  };
  auto sessions = [&](bool announced) {
    std::vector<Outcome> outcomes;
    if (announced) {
      EXPECT_EQ(setClusteringSweep(first, last), 1);
    }
    for (int C = first; C <= last; C++) {
      host.answerFile("VTC file to split:", "run.vtc");
      host.answerInteger("Select number of Clusters", C);
      host.answerFile("Enter Name For Saving Created Cluster File:", "maps.ica");
      Outcome o;
      o.run = host.execute();
      std::vector<ClusteringStart> starts(8);
      starts.resize(static_cast<std::size_t>(getLastClusteringStarts(starts.data(), 8)));
      o.starts = starts;
      o.randAfter = std::rand();
      outcomes.push_back(o);
    }
    EXPECT_EQ(setClusteringSweep(0, 0), 1);
    return outcomes;
  };
  const std::vector<Outcome> oneByOne = sessions(false);
  for (int threads : {1, 3, 8}) {
    const ThreadSetting setting(threads);
    const std::vector<Outcome> together = sessions(true);
    ASSERT_EQ(together.size(), oneByOne.size());
    for (std::size_t q = 0; q < together.size(); q++) {
      const std::string what = "C = " + std::to_string(first + static_cast<int>(q)) + ", " +
                               std::to_string(threads) + " threads";
      expectSameMaps(together[q].run, oneByOne[q].run, what);
      ASSERT_EQ(together[q].starts.size(), 2u) << what;
      for (std::size_t k = 0; k < 2; k++) {
        EXPECT_EQ(together[q].starts[k].seed, oneByOne[q].starts[k].seed) << what;
        EXPECT_EQ(together[q].starts[k].iterations, oneByOne[q].starts[k].iterations) << what;
        EXPECT_EQ(together[q].starts[k].objective, oneByOne[q].starts[k].objective) << what;
      }
      EXPECT_EQ(together[q].randAfter, oneByOne[q].randAfter) << what;
    }
  }
  setClusteringRestarts(1);
  beginReductionSession();
  endReductionSession();
}

// In an announced sweep a later session whose raw time courses are those the kept reduction
// was made from leaves them raw and takes the kept reduction; one that needs them prepared
// after all (another number of components, no PCA) prepares them then, and one with other
// samples prepares its own. Every session gives what it gives on its own, and the voxel table
// file holds what the session writes: left as the last session wrote it, rewritten once it
// was changed.
TEST_F(Session, AnAnnouncedSweepPreparesOnlyWhatItsSessionsUse) {
  const int T = 30;
  host.setFloatVtc(4, 3, 1, T, threeKindsOfVoxels(T));
  struct Step {
    bool pca;
    int components, C;
  };
  const Step steps[] = {{true, 4, 2}, {true, 4, 3}, {true, 3, 3}, {false, 0, 2}, {true, 3, 4}};
  host.answerFile("VTC file to split:", "run.vtc");
  host.answerFile("Enter Name For Saving Created Cluster File:", "maps.ica");
  auto runStep = [&](const Step& step) {
    host.answer(mzhost::promptIs(mzhost::DialogKind::YesNo, "Perform PCA before clustering?"),
                step.pca ? DialogAnswer::yes() : DialogAnswer::no(), 1);
    if (step.pca) {
      host.answer(mzhost::promptContains(mzhost::DialogKind::Integer, "reduce dimensions"),
                  DialogAnswer::integerValue(1), 1);
      host.answer(mzhost::promptIs(mzhost::DialogKind::Integer, "Select number of PCs to retain"),
                  DialogAnswer::integerValue(step.components), 1);
    }
    host.answer(mzhost::promptIs(mzhost::DialogKind::Integer, "Select number of Clusters"),
                DialogAnswer::integerValue(step.C), 1);
    return host.execute();
  };
  // The last session's run has other samples: its raw time courses are not the kept ones.
  std::vector<float> other = threeKindsOfVoxels(T);
  for (std::size_t i = 0; i < other.size(); i += 7) other[i] += 1.0f;
  const std::size_t sessions = std::size(steps) + 1;
  auto setSamples = [&](std::size_t n) {
    host.setFloatVtc(4, 3, 1, T, n + 1 < sessions ? threeKindsOfVoxels(T) : other);
  };
  const Step lastStep{true, 3, 4};
  std::vector<scripted::SessionRun> alone;
  std::vector<std::string> tables;
  for (std::size_t n = 0; n < sessions; n++) {
    beginReductionSession();  // nothing kept: each session on its own
    endReductionSession();
    setSamples(n);
    alone.push_back(runStep(n < std::size(steps) ? steps[n] : lastStep));
    tables.push_back(contentsOf("Clustering.vox"));
  }
  for (int threads : {1, 8}) {
    const ThreadSetting setting(threads);
    beginReductionSession();
    endReductionSession();
    const long reusesBefore = reductionCacheState().reuses;
    ASSERT_EQ(setClusteringSweep(2, 4), 1);
    for (std::size_t n = 0; n < sessions; n++) {
      const std::string what =
          "session " + std::to_string(n + 1) + ", " + std::to_string(threads) + " threads";
      if (n == 3) {
        std::ofstream changed("Clustering.vox", std::ios::binary | std::ios::trunc);
        changed << "changed\n";
      }
      setSamples(n);
      expectSameMaps(runStep(n < std::size(steps) ? steps[n] : lastStep), alone[n], what);
      EXPECT_EQ(contentsOf("Clustering.vox"), tables[n]) << what;
    }
    // Only the second session took the kept reduction: the third keeps 3 components, the
    // fourth has no PCA, the fifth follows it, and the sixth has other samples.
    EXPECT_EQ(reductionCacheState().reuses, reusesBefore + 1) << threads << " threads";
    EXPECT_EQ(setClusteringSweep(0, 0), 1);
  }
  beginReductionSession();
  endReductionSession();
}
