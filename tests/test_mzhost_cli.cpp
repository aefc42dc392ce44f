// mzhost end to end: the built program run as a subprocess in a folder of its own, on NIfTI
// runs the test writes with the NIfTI library. Checks the saved maps against the rules they
// must follow (memberships times 10 summing to 10, the input's space), the centre time courses
// against a direct computation from the data and the memberships, every exit status with its
// error line, and the plug-in's start in hosts of several versions.
#include <gtest/gtest.h>
#include <nifti2_io.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "support/host_process.h"
#include "support/nifti_fixtures.h"
#include "support/test_files.h"

namespace {

using host_process::Outcome;
using nifti_fixtures::Image;
using test_files::exists;
using test_files::linesOf;
using test_files::makeTempDir;
using test_files::readFile;

const std::string kHost = std::string(MZ_TEST_BUILD_DIR) + "/bin/mzhost";

// Runs mzhost with `args` in `dir`, which also receives its Clustering.vox.
Outcome runHost(const std::string& dir, const std::vector<std::string>& args) {
  return host_process::runProgram(kHost, dir, args);
}

// The grid has 120 voxels. Without the plane x = 0 there are 100 used ones, and the mask brings
// them down to 5 * 4 * 4 = 80.
constexpr int kNx = 6, kNy = 5, kNz = 4, kNt = 40;
constexpr int kGrid = kNx * kNy * kNz;

// The fixture run: three groups of voxels with the time courses of three phases of a slow
// wave, on their own baselines, with a little deterministic jitter; the plane x = 0 holds
// zeros and is never used. Also a mask without the plane y = 0.
class HostRun : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = makeTempDir("mz_cli_");
    // Volume t of voxel g sits at t * kGrid + g, with x running fastest within a volume. The tests
    // below index samples the same way.
    samples.assign(static_cast<std::size_t>(kGrid) * kNt, 0.0f);
    // A fixed start makes the jitter, and so the input, the same in every test and on every run.
    std::uint32_t state = 12345;
    for (int g = 0; g < kGrid; ++g) {
      const int x = g % kNx;
      if (x == 0) continue;
      // As kNx is a multiple of 3, the group depends on x alone: x = 3 is group 0, x = 1 and 4 are
      // group 1, x = 2 and 5 are group 2.
      const int group = g % 3;
      for (int t = 0; t < kNt; ++t) {
        state = state * 1664525u + 1013904223u;
        // The shift leaves 24 bits, so dividing by 2^24 gives a value from 0 up to but not
        // including 1, and the jitter stays within 0.2 of zero. The unsigned step above wraps
        // around by design of the type.
        const double jitter = ((state >> 8) / 16777216.0 - 0.5) * 0.4;
        // One wave takes 20 volumes, so the run holds two. Each group is shifted by 2.1 radians,
        // about a third of a turn, which keeps the three time courses well apart.
        const double wave = std::sin(2 * M_PI * t / 20.0 + 2.1 * group);
        samples[static_cast<std::size_t>(t) * kGrid + g] =
            static_cast<float>(100 + 10 * group + 5 * wave + jitter);
      }
    }
    writeImage("run.nii.gz", kNt, NIFTI_TYPE_FLOAT32, samples.data(), 2.0);
    std::vector<std::uint8_t> mask(kGrid);
    // (g / kNx) % kNy is the voxel's y. For g = 33, 33 / 6 = 5 and 5 % 5 = 0, so that voxel is
    // masked out.
    for (int g = 0; g < kGrid; ++g) mask[g] = (g / kNx) % kNy != 0 ? 1 : 0;
    writeImage("mask.nii", 1, NIFTI_TYPE_UINT8, mask.data(), 0);
    // Onsets are in seconds: at the run's TR of 2, the event at 8 s falls 4 volumes after the
    // start. "up" appears first, and later tests count on it being condition 1 and "down"
    // condition 2.
    write("events.tsv",
          "onset\tduration\ttrial_type\n"
          "8\t1\tup\n14\t1\tdown\n24\t1\tup\n30\t1\tdown\n40\t1\tup\n50\t1\tdown\n"
          "60\t1\tup\n66\t1\tdown\n");
  }
  void TearDown() override { test_files::removeTree(dir); }

  // Writes a NIfTI-1 image on the fixture grid, with an sform and a qform of its own; `volumes`
  // 1 makes it 3-D.
  void writeImage(const std::string& name, int volumes, int datatype, const void* data, double tr) {
    const double voxel[3] = {3, 3, 3.5};
    nifti_fixtures::writeImage(
        file(name), kNx, kNy, kNz, volumes, datatype, data, voxel, tr, [](nifti_image& im) {
          // The two transforms differ in code, rotation and offset, so a host that swapped them,
          // or filled one from the other, would fail the comparison with the saved maps.
          im.sform_code = NIFTI_XFORM_MNI_152;
          const double sform[3][4] = {{-3, 0, 0, 90}, {0, 3, 0, -126}, {0, 0, 3.5, -72}};
          for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 4; ++c) im.sto_xyz.m[r][c] = sform[r][c];
          im.qform_code = NIFTI_XFORM_SCANNER_ANAT;
          // With b and c left at zero, d = 1 is a half turn about the z axis.
          im.quatern_d = 1;
          im.qoffset_x = 5;
          im.qoffset_y = 6;
          im.qoffset_z = -7;
          im.qfac = 1;
        });
  }
  void write(const std::string& name, const std::string& text) {
    test_files::writeFile(file(name), text);
  }
  std::string file(const std::string& name) const { return dir + "/" + name; }

  // Whether grid voxel g is used: a non-zero mean, and inside the mask when one is used.
  bool used(int g, bool masked) const {
    // Comparing with exactly zero is enough: voxels at x = 0 are stored as zeros and sum to 0,
    // while the others have baselines of 100 or more and sum to thousands.
    double sum = 0;
    for (int t = 0; t < kNt; ++t) sum += samples[static_cast<std::size_t>(t) * kGrid + g];
    return sum != 0 && (!masked || (g / kNx) % kNy != 0);
  }

  std::string dir;
  std::vector<float> samples;  // NIfTI order
};

