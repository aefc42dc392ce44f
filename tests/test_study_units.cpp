// The study's units on their own: BIDS names and look-ups, derivative names, the brain mask
// computed from a run, and the optimal assignment of the group matching.
#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <numeric>
#include <random>

#include "bids.h"
#include "cli.h"
#include "epi_mask.h"
#include "group_report.h"
#include "run_checks.h"
#include "support/test_files.h"
#include "thread_pool.h"

namespace {

using namespace mzhost;

TEST(BidsNames, ParsesEntitiesAndRefusesWhatCouldMoveAPath) {
  BidsName name;
  std::string reason;
  ASSERT_TRUE(parseBidsName("d/sub-01_ses-a_task-faces_run-2_bold.nii.gz", name, reason));
  EXPECT_EQ(name.folder, "d");
  EXPECT_EQ(name.suffix, "bold");
  EXPECT_EQ(name.extension, ".nii.gz");
  // The suffix is not counted as an entity: the four are sub, ses, task and run. The assertion
  // stops the test before the look-up below is dereferenced.
  ASSERT_EQ(name.entities.size(), 4u);
  EXPECT_EQ(*name.entity("run"), "2");
  // In order, these have a dot in a label, no subject, an empty label, a dot in a key, a hyphen in
  // the suffix, no suffix after the subject, and a percent sign. Labels end up in output folders
  // and file names, so such characters must be refused here.
  for (const char* bad : {"sub-0.1_task-a_bold.nii", "task-a_bold.nii", "sub-01_task-_bold.nii",
                          "sub-01_ta.sk-a_bold.nii", "sub-01_task-a_b-old.nii", "sub-01.nii",
                          "sub-01_task-a%2f_bold.nii"})
    EXPECT_FALSE(parseBidsName(bad, name, reason)) << bad;
  // As a folder name, two dots would lead to the parent folder.
  EXPECT_FALSE(validBidsLabel(".."));
  EXPECT_FALSE(validBidsLabel(""));
  EXPECT_TRUE(validBidsLabel("01abc"));
}

TEST(BidsNames, DerivativesKeepTheRunsEntitiesWithTheirOwnDescLast) {
  BidsName name;
  std::string reason;
  ASSERT_TRUE(
      parseBidsName("x/sub-01_ses-2_task-faces_space-MNI_desc-preproc_bold.nii.gz", name, reason));
  // The run's own desc-preproc is replaced, not kept beside desc-fcm, while space-MNI survives.
  // The folder is built from the subject and session labels under the given root; the source
  // folder x plays no part.
  const DerivativeNames d = derivativeNames("out", name, "fcm");
  EXPECT_EQ(d.folder, "out/sub-01/ses-2/func");
  EXPECT_EQ(d.stem, "sub-01_ses-2_task-faces_space-MNI_desc-fcm");
  EXPECT_EQ(d.path("dseg.tsv"),
            "out/sub-01/ses-2/func/sub-01_ses-2_task-faces_space-MNI_desc-fcm_dseg.tsv");
}

// Which companion a run finds among the files of its folder.
TEST(BidsLookups, FindTheMostSpecificFittingFileAndRefuseTies) {
  struct Case {
    const char* run;
    std::vector<const char*> files;
    const char* want;  // "" nothing, "!" ambiguous
  };
  // In the first case the run-1 mask shares three entities with the run and the mask without a run
  // only two, so the former wins; run-2 and task-b contradict the run. In the second, two
  // extensions of one name tie. A space the run does not have, or another subject, rules a file
  // out. In the last, desc-aseg is not the wanted description, so the less specific brain mask is
  // taken.
  const Case cases[] = {
      {"sub-01_task-a_run-1_desc-preproc_bold.nii.gz",
       {"sub-01_task-a_desc-brain_mask.nii.gz", "sub-01_task-a_run-1_desc-brain_mask.nii.gz",
        "sub-01_task-a_run-2_desc-brain_mask.nii.gz", "sub-01_task-b_run-1_desc-brain_mask.nii.gz"},
       "sub-01_task-a_run-1_desc-brain_mask.nii.gz"},
      {"sub-01_task-a_bold.nii.gz",
       {"sub-01_task-a_desc-brain_mask.nii.gz", "sub-01_task-a_desc-brain_mask.nii"},
       "!"},
      {"sub-01_task-a_bold.nii.gz", {"sub-01_task-a_space-T1w_desc-brain_mask.nii.gz"}, ""},
      {"sub-01_task-a_bold.nii.gz", {"sub-02_task-a_desc-brain_mask.nii.gz"}, ""},
      {"sub-01_task-a_bold.nii.gz",
       {"sub-01_task-a_desc-aseg_mask.nii.gz", "sub-01_desc-brain_mask.nii.gz"},
       "sub-01_desc-brain_mask.nii.gz"},
  };
  for (const Case& c : cases) {
    // The folder belongs to one case, because a file from another case would become a candidate
    // and could change the winner or cause a tie.
    test_files::TempDir dir("bids_lookup");
    // The files hold no image, so a look-up can judge them by their names alone. The run itself is
    // not created either; parsing needs just its path.
    for (const char* f : c.files) test_files::writeFile(dir.file(f), "x");
    BidsName run;
    std::string reason, path;
    ASSERT_TRUE(parseBidsName(dir.file(c.run), run, reason)) << reason;
    // There are three outcomes: true with a path, true with an empty path when nothing fits, and
    // false with a reason when the choice is ambiguous. Finding no mask is therefore not an error.
    const bool ok = findCompanion(run, brainMaskQuery(), path, reason);
    if (std::string(c.want) == "!") {
      EXPECT_FALSE(ok) << c.run;
      EXPECT_NE(reason.find("ambiguous"), std::string::npos) << reason;
      continue;
    }
    ASSERT_TRUE(ok) << reason;
    EXPECT_EQ(path, *c.want ? dir.file(c.want) : "") << c.run;
  }
}

TEST(BidsLookups, EventsAndConfoundsIgnoreTheRunsSpace) {
  test_files::TempDir dir("bids_lookup");
  // The first two names carry no space, unlike the run, yet must be found. The task-b file is a
  // decoy that differs in an entity that does count.
  for (const char* f : {"sub-01_task-a_events.tsv", "sub-01_task-a_desc-confounds_timeseries.tsv",
                        "sub-01_task-b_events.tsv"})
    test_files::writeFile(dir.file(f), "x");
  BidsName run;
  std::string reason, path;
  ASSERT_TRUE(
      parseBidsName(dir.file("sub-01_task-a_space-MNI_desc-preproc_bold.nii.gz"), run, reason));
  ASSERT_TRUE(findCompanion(run, eventsQuery(), path, reason)) << reason;
  EXPECT_EQ(path, dir.file("sub-01_task-a_events.tsv"));
  // The path still holds the events file from the look-up before, so the next check also shows
  // that it is replaced.
  ASSERT_TRUE(findCompanion(run, confoundsQueries()[0], path, reason)) << reason;
  EXPECT_EQ(path, dir.file("sub-01_task-a_desc-confounds_timeseries.tsv"));
}

// A raw run's preprocessed run in a pipeline's folder: every raw entity with its label, and
// besides only the entities a pipeline adds; one of them exactly, or --space's.
TEST(BidsLookups, FindTheOnePreprocessedRunOfARawRun) {
  struct Case {
    const char* raw;
    std::vector<const char*> files;  // in the pipeline's sub-01/func
    const char* space;
    const char* want;  // "" none fits, "!" several fit
  };
  const Case cases[] = {
      {"sub-01_task-a_bold.nii.gz",
       {"sub-01_task-a_space-MNI_desc-preproc_bold.nii.gz",
        "sub-01_task-a_desc-confounds_timeseries.tsv",
        "sub-01_task-a_space-MNI_desc-brain_mask.nii.gz",
        "sub-01_task-b_space-MNI_desc-preproc_bold.nii.gz"},
       "",
       "sub-01_task-a_space-MNI_desc-preproc_bold.nii.gz"},
      {"sub-01_task-a_run-2_bold.nii.gz",
       {"sub-01_task-a_run-1_space-MNI_desc-preproc_bold.nii.gz",
        "sub-01_task-a_run-2_space-MNI_res-2_desc-preproc_bold.nii"},
       "",
       "sub-01_task-a_run-2_space-MNI_res-2_desc-preproc_bold.nii"},
      {"sub-01_task-a_bold.nii.gz",
       {"sub-01_task-a_space-MNI_desc-preproc_bold.nii.gz",
        "sub-01_task-a_space-T1w_desc-preproc_bold.nii.gz"},
       "",
       "!"},
      {"sub-01_task-a_bold.nii.gz",
       {"sub-01_task-a_space-MNI_desc-preproc_bold.nii.gz",
        "sub-01_task-a_space-T1w_desc-preproc_bold.nii.gz"},
       "T1w",
       "sub-01_task-a_space-T1w_desc-preproc_bold.nii.gz"},
      // An entity the raw run lacks and no pipeline adds (another acquisition) does not fit.
      {"sub-01_task-a_bold.nii.gz",
       {"sub-01_task-a_acq-fast_space-MNI_desc-preproc_bold.nii.gz"},
       "",
       ""},
      {"sub-01_task-a_bold.nii.gz",
       {"sub-01_task-a_space-MNI_desc-preproc_bold.nii.gz"},
       "T1w",
       ""},
  };
  for (const Case& c : cases) {
    test_files::TempDir dir("preprocessed");
    const std::string func = dir.file("sub-01/func");
    std::filesystem::create_directories(func);
    for (const char* f : c.files) test_files::writeFile(func + "/" + f, "x");
    BidsName raw;
    std::string reason, path;
    ASSERT_TRUE(parseBidsName(std::string("raw/sub-01/func/") + c.raw, raw, reason)) << reason;
    const bool ok = findPreprocessedRun(raw, {dir.path()}, c.space, path, reason);
    const std::string want = c.want;
    if (want == "!" || want.empty()) {
      EXPECT_FALSE(ok) << c.raw << " " << path;
      EXPECT_NE(reason.find(want == "!" ? "several preprocessed runs" : "no preprocessed run"),
                std::string::npos)
          << reason;
      continue;
    }
    ASSERT_TRUE(ok) << reason;
    EXPECT_EQ(path, func + "/" + want);
  }
}

// A synthetic head: a noisy dark background, a bright shell (scalp), a darker gap inside it
// and the brain, with a dark cavity (a ventricle) that the hole filling must close.
TEST(EpiMask, KeepsTheHeadAndFillsItsHoles) {
  const int nx = 32, ny = 32, nz = 20;
  std::vector<float> mean(nx * ny * nz);
  // A fixed seed gives the same noise on each run, so a failure can be reproduced.
  std::mt19937 random(3);
  std::normal_distribution<float> noise(0, 3);
  auto radius = [](int x, int y, int z) {
    // This is the scaled distance from the grid's centre, below 1 inside an ellipsoid with
    // half-axes 13, 13 and 8. It leaves three background voxels on each side in x and y and two in
    // z, so the head does not touch the border.
    const double dx = (x - 15.5) / 13, dy = (y - 15.5) / 13, dz = (z - 9.5) / 8;
    return std::sqrt(dx * dx + dy * dy + dz * dz);
  };
  long long head = 0;
  for (int z = 0; z < nz; ++z)
    for (int y = 0; y < ny; ++y)
      for (int x = 0; x < nx; ++x) {
        const double r = radius(x, y, z);
        float v = 10 + noise(random);
        // The order of these tests matters, since each smaller region overwrites the larger one
        // around it. A voxel at r = 0.2 is set to about 900, then 500, and ends near 20.
        if (r < 1) v = 900 + noise(random);       // the shell
        if (r < 0.85) v = 500 + noise(random);    // the brain
        if (r < 0.25) v = 20 + noise(random);     // the cavity, dark as the background
        // The speck lies at r of about 1.9 and is brighter than the brain, so no threshold can
        // remove it while keeping the brain. The mask must drop it because it is not connected to
        // the head.
        if (x == 1 && y == 1 && z == 1) v = 700;  // a bright speck outside the head
        mean[x + nx * (y + ny * z)] = v;
        // The expected count includes the cavity, whose r is below 1, and excludes the speck.
        head += r < 1;
      }
  const EpiMask mask = epiMaskOfMean(mean, nx, ny, nz);
  // The background is 10 with a deviation of 3, so 30 lies more than six deviations above it, and
  // the brain is near 500. The test fixes this range and not an exact threshold.
  EXPECT_GT(mask.threshold, 30);
  EXPECT_LT(mask.threshold, 500);
  EXPECT_EQ(mask.voxels, head);
  for (int z = 0; z < nz; ++z)
    for (int y = 0; y < ny; ++y)
      for (int x = 0; x < nx; ++x)
        ASSERT_EQ(mask.inside[x + nx * (y + ny * z)], radius(x, y, z) < 1 ? 1 : 0)
            << x << "," << y << "," << z;
}

// An independent labelling for the mask tests: a plain breadth-first flood fill over the 26
// neighbours from every unlabelled flagged voxel in grid order, keeping the first component of
// the largest size; then the holes, as every voxel a flood from the border over 6-neighbours
// outside the component does not reach.
std::vector<unsigned char> floodFillLargest(const std::vector<unsigned char>& above, int nx, int ny,
                                            int nz) {
  const int n = nx * ny * nz;
  std::vector<int> label(n, 0);
  std::vector<unsigned char> best(n, 0);
  long long bestSize = 0;
  int next = 0;
  for (int start = 0; start < n; ++start) {
    if (!above[start] || label[start]) continue;
    ++next;
    std::vector<int> members = {start};
    label[start] = next;
    for (std::size_t i = 0; i < members.size(); ++i) {
      const int g = members[i], x = g % nx, y = (g / nx) % ny, z = g / (nx * ny);
      for (int c = z - 1; c <= z + 1; ++c)
        for (int b = y - 1; b <= y + 1; ++b)
          for (int a = x - 1; a <= x + 1; ++a) {
            if (a < 0 || b < 0 || c < 0 || a >= nx || b >= ny || c >= nz) continue;
            const int h = a + nx * (b + ny * c);
            if (above[h] && !label[h]) {
              label[h] = next;
              members.push_back(h);
            }
          }
    }
    if (static_cast<long long>(members.size()) > bestSize) {
      bestSize = static_cast<long long>(members.size());
      std::fill(best.begin(), best.end(), 0);
      for (int g : members) best[g] = 1;
    }
  }
  return best;
}

std::vector<unsigned char> withHolesFilled(std::vector<unsigned char> inside, int nx, int ny,
                                           int nz) {
  const int n = nx * ny * nz;
  std::vector<unsigned char> reached(n, 0);
  std::vector<int> queue;
  for (int g = 0; g < n; ++g) {
    const int x = g % nx, y = (g / nx) % ny, z = g / (nx * ny);
    if (!inside[g] && (x == 0 || y == 0 || z == 0 || x == nx - 1 || y == ny - 1 || z == nz - 1)) {
      reached[g] = 1;
      queue.push_back(g);
    }
  }
  for (std::size_t i = 0; i < queue.size(); ++i) {
    const int g = queue[i], x = g % nx, y = (g / nx) % ny, z = g / (nx * ny);
    const int around[6][3] = {{x - 1, y, z}, {x + 1, y, z}, {x, y - 1, z},
                              {x, y + 1, z}, {x, y, z - 1}, {x, y, z + 1}};
    for (const auto& p : around) {
      if (p[0] < 0 || p[1] < 0 || p[2] < 0 || p[0] >= nx || p[1] >= ny || p[2] >= nz) continue;
      const int h = p[0] + nx * (p[1] + ny * p[2]);
      if (!inside[h] && !reached[h]) {
        reached[h] = 1;
        queue.push_back(h);
      }
    }
  }
  for (int g = 0; g < n; ++g)
    if (!reached[g]) inside[g] = 1;
  return inside;
}

// Fragmented volumes, where a labelling that depends on storage order splits components: the
// component kept is the largest one the flood fill finds, on grids of several shapes.
TEST(EpiMask, KeepsTheTrueLargestComponentOfFragmentedVolumes) {
  std::mt19937 random(22);
  for (int trial = 0; trial < 200; ++trial) {
    const int nx = 4 + trial % 7, ny = 3 + trial % 5, nz = 2 + trial % 4;
    const double density = 0.12 + 0.02 * (trial % 10);
    std::bernoulli_distribution bright(density);
    std::normal_distribution<float> noise(0, 2);
    std::vector<unsigned char> above(nx * ny * nz);
    std::vector<float> mean(above.size());
    for (std::size_t g = 0; g < above.size(); ++g) {
      above[g] = bright(random) ? 1 : 0;
      mean[g] = (above[g] ? 800.0f : 20.0f) + noise(random);
    }
    if (std::find(above.begin(), above.end(), 1) == above.end()) {  // one bright voxel at least
      above[0] = 1;
      mean[0] = 800;
    }
    const std::vector<unsigned char> want = floodFillLargest(above, nx, ny, nz);
    ASSERT_EQ(largestComponent26(above, nx, ny, nz), want) << "trial " << trial;
    const EpiMask mask = epiMaskOfMean(mean, nx, ny, nz);
    ASSERT_FALSE(mask.noBackground) << "trial " << trial;
    ASSERT_EQ(mask.inside, withHolesFilled(want, nx, ny, nz)) << "trial " << trial;
  }
}

// Values at the ends of the float range, and ones that are not numbers, neither crash the
// histogram nor reach the mask as numbers.
TEST(EpiMask, TakesTheWholeFloatRange) {
  const int nx = 10, ny = 10, nz = 6;
  std::vector<float> mean(nx * ny * nz, -2e38f);
  for (int z = 1; z < nz - 1; ++z)
    for (int y = 2; y < 8; ++y)
      for (int x = 2; x < 8; ++x) mean[x + nx * (y + ny * z)] = 2e38f;
  mean[0] = NAN;
  mean[1] = INFINITY;
  mean[2] = -FLT_MAX;
  mean[3] = FLT_MAX;  // a bright corner voxel, apart from the block
  const EpiMask mask = epiMaskOfMean(mean, nx, ny, nz);
  EXPECT_TRUE(std::isfinite(mask.threshold));
  EXPECT_FALSE(mask.noBackground);
  EXPECT_EQ(mask.voxels, 6 * 6 * 4);
  EXPECT_EQ(mask.inside[0], 0);
  EXPECT_EQ(mask.inside[3], 0);
}

// A field of view with no background: thresholding would cut into the tissue, so every finite
// voxel is kept and the mask says why.
TEST(EpiMask, KeepsEverythingWhenTheHistogramHasNoBackgroundPeak) {
  struct Case {
    const char* what;
    float (*value)(std::mt19937&, int g);
  };
  const Case cases[] = {
      {"one tissue",
       [](std::mt19937& r, int) { return std::normal_distribution<float>(500, 40)(r); }},
      {"two tissues in the brighter part of the range",
       [](std::mt19937& r, int g) {
         return std::normal_distribution<float>(g % 3 ? 600 : 400, 25)(r);
       }},
      {"one value everywhere", [](std::mt19937&, int) { return 300.0f; }},
  };
  const int nx = 20, ny = 20, nz = 10;
  for (const Case& c : cases) {
    std::mt19937 random(5);
    std::vector<float> mean(nx * ny * nz);
    for (int g = 0; g < nx * ny * nz; ++g) mean[g] = c.value(random, g);
    mean[7] = NAN;
    const EpiMask mask = epiMaskOfMean(mean, nx, ny, nz);
    EXPECT_TRUE(mask.noBackground) << c.what;
    EXPECT_EQ(mask.voxels, nx * ny * nz - 1) << c.what;
    EXPECT_EQ(mask.inside[7], 0) << c.what;
  }
}

// A run of `T` volumes over `voxels` voxels (one row of the grid), samples voxel-major.
VtcDocument runOf(int voxels, int T, const std::function<float(int g, int t)>& sample) {
  VtcHeaderFields f;
  f.nrOfVolumes = T;
  f.xEnd = voxels;
  f.yEnd = 1;
  f.zEnd = 1;
  f.dataType = vtc_header::kFloatData;
  VtcDocument run;
  run.header = makeVtcHeader(f);
  for (int g = 0; g < voxels; ++g)
    for (int t = 0; t < T; ++t) run.floatSamples.push_back(sample(g, t));
  return run;
}

// The leading volumes counted, against the definition worked by hand: the global signal's
// median and median absolute deviation, 3.5 scaled deviations.
TEST(RunChecks, CountsTheLeadingVolumesThatStandOut) {
  struct Case {
    const char* what;
    std::function<float(int, int)> sample;
    int want;
  };
  auto wave = [](int g, int t) { return 1000.0f + 10 * std::sin(0.7f * t + g); };
  const Case cases[] = {
      {"a steady run", wave, 0},
      {"two bright first volumes", [&](int g, int t) { return wave(g, t) + (t < 2 ? 300 : 0); }, 2},
      {"one dark first volume", [&](int g, int t) { return wave(g, t) - (t == 0 ? 200 : 0); }, 1},
      {"a bright volume later only", [&](int g, int t) { return wave(g, t) + (t == 9 ? 300 : 0); },
       0},
      {"a slow drift", [&](int g, int t) { return wave(g, t) + 5.0f * t; }, 0},
      {"a constant run", [](int, int) { return 7.0f; }, 0},
      {"a run of zeros", [](int, int) { return 0.0f; }, 0},
  };
  for (const Case& c : cases) {
    double z = 0;
    EXPECT_EQ(likelyNonSteadyVolumes(runOf(6, 40, c.sample), z), c.want) << c.what;
    if (c.want > 0) {
      EXPECT_GT(std::fabs(z), 3.5) << c.what;
    }
  }
}

// The global signal is summed in chunks of voxels across threads: a run of float samples
// spread over many chunks, with voxels left out (mean 0) among them, gives the same count and
// the same bits of the first volume's deviation on one thread and on several.
TEST(RunChecks, NonSteadyCheckIsTheSameOnAnyNumberOfThreads) {
  const VtcDocument run = runOf(20000, 30, [](int g, int t) {
    if (g % 7 == 3) return 0.0f;
    return 1000.0f + 0.37f * g + 25 * std::sin(0.3f * t + 0.001f * g) + (t == 0 ? 150.0f : 0);
  });
  double oneZ = 0, manyZ = 0;
  setThreadCount(1);
  const int one = likelyNonSteadyVolumes(run, oneZ);
  setThreadCount(7);
  const int many = likelyNonSteadyVolumes(run, manyZ);
  setThreadCount(0);
  EXPECT_EQ(one, 1);
  EXPECT_EQ(many, one);
  EXPECT_EQ(std::memcmp(&oneZ, &manyZ, sizeof oneZ), 0) << oneZ << " " << manyZ;
}

// Baselines worked by hand: the mean of the pre + 1 volumes up to the onset, against three of
// the voxel's standard deviations and across the trials' signs.
TEST(RunChecks, FindsBaselinesNearZeroOrOfBothSigns) {
  const int T = 40;
  const std::vector<int> starts = {5, 15, 25, 38};  // the last one's window ends past the run
  auto wave = [](int t) { return std::sin(0.9f * t); };
  // Voxel 0: a raw voxel (mean 1000); 1: the same demeaned; 2: mean 0 throughout (not used);
  // 3: baselines of both signs (+50 before volume 11, -50 from it).
  const VtcDocument run = runOf(4, T, [&](int g, int t) {
    switch (g) {
      case 0:
        return 1000 + 10 * wave(t);
      case 1:
        return 10 * wave(t);
      case 2:
        return 0.0f;
      default:
        return (t < 10 ? 50.0f : -50.0f) + 0.1f * wave(t);
    }
  });
  const BaselineFindings all = examineBaselines(run, nullptr, starts, 2, 8);
  EXPECT_EQ(all.trials, 3);
  EXPECT_EQ(all.voxels, 3);
  EXPECT_EQ(all.unstable, 2);
  const std::vector<unsigned char> firstOnly = {1, 0, 1, 0};
  const BaselineFindings masked = examineBaselines(run, &firstOnly, starts, 2, 8);
  EXPECT_EQ(masked.voxels, 1);
  EXPECT_EQ(masked.unstable, 0);
}

// The optimal assignment against every permutation (exhaustive search, independent of the
// algorithm), on random square and rectangular costs.
TEST(GroupMatching, AssignmentIsOptimalAgainstExhaustiveSearch) {
  std::mt19937 random(11);
  std::uniform_real_distribution<double> u(-1, 1);
  for (int trial = 0; trial < 50; ++trial) {
    // Sizes run from 1 to 5 rows with as many columns or one more; trial 3 is 4 by 5. The ten
    // shapes each come up five times in the 50 trials.
    const int n = 1 + trial % 5, m = n + trial % 2;
    std::vector<std::vector<double>> cost(n, std::vector<double>(m));
    for (auto& row : cost)
      for (double& c : row) c = u(random);
    const std::vector<int> got = optimalAssignment(cost);
    double gotCost = 0;
    std::vector<int> columns(got);
    std::sort(columns.begin(), columns.end());
    // After sorting, unique returns the end only if no column occurs twice. Without this check, an
    // invalid assignment that reuses a cheap column could cost less than the true best.
    EXPECT_EQ(std::unique(columns.begin(), columns.end()), columns.end());
    for (int i = 0; i < n; ++i) gotCost += cost[i][got[i]];
    std::vector<int> perm(m);
    // The search must start from ascending order, because next_permutation stops after the last
    // arrangement and would skip those before its start.
    std::iota(perm.begin(), perm.end(), 0);
    double best = HUGE_VAL;
    do {
      double c = 0;
      // All m columns are permuted but just the first n are used, so the column left over in a
      // rectangular case takes each possible value. The largest case, 5 by 6, tries 720
      // arrangements.
      for (int i = 0; i < n; ++i) c += cost[i][perm[i]];
      best = std::min(best, c);
    } while (std::next_permutation(perm.begin(), perm.end()));
    // Costs are compared, not the assignments, so another assignment with the same cost would pass
    // too.
    EXPECT_NEAR(gotCost, best, 1e-12) << "trial " << trial;
  }
}

TEST(GroupMatching, RecoversAPlantedRelabellingOfCentres) {
  std::vector<ParticipantRun> runs(2);
  const int C = 4, T = 30;
  const int planted[C] = {2, 0, 3, 1};  // run 1's cluster of reference cluster i
  for (int i = 0; i < C; ++i) {
    std::vector<double> course(T);
    for (int t = 0; t < T; ++t) course[t] = std::sin(0.3 * (i + 1) * t + i);
    runs[0].centres.push_back(course);
  }
  runs[1].centres.resize(C);
  for (int i = 0; i < C; ++i) {
    runs[1].centres[planted[i]] = runs[0].centres[i];
    for (int t = 0; t < T; ++t) runs[1].centres[planted[i]][t] += 0.05 * std::cos(7.0 * t);
  }
  const GroupMatching m = matchClusters(runs);
  for (int i = 0; i < C; ++i) {
    EXPECT_EQ(m.cluster[1][i], planted[i]) << i;
    EXPECT_GT(m.r[1][i], 0.99);
  }
  EXPECT_DOUBLE_EQ(pearson({1, 2, 3}, {2, 4, 6}), 1.0);
  EXPECT_DOUBLE_EQ(pearson({1, 1, 1}, {2, 4, 6}), 0.0);

  // A participant whose centre is not a number throughout: that cluster is left unmatched with
  // a warning, the others are matched as before.
  runs.push_back(runs[1]);
  runs[2].participant = "03";
  for (double& v : runs[2].centres[planted[1]]) v = std::nan("");
  const GroupMatching withNan = matchClusters(runs);
  EXPECT_EQ(withNan.cluster[2][1], -1);
  EXPECT_TRUE(std::isnan(withNan.r[2][1]));
  for (int i : {0, 2, 3}) EXPECT_EQ(withNan.cluster[2][i], planted[i]) << i;
  ASSERT_EQ(withNan.leftOut.size(), 1u);
  EXPECT_EQ(withNan.leftOut[0],
            "sub-03: cluster 1 has a centre time course that is not finite; it is left unmatched");
  EXPECT_GT(withNan.minR[1], 0.99);  // over the run that was matched
}

}  // namespace

