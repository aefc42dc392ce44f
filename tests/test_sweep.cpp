// The sweep of mzhost over the number of clusters: one run per C in one process, each run's
// maps under a name with its C, and the report's comparison of the validity figures across C,
// checked against the partition coefficient and entropy computed here from the saved maps.
// Also the range form of --clusters, the names of a sweep's maps, and the favoured C.
#include <gtest/gtest.h>
#include <nifti2_io.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include "cli.h"
#include "report.h"
#include "support/host_process.h"
#include "support/nifti_fixtures.h"
#include "support/test_files.h"
#include "sweep.h"

namespace {

using host_process::Outcome;
using host_process::runProgram;
using nifti_fixtures::Image;
using nifti_fixtures::readImage;
using nifti_fixtures::valueAt;
using test_files::exists;
using test_files::makeTempDir;
using test_files::readFile;

// The trailing slash lets a program's name be appended directly, as in kBin + "mzhost".
const std::string kBin = std::string(MZ_TEST_BUILD_DIR) + "/bin/";

// A shown figure, or NaN for a text that is not a number ("not a number").
double shownNumber(const std::string& text) {
  // strtod leaves end at the first character it could not use, so a figure counts only if
  // something was read and nothing is left over: "0.8312" passes, while "not a number", an empty
  // cell and "0.83x" all give NaN.
  char* end = nullptr;
  const double v = std::strtod(text.c_str(), &end);
  return end != text.c_str() && *end == '\0' ? v : NAN;
}

// The comparison table's row for C: its partition coefficient and entropy as shown.
struct ShownRow {
  // The NaN defaults make any EXPECT_NEAR on a row that was not found fail, since NaN is within no
  // tolerance.
  bool found = false;
  double pc = NAN, pe = NAN;
  bool pcBest = false, peBest = false;
};
ShownRow shownRow(const std::string& page, int c) {
  ShownRow r;
  // The quote right after the number ends the id, so C = 2 cannot match a row for C = 20. Groups 1
  // and 3 are the optional " best" class suffixes, groups 2 and 4 the shown figures.
  const std::regex row("<tr id=\"sweep-C" + std::to_string(c) +
                       "\"><td class=\"c\">\\d+</td><td class=\"pc( best)?\">([^<]*)</td>"
                       "<td class=\"pe( best)?\">([^<]*)</td>");
  std::smatch m;
  if (!std::regex_search(page, m, row)) return r;
  r.found = true;
  // An optional group that took no part in the match has matched == false, which is how an
  // unmarked cell is told from a marked one.
  r.pcBest = m[1].matched;
  r.pc = shownNumber(m[2].str());
  r.peBest = m[3].matched;
  r.pe = shownNumber(m[4].str());
  return r;
}

// The demo's data, swept over 2 to 5 clusters with the demo's other options.
TEST(Sweep, WritesEachRunsMapsAndAReportWhoseFiguresAreThoseOfTheMaps) {
  const std::string dir = makeTempDir("mz_sweep_");
  ASSERT_EQ(runProgram(kBin + "make_demo_data", dir, {dir}).status, 0);
  const Outcome o =
      runProgram(kBin + "mzhost", dir,
                 {"--vtc", "bold.nii.gz", "--mask", "mask.nii.gz", "--events", "events.tsv",
                  "--condition", "faces", "--pca", "share:90", "--clusters", "2-5", "--seed", "1",
                  "--out", "maps.nii.gz", "--report", "sweep.html"});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_FALSE(exists(dir + "/maps.nii.gz"));  // only the names with C
  const std::string page = readFile(dir + "/sweep.html");
  ASSERT_FALSE(page.empty());

  const Image mask = readImage(dir + "/mask.nii.gz");
  const Image bold = readImage(dir + "/bold.nii.gz");
  ASSERT_TRUE(mask && bold);
  const std::size_t voxels = static_cast<std::size_t>(mask->nx) * mask->ny * mask->nz;
  std::vector<bool> used(voxels, false);
  // A voxel is used if the mask is non-zero there and its time course does not sum to 0. Values
  // lie volume by volume, so voxel g at time t is at t * voxels + g.
  for (std::size_t g = 0; g < voxels; ++g) {
    double sum = 0;
    for (int t = 0; t < bold->nt; ++t) sum += valueAt(bold.get(), t * voxels + g);
    used[g] = valueAt(mask.get(), g) != 0 && sum != 0;
  }

  int bestPc = 0, bestPe = 0;
  // Both starting values lose to any finite figure: a mean of squares is never below 0, and a
  // finite entropy is below infinity.
  double highestPc = -1, lowestPe = INFINITY;
  for (int c = 2; c <= 5; ++c) {
    SCOPED_TRACE("C = " + std::to_string(c));
    const std::string stem = dir + "/maps_C" + std::to_string(c);
    ASSERT_TRUE(exists(stem + ".nii.gz"));
    EXPECT_TRUE(exists(stem + "_centres.tsv"));
    const std::string sidecar = readFile(stem + ".json");
    EXPECT_NE(sidecar.find("\"clusters\": " + std::to_string(c) + ","), std::string::npos);
    EXPECT_NE(sidecar.find("\"seed\": 1,"), std::string::npos);
    const Image maps = readImage(stem + ".nii.gz");
    ASSERT_TRUE(maps);
    ASSERT_EQ(maps->nt, c);
    ASSERT_EQ(static_cast<std::size_t>(maps->nx) * maps->ny * maps->nz, voxels);

    int v = 0;
    double squares = 0, entropy = 0;
    for (std::size_t g = 0; g < voxels; ++g) {
      double total = 0;
      // The maps hold one volume per cluster, so this sums a voxel's memberships over all C
      // clusters.
      for (int i = 0; i < c; ++i) total += valueAt(maps.get(), i * voxels + g);
      if (!used[g]) {
        EXPECT_EQ(total, 0) << g;
        continue;
      }
      // Memberships are stored times 10, so those of a used voxel add up to 10; the division by 10
      // below brings them back to the range 0 to 1.
      EXPECT_NEAR(total, 10, 1e-4) << g;
      ++v;
      for (int i = 0; i < c; ++i) {
        const double u = valueAt(maps.get(), i * voxels + g) / 10;
        squares += u * u;
        // A membership of 0 adds nothing to the entropy, but evaluating 0 * log(0) would give NaN
        // and spoil the whole sum.
        if (u > 0) entropy -= u * std::log(u);
      }
    }
    ASSERT_GT(v, 0);
    // Both figures are means over the used voxels. With C = 2 and every membership 0.5, each voxel
    // adds 0.25 + 0.25, so pc is 0.5, and pe is ln 2, about 0.693; with every voxel wholly in one
    // cluster they are 1 and 0.
    const double pc = squares / v, pe = entropy / v;
    const ShownRow shown = shownRow(page, c);
    ASSERT_TRUE(shown.found);
    // Rounding to four decimals moves a figure by at most 0.00005; the 1e-12 leaves room for
    // floating-point error at exactly that limit.
    EXPECT_NEAR(shown.pc, pc, 0.5e-4 + 1e-12);  // shown with four decimals
    EXPECT_NEAR(shown.pe, pe, 0.5e-4 + 1e-12);
    // C rises through the loop and the comparison is strict, so a tie stays with the smaller C,
    // the rule the last test expects of favouredClusters.
    if (pc > highestPc) highestPc = pc, bestPc = c;
    if (pe < lowestPe) lowestPe = pe, bestPe = c;
    EXPECT_NE(page.find("id=\"run-C" + std::to_string(c) + "\""), std::string::npos);
  }
  // The C each figure favours is marked in the table and named.
  for (int c = 2; c <= 5; ++c) {
    // This needs a second pass, because the best C is known only once every run's figures have
    // been computed.
    const ShownRow shown = shownRow(page, c);
    EXPECT_EQ(shown.pcBest, c == bestPc) << c;
    EXPECT_EQ(shown.peBest, c == bestPe) << c;
  }
  EXPECT_NE(page.find("Favoured: <strong>C = " + std::to_string(bestPc) +
                      "</strong> by the partition coefficient, <strong>C = " +
                      std::to_string(bestPe) + "</strong> by the partition entropy"),
            std::string::npos);
  EXPECT_FALSE(shownRow(page, 6).found);
  test_files::removeTree(dir);
}

// A run of five voxels: the numbers above five are skipped, with a warning.
// With restarts, each C keeps its own start: the report's seed row says, per C, the start its
// sidecar records as kept.
TEST(Sweep, SeedRowNamesTheStartKeptForEachC) {
  const std::string dir = makeTempDir("mz_sweep_seed_");
  ASSERT_EQ(runProgram(kBin + "make_demo_data", dir, {dir}).status, 0);
  const Outcome o = runProgram(
      kBin + "mzhost", dir,
      {"--vtc", "bold.nii.gz", "--mask", "mask.nii.gz", "--clusters", "2-4", "--restarts", "4",
       "--seed", "3", "--out", "maps.nii.gz", "--report", "sweep.html", "--batch"});
  ASSERT_EQ(o.status, 0) << o.err;
  const std::string page = readFile(dir + "/sweep.html");
  const std::regex kept("\"kept_start\": (\\d+)");
  for (int c = 2; c <= 4; ++c) {
    const std::string sidecar = readFile(dir + "/maps_C" + std::to_string(c) + ".json");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(sidecar, m, kept)) << c;
    const unsigned start = static_cast<unsigned>(std::stoul(m[1].str()));
    const std::string line = "C = " + std::to_string(c) + ": 3; 4 starts seeded 3 to 6, start " +
                             std::to_string(start) + " (seed " + std::to_string(3 + start - 1) +
                             ") kept";
    EXPECT_NE(page.find(line), std::string::npos) << line;
  }
}