// The plug-in's log alone on standard output: the start lines, the count, progress pairs, and
// the closing lines.
void expectLogOnly(const std::string& out, int usedVoxels) {
  const std::vector<std::string> lines = linesOf(out);
  // Three lines are fixed at the start and three at the end, so six is the least that keeps the
  // indexes below in range. A failed ASSERT returns from this helper only; the calling test goes
  // on.
  ASSERT_GE(lines.size(), 6u) << out;
  EXPECT_EQ(lines[0], " ");
  EXPECT_EQ(lines[1], "// Plugin>  Running Fuzzy Clustering Plugin...");
  EXPECT_EQ(lines[2], "// Plugin>  Number of used VTC voxels: " + std::to_string(usedVoxels));
  EXPECT_EQ(lines[lines.size() - 3], "// Plugin>  Saving computed Clusters... ");
  EXPECT_EQ(lines[lines.size() - 2], "// Plugin>  Fuzzy Clustering Plugin completed!");
  EXPECT_EQ(lines[lines.size() - 1], " ");
  // The middle lines vary in number, so only their prefixes are checked. Writing i + 3 < size
  // avoids a subtraction on an unsigned size, and rfind with position 0 matches only at the start
  // of the line.
  for (std::size_t i = 3; i + 3 < lines.size(); ++i)
    EXPECT_TRUE(lines[i].rfind("// Plugin>  ", 0) == 0 || lines[i].rfind("// last obj", 0) == 0)
        << lines[i];
}

// The first line goes to head and each later one becomes a row of numbers. An empty file gives no
// rows and leaves head as it was. A cell that is not a number reads as 0, because strtod's end
// pointer is not asked for.
std::vector<std::vector<double>> readTsv(const std::string& path, std::vector<std::string>& head) {
  std::vector<std::vector<double>> rows;
  std::vector<std::string> lines = linesOf(readFile(path));
  if (lines.empty()) return rows;
  std::stringstream h(lines[0]);
  std::string cell;
  head.clear();
  while (std::getline(h, cell, '\t')) head.push_back(cell);
  for (std::size_t i = 1; i < lines.size(); ++i) {
    std::stringstream r(lines[i]);
    std::vector<double> row;
    while (std::getline(r, cell, '\t')) row.push_back(std::strtod(cell.c_str(), nullptr));
    rows.push_back(row);
  }
  return rows;
}