namespace {

// The study options on the command line: their values, their defaults and their refusals.
TEST(StudyOptions, ParseValuesDefaultsAndRefusals) {
  struct Case {
    std::vector<std::string> args;
    bool ok;
    const char* problem;
  };
  // A cut-off after --high-pass is optional: a following option such as --detrend is not taken as
  // its value. By contrast, the -1 after --skip-volumes is read as a number and refused for its
  // range. In "a,,b" the empty middle name is the fault.
  const Case cases[] = {
      {{"--vtc", "r.nii", "--high-pass"}, true, ""},
      {{"--vtc", "r.nii", "--high-pass", "100", "--detrend"}, true, ""},
      {{"--vtc", "r.nii", "--high-pass", "--detrend"}, true, ""},
      {{"--vtc", "r.nii", "--high-pass=0"}, false, "positive cut-off"},
      {{"--vtc", "r.nii", "--skip-volumes", "-1"}, false, "from 0"},
      {{"--vtc", "r.nii", "--confound", "a"}, false, "needs --confounds"},
      {{"--vtc", "r.nii", "--confounds", "c.tsv", "--confound", "a,,b"}, false, "column names"},
      {{"--vtc", "r.nii", "--derivatives", "d"}, false, "needs the run named as BIDS"},
      {{"--bold", "r.nii", "--derivatives", "d", "--out", "m.nii"}, false, "not both"},
      {{"--bold", "r.nii", "--condition", "faces"}, true, ""},
  };
  for (const Case& c : cases) {
    mzhost::CommandLine line;
    std::string reason;
    EXPECT_EQ(mzhost::parseCommandLine(c.args, line, reason), c.ok) << c.args.back() << reason;
    if (!c.ok) {
      EXPECT_NE(reason.find(c.problem), std::string::npos) << reason;
    }
  }
  mzhost::CommandLine line;
  std::string reason;
  ASSERT_TRUE(mzhost::parseCommandLine(
      {"--bold", "r.nii", "--high-pass", "--skip-volumes", "3", "--confounds", "auto", "--confound",
       "trans_*,rot_x", "--confound", "csf"},
      line, reason))
      << reason;
  EXPECT_TRUE(line.bids);
  // Both --bold and --vtc store their file in this field; the bids flag tells them apart.
  EXPECT_EQ(line.vtcPath, "r.nii");
  // No number follows --high-pass here, so 128 is the default.
  EXPECT_EQ(*line.cleaning.highPassSeconds, 128);
  EXPECT_EQ(line.cleaning.skipVolumes, 3);
  // Repeated --confound options add to the list, and commas split each value, with the order kept.
  // The pattern trans_* is stored unexpanded.
  EXPECT_EQ(line.cleaning.confoundPatterns, (std::vector<std::string>{"trans_*", "rot_x", "csf"}));
  // The same line object is parsed into again, so the new cut-off must replace the 128. Fractions
  // of a second are accepted.
  ASSERT_TRUE(mzhost::parseCommandLine({"--vtc", "r.nii", "--high-pass", "90.5"}, line, reason));
  EXPECT_EQ(*line.cleaning.highPassSeconds, 90.5);
}

}  // namespace