// A run of five voxels: the numbers above five are skipped, with a warning.
TEST(Sweep, SkipsNumbersAboveTheUsedVoxels) {
  const std::string dir = makeTempDir("mz_sweep_small_");
  const int nt = 12;
  // The first element is the number of dimensions; 5 x 1 x 1 voxels and 12 time points follow.
  const std::int64_t dims[8] = {4, 5, 1, 1, nt, 1, 1, 1};
  nifti_image* im = nifti_make_new_nim(dims, NIFTI_TYPE_FLOAT32, 1);
  float* data = static_cast<float*>(im->data);
  // The sine stays within -1 to 1 and the offset is at least 50, so no time course can sum to 0
  // and all five voxels count as used. The factor x + 1 gives each voxel its own frequency.
  for (int t = 0; t < nt; ++t)
    for (int x = 0; x < 5; ++x) data[t * 5 + x] = 50.0f + x + std::sin(0.7f * t * (x + 1));
  // The image struct holds the time step in two fields, which are kept equal here.
  im->pixdim[4] = im->dt = 2;
  // The names must be set before the write; the 0 skips the check for existing files and the 1
  // sets the byte order to the machine's own.
  nifti_set_filenames(im, (dir + "/run.nii").c_str(), 0, 1);
  nifti_image_write(im);
  nifti_image_free(im);

  const Outcome o = runProgram(kBin + "mzhost", dir,
                               {"--vtc", "run.nii", "--clusters", "3-7", "--seed", "4", "--out",
                                "m.nii", "--report", "r.html"});
  ASSERT_EQ(o.status, 0) << o.err;
  // Of the requested 3 to 7, C = 3, 4 and 5 still run, and skipping the rest leaves the exit
  // status at 0.
  EXPECT_NE(o.err.find("warning: the run has 5 used voxels: C = 6 to 7 are skipped"),
            std::string::npos)
      << o.err;
  for (int c = 3; c <= 7; ++c)
    EXPECT_EQ(exists(dir + "/m_C" + std::to_string(c) + ".nii"), c <= 5) << c;
  const std::string page = readFile(dir + "/r.html");
  EXPECT_TRUE(shownRow(page, 5).found);
  EXPECT_FALSE(shownRow(page, 6).found);
  EXPECT_NE(page.find("fewer used voxels: C = 6, 7."), std::string::npos);
  test_files::removeTree(dir);
}