TEST_F(HostRun, SavedMapsSumToTenAtUsedVoxelsInTheInputsSpace) {
  const Outcome o = runHost(
      dir, {"--vtc", "run.nii.gz", "--clusters", "3", "--seed", "7", "--out", "maps.nii.gz"});
  ASSERT_EQ(o.status, 0) << o.err;
  int usedCount = 0;
  for (int g = 0; g < kGrid; ++g) usedCount += used(g, false);
  expectLogOnly(o.out, usedCount);
  EXPECT_NE(o.err.find("wrote the maps to 'maps.nii.gz'"), std::string::npos) << o.err;

  Image maps(nifti_image_read(file("maps.nii.gz").c_str(), 1));
  Image run(nifti_image_read(file("run.nii.gz").c_str(), 0));
  ASSERT_TRUE(maps && run);
  ASSERT_EQ(maps->datatype, NIFTI_TYPE_FLOAT32);
  ASSERT_EQ(maps->nx, kNx);
  ASSERT_EQ(maps->ny, kNy);
  ASSERT_EQ(maps->nz, kNz);
  ASSERT_EQ(maps->nt, 3);
  for (int i = 1; i <= 3; ++i) EXPECT_EQ(maps->pixdim[i], run->pixdim[i]);
  EXPECT_EQ(maps->sform_code, run->sform_code);
  EXPECT_EQ(maps->qform_code, run->qform_code);
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c) {
      EXPECT_EQ(maps->sto_xyz.m[r][c], run->sto_xyz.m[r][c]);
      EXPECT_EQ(maps->qto_xyz.m[r][c], run->qto_xyz.m[r][c]);
    }
  const float* m = static_cast<const float*>(maps->data);
  for (int g = 0; g < kGrid; ++g) {
    double sum = 0;
    for (int c = 0; c < 3; ++c) {
      const float v = m[c * kGrid + g];
      if (used(g, false)) {
        EXPECT_GE(v, 0.0f);
        EXPECT_LE(v, 10.0f);
      } else {
        EXPECT_EQ(v, 0.0f) << "voxel " << g << " map " << c;
      }
      sum += v;
    }
    if (used(g, false)) {
      EXPECT_NEAR(sum, 10.0, 1e-4) << "voxel " << g;
    }
  }

  // Without averaging or PCA each centre is the mean of the z-normalised time courses weighted
  // by membership^1.25; the memberships are the maps over 10.
  std::vector<std::string> head;
  const auto centres = readTsv(file("maps_centres.tsv"), head);
  EXPECT_EQ(head, (std::vector<std::string>{"Cluster 1", "Cluster 2", "Cluster 3"}));
  ASSERT_EQ(centres.size(), static_cast<std::size_t>(kNt));
  for (int c = 0; c < 3; ++c) {
    std::vector<double> centre(kNt, 0.0);
    double weights = 0;
    for (int g = 0; g < kGrid; ++g) {
      if (!used(g, false)) continue;
      double mean = 0, square = 0;
      for (int t = 0; t < kNt; ++t) mean += samples[static_cast<std::size_t>(t) * kGrid + g];
      mean /= kNt;
      for (int t = 0; t < kNt; ++t) {
        const double d = samples[static_cast<std::size_t>(t) * kGrid + g] - mean;
        square += d * d;
      }
      const double sd = std::sqrt(square / (kNt - 1));
      const double w = std::pow(m[c * kGrid + g] / 10.0, 1.25);
      weights += w;
      for (int t = 0; t < kNt; ++t)
        centre[t] += w * (samples[static_cast<std::size_t>(t) * kGrid + g] - mean) / sd;
    }
    for (int t = 0; t < kNt; ++t)
      EXPECT_NEAR(centres[t][c], centre[t] / weights, 1e-3) << "cluster " << c + 1 << " t " << t;
  }

  const nlohmann::json json = nlohmann::json::parse(readFile(file("maps.json")));
  EXPECT_EQ(json["inputs"]["vtc"], "run.nii.gz");
  EXPECT_EQ(json["clusters"], 3);
  EXPECT_EQ(json["seed"], 7);
  EXPECT_EQ(json["pca"]["mode"], "none");
  EXPECT_TRUE(json["averaging"].is_null());
  EXPECT_EQ(json["maps"], nlohmann::json({"Cluster 1", "Cluster 2", "Cluster 3"}));
}

TEST_F(HostRun, TheSameSeedGivesTheSameMapsBitForBit) {
  for (const char* out : {"first.nii", "second.nii"})
    ASSERT_EQ(runHost(dir, {"--vtc", "run.nii.gz", "--seed", "42", "--out", out}).status, 0);
  Image first(nifti_image_read(file("first.nii").c_str(), 1));
  Image second(nifti_image_read(file("second.nii").c_str(), 1));
  ASSERT_TRUE(first && second);
  ASSERT_EQ(first->nvox, second->nvox);
  // The raw bytes are compared, nvox * nbyper of them, so even a difference in the last bit of one
  // float fails.
  EXPECT_EQ(std::memcmp(first->data, second->data, first->nvox * first->nbyper), 0);
  EXPECT_EQ(readFile(file("first_centres.tsv")), readFile(file("second_centres.tsv")));
}