namespace {

// The group level's reading of a run: its figures, its own degenerate findings, and the checks
// its figures allow when it recorded none.
TEST(GroupMatching, ReadsEachRunsFiguresAndDegenerateWarnings) {
  struct Case {
    const char* sidecar;
    std::vector<std::string> warnings;
  };
  // A null entry means the run recorded no finding. In the second case the recorded finding is
  // reported alone, although the sizes also contain a 0. The third has no entry, so the figures
  // are checked: 0.5004 counts as 1/2 for two clusters, and the size 0 adds a second warning.
  const Case cases[] = {
      {R"({"clusters": 2, "degenerate": null,
           "validity": {"partition_coefficient": 0.8, "sizes": [3, 4]}})",
       {}},
      {R"({"clusters": 2, "degenerate": {"empty_clusters": [2]},
           "validity": {"partition_coefficient": 0.8, "sizes": [7, 0]}})",
       {"degenerate: empty clusters [2]"}},
      {R"({"clusters": 2, "validity": {"partition_coefficient": 0.5004, "sizes": [7, 0]}})",
       {"degenerate: the partition coefficient 0.5004 is 1/C, every voxel shared alike",
        "degenerate: a cluster holds no voxel's largest membership"}},
  };
  for (const Case& c : cases) {
    test_files::TempDir dir("group_read");
    // The sidecar and the time series share this stem. The reader is given just the sidecar's path
    // and has to find the table from it.
    const std::string stem = dir.file("sub-01_task-a_desc-fcm");
    test_files::writeFile(stem + "_probseg.json", c.sidecar);
    // Columns are clusters and rows are time points, so the centres become {1, 3} and {2, NaN}. An
    // n/a keeps its place as NaN, which leaves both courses equally long.
    test_files::writeFile(stem + "_timeseries.tsv", "Cluster 1\tCluster 2\n1\t2\n3\tn/a\n");
    ParticipantRun run;
    std::string reason;
    ASSERT_TRUE(readParticipantRun(stem + "_probseg.json", "01", run, reason)) << reason;
    EXPECT_EQ(run.clusters, 2);
    EXPECT_EQ(run.warnings, c.warnings) << c.sidecar;
    ASSERT_EQ(run.centres.size(), 2u);
    EXPECT_EQ(run.centres[0], (std::vector<double>{1, 3}));
    EXPECT_TRUE(std::isnan(run.centres[1][1]));
  }
}

}  // namespace