TEST(Sweep, NamesEachRunsMapsWithItsNumberOfClusters) {
  struct Case {
    const char* requested;
    int clusters;
    const char* want;
  };
  // The C goes before the whole extension, ".nii.gz" counting as one, and a directory is kept; a
  // name without an extension gains ".nii.gz".
  const Case cases[] = {
      {"maps.nii.gz", 3, "maps_C3.nii.gz"},
      {"out/maps.nii", 12, "out/maps_C12.nii"},
      {"result", 2, "result_C2.nii.gz"},
      {"", 4, ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(mzhost::sweepMapsName(c.requested, c.clusters), c.want) << c.requested;
}

TEST(Sweep, ClustersOptionTakesANumberOrARange) {
  struct Case {
    const char* value;
    bool ok;
    int first, last;  // last 0: no range
    const char* reason;
  };
  // "3-3" is still a range, with its last number set, unlike the plain "4". "-2" is reported as a
  // bad number rather than as a range lacking its start.
  const Case cases[] = {
      {"4", true, 4, 0, ""},
      {"2-8", true, 2, 8, ""},
      {"3-3", true, 3, 3, ""},
      {"-2", false, 0, 0,
       "--clusters needs a whole number from 1 to the number of used voxels, not '-2'"},
      {"5-3", false, 0, 0, "--clusters A-B needs 1 <= A <= B, not '5-3'"},
      {"0-4", false, 0, 0, "--clusters A-B needs 1 <= A <= B, not '0-4'"},
      {"2-x", false, 0, 0, "--clusters needs a whole number, not '2-x', or a range A-B"},
      {"2-", false, 0, 0, "--clusters needs a whole number, not '2-', or a range A-B"},
  };
  for (const Case& c : cases) {
    // A new CommandLine for each case keeps a range's last number from carrying over into the
    // next.
    mzhost::CommandLine line;
    std::string reason;
    const bool ok = mzhost::parseCommandLine({"--clusters", c.value}, line, reason);
    EXPECT_EQ(ok, c.ok) << c.value;
    if (!c.ok) {
      EXPECT_EQ(reason, c.reason);
      continue;
    }
    EXPECT_EQ(line.clusters, c.first) << c.value;
    if (c.last == 0)
      EXPECT_FALSE(line.clustersLast.has_value()) << c.value;
    else
      EXPECT_EQ(line.clustersLast, c.last) << c.value;
  }
}

TEST(Sweep, FavoursTheHighestCoefficientAndTheLowestEntropyAndTheSmallerCOnATie) {
  auto run = [](int c, double pc, double pe) {
    mzhost::ReportRun r;
    r.partition.clusters = c;
    r.partition.partitionCoefficient = pc;
    r.partition.partitionEntropy = pe;
    return r;
  };
  // C = 3 and 4 tie at the highest coefficient, 0.9, and C = 3 and 5 at the lowest entropy, 0.2,
  // so 3 wins both. The NaN entropy of C = 4 must neither win nor disturb the comparison with C =
  // 5 after it.
  const std::vector<mzhost::ReportRun> runs = {run(2, 0.8, 0.3), run(3, 0.9, 0.2), run(4, 0.9, NAN),
                                               run(5, 0.7, 0.2)};
  const mzhost::FavouredClusters f = mzhost::favouredClusters(runs);
  EXPECT_EQ(f.byCoefficient, 3);
  EXPECT_EQ(f.byEntropy, 3);
  // With no figure that is a number, no C is favoured, and the result is 0.
  EXPECT_EQ(mzhost::favouredClusters({run(2, NAN, NAN)}).byCoefficient, 0);
}

}  // namespace