TEST_F(HostRun, MaskAveragingAndPcaAnswerTheirDialogs) {
  const Outcome o = runHost(dir, {"--vtc",      "run.nii.gz",  "--mask", "mask.nii", "--events",
                                  "events.tsv", "--condition", "down",   "--pre",    "2",
                                  "--post",     "5",           "--pca",  "number:3", "--clusters",
                                  "2",          "--seed",      "3",      "--out",    "avg"});
  ASSERT_EQ(o.status, 0) << o.err;
  int usedCount = 0;
  for (int g = 0; g < kGrid; ++g) usedCount += used(g, true);
  expectLogOnly(o.out, usedCount);
  EXPECT_NE(o.out.find("// Plugin>  Percentage of variance retained: "), std::string::npos);
  EXPECT_NE(o.err.find("'avg.nii.gz'"), std::string::npos) << o.err;

  Image maps(nifti_image_read(file("avg.nii.gz").c_str(), 1));
  ASSERT_TRUE(maps);
  ASSERT_EQ(maps->nt, 2);
  const float* m = static_cast<const float*>(maps->data);
  for (int g = 0; g < kGrid; ++g) {
    const double sum = m[g] + m[kGrid + g];
    if (used(g, true))
      EXPECT_NEAR(sum, 10.0, 1e-4) << g;
    else
      EXPECT_EQ(sum, 0.0) << g;
  }
  std::vector<std::string> head;
  EXPECT_EQ(readTsv(file("avg_centres.tsv"), head).size(), 8u);  // pre + post + 1
  const nlohmann::json json = nlohmann::json::parse(readFile(file("avg.json")));
  EXPECT_EQ(json["inputs"]["mask"], "mask.nii");
  EXPECT_EQ(json["mask_used"], true);
  EXPECT_EQ(json["inputs"]["protocol"], "events.tsv");
  EXPECT_EQ(
      json["averaging"],
      nlohmann::json({{"pre", 2}, {"post", 5}, {"condition", 2}, {"condition_name", "down"}}));
  EXPECT_EQ(
      json["pca"],
      nlohmann::json(
          {{"mode", "number"}, {"components_asked", 3}, {"components", 3}, {"solver", "svdcmp"}}));
}

// --pca-solver reaches the plug-in, which says which route it took in the log and the record;
// the maps of the two routes agree to rounding.
TEST_F(HostRun, ThePcaSolverIsUsedAndRecorded) {
  for (const char* solver : {"svdcmp", "covariance"}) {
    const std::string out = std::string("pca_") + solver + ".nii";
    const Outcome o = runHost(dir, {"--vtc", "run.nii.gz", "--pca", "number:3", "--pca-solver",
                                    solver, "--clusters", "2", "--seed", "3", "--out", out});
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_NE(o.out.find(std::string(solver) == "svdcmp"
                             ? "// Plugin>  Performing PCA using SVD... "
                             : "// Plugin>  Performing PCA using the covariance matrix... "),
              std::string::npos)
        << o.out;
    const nlohmann::json json =
        nlohmann::json::parse(readFile(file(std::string("pca_") + solver + ".json")));
    EXPECT_EQ(json["pca"]["components"], 3);
    EXPECT_EQ(json["pca"]["solver"], solver);
  }
  Image a(nifti_image_read(file("pca_svdcmp.nii").c_str(), 1));
  Image b(nifti_image_read(file("pca_covariance.nii").c_str(), 1));
  ASSERT_TRUE(a && b);
  ASSERT_EQ(a->nvox, b->nvox);
  const float* x = static_cast<const float*>(a->data);
  const float* y = static_cast<const float*>(b->data);
  for (int64_t i = 0; i < a->nvox; ++i) EXPECT_NEAR(x[i], y[i], 1e-2) << i;
}