// Derivative names keep what tells the runs of a folder apart: a desc of its own where another
// run differs in its desc alone; runs they still cannot tell apart are refused, naming both.
TEST(BidsNames, DerivativesTellRunsApartOrRefuseThem) {
  test_files::TempDir dir("derivative_names");
  for (const char* file :
       {"sub-01_task-a_desc-preproc_bold.nii.gz", "sub-01_task-a_desc-smooth_bold.nii.gz",
        "sub-01_task-b_desc-preproc_bold.nii.gz", "sub-01_task-b_desc-preproc_boldref.nii.gz",
        "sub-01_task-c_bold.nii", "sub-01_task-c_bold.nii.gz", "sub-01_task-d_bold.nii.gz",
        "sub-01_task-d_desc-smooth_bold.nii.gz", "sub-01_task-e_desc-x_bold.nii.gz",
        "sub-01_task-e_desc-X_bold.nii.gz"})
    test_files::writeFile(dir.file(file), "");
  const struct {
    const char* run;
    const char* stem;
    const char* clash;  // "" when the names are apart
  } cases[] = {
      {"sub-01_task-a_desc-preproc_bold.nii.gz", "sub-01_task-a_desc-fcmPreproc", ""},
      {"sub-01_task-a_desc-smooth_bold.nii.gz", "sub-01_task-a_desc-fcmSmooth", ""},
      {"sub-01_task-b_desc-preproc_bold.nii.gz", "sub-01_task-b_desc-fcm", ""},
      {"sub-01_task-c_bold.nii", "sub-01_task-c_desc-fcm", "sub-01_task-c_bold.nii.gz"},
      {"sub-01_task-c_bold.nii.gz", "sub-01_task-c_desc-fcm", "sub-01_task-c_bold.nii'"},
      {"sub-01_task-d_bold.nii.gz", "sub-01_task-d_desc-fcm", ""},
      {"sub-01_task-d_desc-smooth_bold.nii.gz", "sub-01_task-d_desc-fcmSmooth", ""},
      {"sub-01_task-e_desc-x_bold.nii.gz", "sub-01_task-e_desc-fcmX", "sub-01_task-e_desc-X_bold"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.run);
    BidsName name;
    std::string reason;
    ASSERT_TRUE(parseBidsName(dir.file(c.run), name, reason)) << reason;
    EXPECT_EQ(derivativeNames("out", name, "fcm").stem, c.stem);
    const bool apart = checkDerivativeNamesApart("out", name, "fcm", reason);
    EXPECT_EQ(apart, *c.clash == '\0') << reason;
    if (!apart) {
      EXPECT_NE(reason.find(std::string("'") + c.run + "' and '"), std::string::npos) << reason;
      EXPECT_NE(reason.find(c.clash), std::string::npos) << reason;
    }
  }
  for (const auto& [label, ours] : {std::pair<const char*, bool>{"fcm", true},
                                    {"fcmPreproc", true},
                                    {"fcm2", true},
                                    {"fcmpreproc", false},
                                    {"preproc", false},
                                    {"fc", false}})
    EXPECT_EQ(isDerivativeDesc(label, "fcm"), ours) << label;
}