// A value outside what the plug-in's dialog offers ends the invocation with status 2 and one
// line naming the range, and nothing is written: at once where the range is fixed, at the
// dialog where it depends on the run (the used voxels, the features, the conditions).
TEST_F(HostRun, AnswersOutsideADialogsRangeAreRefused) {
  const std::vector<std::string> plain = {"--vtc", "run.nii.gz", "--seed",
                                          "1",     "--out",      "near.nii"};
  struct Case {
    std::vector<std::string> args;
    const char* err;
  };
  const Case cases[] = {
      {{"--events", "events.tsv", "--pre", "30"},
       "--pre needs a whole number of volumes from 1 to 10, not '30'"},
      {{"--events", "events.tsv", "--post", "0"},
       "--post needs a whole number of volumes from 1 to 20, not '0'"},
      {{"--clusters", "0"}, "--clusters needs a whole number from 1 to the number of used voxels"},
      {{"--clusters", "5000"}, "--clusters 5000 is outside 1 to "},
      {{"--pca", "share:50"}, "--pca share:P needs P from 85 to 100"},
      {{"--pca", "number:0"}, "--pca number:K needs K of 1 or more"},
      {{"--pca", "number:99"}, "--pca number:99 is outside 1 to 40, the run's features"},
      {{"--pca", "number:3", "--pca-solver", "eigen"},
       "--pca-solver needs svdcmp or covariance, not 'eigen'"},
      {{"--events", "events.tsv", "--condition", "3"},
       "--condition 3 is outside 1 to 2, the conditions of the events file"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = plain;
    args.insert(args.end(), c.args.begin(), c.args.end());
    const Outcome o = runHost(dir, args);
    EXPECT_EQ(o.status, 2) << c.err;
    EXPECT_EQ(linesOf(o.err).size(), 1u) << o.err;
    EXPECT_NE(o.err.find(c.err), std::string::npos) << o.err;
    EXPECT_FALSE(exists(file("near.nii"))) << c.err;
  }
}

// A default the run leaves no room for is said in the words of its option, not of the
// plug-in's question: one condition, whose number 1 replaces the default 2.
TEST_F(HostRun, ADefaultOutsideTheRunsRangeIsNamedByItsOption) {
  // With "up" alone there is one condition, so the default of 2 cannot stand. The run must go on
  // with 1 and succeed, unlike an explicit value out of range, which ends with status 2.
  write("one.tsv", "onset\tduration\ttrial_type\n8\t1\tup\n24\t1\tup\n40\t1\tup\n");
  const Outcome o = runHost(dir, {"--vtc", "run.nii.gz", "--events", "one.tsv", "--seed", "1",
                                  "--clusters", "2", "--out", "one.nii"});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_NE(o.err.find("warning: --condition not given: its default 2 is outside 1 to 1, the "
                       "conditions of the events file; taking 1"),
            std::string::npos)
      << o.err;
  // Neither the word "dialog" nor the markup of the plug-in's question may leak into the warning.
  EXPECT_EQ(o.err.find("dialog"), std::string::npos) << o.err;
  EXPECT_EQ(o.err.find("<br>"), std::string::npos) << o.err;
}

TEST_F(HostRun, ExitStatusAndErrorLines) {
  // Three unusable inputs: text under an image name, a 3-D image where a run needs four
  // dimensions, and an events table without an onset column.
  write("notes.nii", "not an image\n");
  writeImage("volume.nii", 1, NIFTI_TYPE_FLOAT32, samples.data(), 0);
  write("bad_events.tsv", "when\tduration\n1\t1\n");
  struct Case {
    std::vector<std::string> args;
    int status;
    // An empty string skips the checks on standard error.
    const char* err;  // a line of standard error holds it
    // An empty string is found in any output, so it demands nothing by itself; together with
    // status 2 it means that standard output must be empty.
    const char* out;  // standard output holds it
  };
  // Status 2 stands for a command or file the host refuses, 1 for a run the plug-in itself gives
  // up, as with --no-vmr, and 0 for success. The run without --out still counts as a success,
  // though no maps are saved.
  const Case cases[] = {
      {{"--bogus"}, 2, "mzhost: unknown option '--bogus'", ""},
      {{"--clusters", "many"}, 2, "mzhost: --clusters needs a whole number, not 'many'", ""},
      {{"--vtc"}, 2, "mzhost: --vtc needs a value", ""},
      {{"--pre", "2"}, 2, "--pre belongs to event-related averaging and needs --events", ""},
      {{"--vtc", "missing.nii"}, 2, "mzhost: cannot read 'missing.nii': No such file", ""},
      {{"--vtc", "notes.nii"}, 2, "mzhost: cannot read 'notes.nii': not a NIfTI", ""},
      {{"--vtc", "volume.nii"}, 2, "cannot read 'volume.nii': 3-D image, a run needs 4", ""},
      {{"--vtc", "run.nii.gz", "--events", "none.tsv"}, 2, "mzhost: cannot read 'none.tsv'", ""},
      {{"--vtc", "run.nii.gz", "--events", "bad_events.tsv"},
       2,
       "cannot read 'bad_events.tsv': no column 'onset'",
       ""},
      {{"--vtc", "run.nii.gz", "--events", "events.tsv", "--condition", "sideways"},
       2,
       "mzhost: no condition 'sideways' in 'events.tsv' (its conditions: up, down)",
       ""},
      // Outputs are checked before the run starts: nothing on standard output.
      {{"--vtc", "run.nii.gz", "--out", "run.nii.gz"}, 2, "it is an input of this run", ""},
      {{"--vtc", "run.nii.gz", "--out", "no/such/folder/maps.nii.gz"},
       2,
       "cannot write 'no/such/folder/maps.nii.gz': its folder 'no/such/folder' does not exist",
       ""},
      {{"--vtc", "run.nii.gz", "--plugin", "nowhere.so"}, 2, "cannot load the plug-in", ""},
      {{"--vtc", "run.nii.gz", "--trace", "no/such/folder/trace.txt"}, 2, "cannot write", ""},
      {{"--vtc", "run.nii.gz", "--no-vmr"}, 1, "", "// Plugin>  Could not get VMR!"},
      {{}, 2, "mzhost: no run named and no terminal to ask for one; usage: mzhost --vtc FILE", ""},
      {{"--vtc", "run.nii.gz", "--seed", "5"},
       0,
       "",
       "// Plugin>  Fuzzy Clustering Plugin completed!"},
      {{"--vtc", "run.nii.gz", "--mask", "volume_missing.nii", "--seed", "5"},
       2,
       "mzhost: cannot read 'volume_missing.nii': No such file or directory",
       ""},
  };
  // One case names the input as its own output, so the bytes are kept here and compared after all
  // the cases.
  const std::string inputBefore = readFile(file("run.nii.gz"));
  for (const Case& c : cases) {
    const Outcome o = runHost(dir, c.args);
    std::string shown;
    for (const std::string& a : c.args) shown += a + " ";
    EXPECT_EQ(o.status, c.status) << shown << "\n" << o.err;
    if (*c.err != '\0') {
      EXPECT_NE(o.err.find(c.err), std::string::npos) << shown << "\n" << o.err;
      if (c.status == 2) {
        EXPECT_EQ(linesOf(o.err).size(), 1u) << shown << "\n" << o.err;
      }
    }
    EXPECT_NE(o.out.find(c.out), std::string::npos) << shown << "\n" << o.out;
    // A host error before the run leaves standard output empty.
    if (c.status == 2 && *c.out == '\0') {
      EXPECT_EQ(o.out, "") << shown;
    }
  }
  EXPECT_EQ(readFile(file("run.nii.gz")), inputBefore);
  // A cancelled save writes nothing; a refused one leaves no temporary file.
  for (const char* name : {"maps.nii.gz", "run_centres.tsv", "run.json"})
    EXPECT_FALSE(exists(file(name))) << name;
  // grep returns 0 when it finds a match, so a non-zero status means no name contains .tmp. The -a
  // option lists names that start with a dot as well.
  EXPECT_NE(std::system(("ls -a '" + dir + "' | grep -q '\\.tmp'").c_str()), 0);
}

TEST_F(HostRun, TheTrOfEventsComesFromTheHeaderOrTheCommandLine) {
  // The same samples with a TR of 0 in the header, which counts as not given. Onsets in seconds
  // cannot be turned into volumes without one, so the first run is refused and the second takes it
  // from --tr.
  writeImage("no_tr.nii", kNt, NIFTI_TYPE_FLOAT32, samples.data(), 0);
  const Outcome without = runHost(dir, {"--vtc", "no_tr.nii", "--events", "events.tsv"});
  EXPECT_EQ(without.status, 2);
  EXPECT_NE(without.err.find("'no_tr.nii' gives no TR; give --tr SECONDS"), std::string::npos)
      << without.err;
  const Outcome with = runHost(dir, {"--vtc", "no_tr.nii", "--events", "events.tsv", "--tr", "2",
                                     "--seed", "1", "--out", "tr.nii"});
  EXPECT_EQ(with.status, 0) << with.err;
  // A protocol in volumes needs no TR at all.
  write("run.prt", "up: 5 13 31\ndown: 8 16 34\n");
  const Outcome volumes = runHost(
      dir, {"--vtc", "no_tr.nii", "--events", "run.prt", "--seed", "1", "--condition", "up"});
  EXPECT_EQ(volumes.status, 0) << volumes.err;
}

// The TR is one double whichever source gives it. At T = 100, TR 0.7 s and a cut-off of 70 s,
// K = floor(2 T TR / 70) = 2 lies on a boundary: the header's float32 0.699999988 would give
// 1 cosine, the decimal 0.7 gives 2 (closed form: 2 * 100 * 0.7 / 70 = 2).
TEST_F(HostRun, TheSameTrGivesTheSameCosineCountFromHeaderSidecarAndCommandLine) {
  const int volumes = 100;
  std::vector<float> run(static_cast<std::size_t>(kGrid) * volumes, 0.0f);
  for (int g = 0; g < kGrid; ++g)
    for (int t = 0; t < volumes; ++t)
      run[static_cast<std::size_t>(t) * kGrid + g] =
          static_cast<float>(100 + g % 7 + 3 * std::sin(0.3 * t + g) + 0.02 * t);
  writeImage("header.nii", volumes, NIFTI_TYPE_FLOAT32, run.data(), 0.7);
  writeImage("sidecar.nii", volumes, NIFTI_TYPE_FLOAT32, run.data(), 0);
  write("sidecar.json", "{\"RepetitionTime\": 0.7}\n");
  writeImage("given.nii", volumes, NIFTI_TYPE_FLOAT32, run.data(), 0);
  const struct {
    const char* run;
    std::vector<std::string> extra;
  } sources[] = {{"header.nii", {}}, {"sidecar.nii", {}}, {"given.nii", {"--tr", "0.7"}}};
  for (const auto& source : sources) {
    const std::string out = std::string("maps_") + source.run;
    std::vector<std::string> args = {"--vtc", source.run, "--high-pass", "70",      "--clusters",
                                     "2",     "--seed",   "1",           "--batch", "--out",
                                     out};
    args.insert(args.end(), source.extra.begin(), source.extra.end());
    const Outcome o = runHost(dir, args);
    ASSERT_EQ(o.status, 0) << source.run << ": " << o.err;
    const auto record =
        nlohmann::json::parse(readFile(file(out.substr(0, out.size() - 4) + ".json")));
    EXPECT_EQ(record["preparation"]["cleaning"]["regressors"],
              nlohmann::json({"constant", "cosine00", "cosine01"}))
        << source.run;
  }
}

TEST_F(HostRun, TraceHasOneLinePerHostCall) {
  const Outcome o = runHost(
      dir, {"--vtc", "run.nii.gz", "--seed", "2", "--out", "traced.nii", "--trace", "calls.txt"});
  ASSERT_EQ(o.status, 0) << o.err;
  const std::vector<std::string> lines = linesOf(readFile(file("calls.txt")));
  ASSERT_GT(lines.size(), 20u);
  EXPECT_EQ(lines[0], "mzGetVersionOfHalcyraMZ() -> 2.1.0");
  // Whole lines are compared, so the arguments and the result of each call are checked too, with
  // file names just as they were given on the command line.
  for (const char* call :
       {"mzGetCurrentVMR() -> vmr", "mzLinkVTCToCurrentVMR(\"run.nii.gz\", 1) -> 1",
        "mzSaveNRVMPsOfCurrentVMR(\"traced.nii\") -> 1"})
    EXPECT_NE(std::find(lines.begin(), lines.end(), call), lines.end()) << call;
  for (const std::string& line : lines) EXPECT_EQ(line.rfind("mz", 0), 0u) << line;
}

// With --trace-times each line carries the seconds since the start before the same call text,
// and the times never go back.
TEST_F(HostRun, TraceTimesStampEachLineInOrder) {
  // Both runs use the same seed and options, so they make the same calls in the same order and
  // line i of one trace can be held against line i of the other.
  const Outcome plain = runHost(dir, {"--vtc", "run.nii.gz", "--seed", "2", "--trace", "a.txt"});
  const Outcome timed =
      runHost(dir, {"--vtc", "run.nii.gz", "--seed", "2", "--trace", "b.txt", "--trace-times"});
  ASSERT_EQ(plain.status, 0) << plain.err;
  ASSERT_EQ(timed.status, 0) << timed.err;
  const std::vector<std::string> calls = linesOf(readFile(file("a.txt")));
  const std::vector<std::string> stamped = linesOf(readFile(file("b.txt")));
  ASSERT_EQ(calls.size(), stamped.size());
  double previous = 0;
  for (std::size_t i = 0; i < calls.size(); i++) {
    const std::size_t tab = stamped[i].find('\t');
    ASSERT_NE(tab, std::string::npos) << stamped[i];
    EXPECT_EQ(stamped[i].substr(tab + 1), calls[i]);
    char* end = nullptr;
    const double seconds = std::strtod(stamped[i].c_str(), &end);
    // strtod must stop exactly at the tab, which shows that the whole stamp is one number with
    // nothing after it.
    EXPECT_EQ(end, stamped[i].c_str() + tab) << stamped[i];
    // Equal times pass, since two calls can fall within one step of the clock. As previous starts
    // at 0, a negative first time fails.
    EXPECT_GE(seconds, previous) << stamped[i];
    // The bound tells seconds since the start from a time of day or a count since the epoch, which
    // would be far larger.
    EXPECT_LT(seconds, 600.0) << stamped[i];
    previous = seconds;
  }
}

TEST(HostInfo, ShowsTheIdentityAndStartsThePluginInHostsFrom210) {
  struct Case {
    const char* version;
    bool starts;
  };
  // The parts must be compared from the left: 3.0.0 starts although its minor number is below 1,
  // and 2.0.9 is refused although its last number is above 0.
  const Case cases[] = {{"2.1.0", true}, {"2.1.7", true},  {"2.2.0", true},
                        {"3.0.0", true}, {"2.0.9", false}, {"1.9.9", false}};
  const std::string dir = makeTempDir("mz_cli_info_");
  for (const Case& c : cases) {
    const Outcome o = runHost(dir, {"--info", "--host-version", c.version});
    // The name, description and version are expected for each host version, also where the plug-in
    // then refuses to start.
    EXPECT_NE(o.out.find("Fuzzy Clustering of fMRI time series ..."), std::string::npos);
    EXPECT_NE(o.out.find("This plugin performs a volume-based or cortex-based clustering"),
              std::string::npos);
    EXPECT_NE(o.out.find("version: 2.0\n"), std::string::npos) << o.out;
    const std::string start = "\n \n// Plugin>  Running Fuzzy Clustering Plugin...\n";
    const std::string refusal =
        "Can not execute this plugin - HalcyraMZ version 2.1.0 or higher required.";
    if (c.starts) {
      EXPECT_EQ(o.status, 0) << c.version << "\n" << o.err;
      EXPECT_NE(o.out.find(start), std::string::npos) << c.version << "\n" << o.out;
      EXPECT_EQ(o.err.find(refusal), std::string::npos) << c.version;
    } else {
      // Only a failure is required here, not a particular status. The refusal must be on standard
      // error, and the start line must not appear at all.
      EXPECT_NE(o.status, 0) << c.version;
      EXPECT_EQ(o.out.find("Running Fuzzy Clustering"), std::string::npos) << c.version;
      EXPECT_NE(o.err.find(refusal), std::string::npos) << c.version << "\n" << o.err;
    }
  }
  test_files::removeTree(dir);
}

TEST(HostHelp, ExplainsEveryOptionTheExitCodesAndEndsWithExamples) {
  const std::string dir = makeTempDir("mz_cli_help_");
  const Outcome o = runHost(dir, {"--help"});
  // Removed before the checks, so that an ASSERT that ends the test early leaves no directory
  // behind.
  test_files::removeTree(dir);
  EXPECT_EQ(o.status, 0);
  for (const char* option :
       {"--vtc",       "--mask",  "--events",    "--pre",      "--post",
        "--condition", "--tr",    "--pca",       "--clusters", "--out",
        "--seed",      "--trace", "--no-vmr",    "--plugin",   "--host-version",
        "--info",      "--help",  "Exit status", "0 ",         "1 ",
        "2 "})
    EXPECT_NE(o.out.find(option), std::string::npos) << option;
  const std::vector<std::string> lines = linesOf(o.out);
  ASSERT_GE(lines.size(), 4u);
  // The heading is the fourth line from the end, so exactly three lines follow it, the first being
  // an indented command with --vtc.
  EXPECT_EQ(lines[lines.size() - 4], "Examples:");
  EXPECT_EQ(lines[lines.size() - 3].rfind("  mzhost --vtc", 0), 0u);
}

}  // namespace

// The demo, as `make demo` runs it, on one thread and on eight: the maps, centre time courses
// and memberships are the same bytes.
TEST(MzhostThreads, TheDemosOutputsAreTheSameBytesOnOneThreadAndOnEight) {
  const std::string dir = makeTempDir("mz_threads_");
  const std::string bin = std::string(MZ_TEST_BUILD_DIR) + "/bin/";
  // The demo data is made once, and both runs read the same files. Without it neither could start,
  // so a failure ends the test here.
  ASSERT_EQ(host_process::runProgram(bin + "make_demo_data", dir, {dir}, 120).status, 0);
  // The thread count is also part of the output name, so the second run does not overwrite the
  // first and the two sets can be compared afterwards.
  for (const char* threads : {"1", "8"}) {
    const Outcome o = host_process::runProgram(
        kHost, dir, {"--vtc",       "bold.nii.gz",
                     "--mask",      "mask.nii.gz",
                     "--events",    "events.tsv",
                     "--condition", "faces",
                     "--pre",       "2",
                     "--post",      "8",
                     "--pca",       "share:90",
                     "--clusters",  "4",
                     "--seed",      "1",
                     "--threads",   threads,
                     "--out",       std::string("maps_") + threads + ".nii.gz"},
        120);
    ASSERT_EQ(o.status, 0) << o.err;
  }
  const std::string one = readFile(dir + "/maps_1.nii.gz");
  // Two empty results would compare as equal, so the first must hold something for the comparison
  // to mean anything.
  ASSERT_FALSE(one.empty());
  // The compressed files are compared as they are, header included. EXPECT_TRUE on the comparison
  // keeps a failure from printing the binary contents, as EXPECT_EQ would.
  EXPECT_TRUE(one == readFile(dir + "/maps_8.nii.gz"));
  EXPECT_EQ(readFile(dir + "/maps_1_centres.tsv"), readFile(dir + "/maps_8_centres.tsv"));
}
