// What mzhost says and records so that a run can be trusted and repeated: degenerate results
// named (warning, sidecar, sweep), the fuzzifier and its estimate, restarts, the provenance,
// and a run without --seed repeated from its sidecar. mzhost runs as a child process on small
// runs made here.
#include <gtest/gtest.h>
#include <nifti2_io.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "support/host_process.h"
#include "support/nifti_fixtures.h"
#include "support/test_files.h"
#include "text.h"

namespace {

using host_process::Outcome;
using host_process::runProgram;
using test_files::exists;
using test_files::makeTempDir;
using test_files::readFile;

const std::string kHost = std::string(MZ_TEST_BUILD_DIR) + "/bin/mzhost";
constexpr int kNx = 8, kNy = 6, kNz = 4, kT = 60;

// A deterministic stream of standard normal numbers (a 64-bit LCG through Box-Muller).
struct Normal {
  std::uint64_t state;
  double uniform() {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return (static_cast<double>(state >> 11) + 0.5) / 9007199254740992.0;
  }
  double next() {
    return std::sqrt(-2 * std::log(uniform())) * std::cos(6.283185307179586 * uniform());
  }
};

// A run of kNx * kNy * kNz voxels: 100 + noise, and in three slabs of y a time course of its
// own times `signal` (0: no structure at all). With `unusedColumn` the voxels at x = 0 are 0.
void writeRun(const std::string& path, double signal, std::uint64_t seed,
              bool unusedColumn = false) {
  Normal noise{seed};
  const std::size_t voxels = static_cast<std::size_t>(kNx) * kNy * kNz;
  std::vector<float> samples(voxels * kT);
  for (int t = 0; t < kT; ++t)
    for (int z = 0; z < kNz; ++z)
      for (int y = 0; y < kNy; ++y)
        for (int x = 0; x < kNx; ++x) {
          const int group = y / 2;  // 0, 1, 2
          const double course = std::sin(0.3 * t * (group + 1) + group);
          const std::size_t g = (static_cast<std::size_t>(z) * kNy + y) * kNx + x;
          const double value = 100 + signal * course + noise.next();
          samples[t * voxels + g] = unusedColumn && x == 0 ? 0.0f : static_cast<float>(value);
        }
  const double mm[3] = {3, 3, 3};
  nifti_fixtures::writeImage(path, kNx, kNy, kNz, kT, NIFTI_TYPE_FLOAT32, samples.data(), mm, 2);
}

// A sidecar, parsed.
nlohmann::json sidecarOf(const std::string& path) { return nlohmann::json::parse(readFile(path)); }

int linesIn(const std::string& text) {
  int n = 0;
  for (char c : text) n += c == '\n';
  return n;
}

class RunRecord : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = makeTempDir("mz_record_");
    writeRun(dir + "/noise.nii", 0, 1);
    writeRun(dir + "/groups.nii", 0.7, 2);
  }
  Outcome mzhost(std::vector<std::string> args) {
    args.push_back("--batch");
    return runProgram(kHost, dir, args);
  }
  std::string dir;
};

}  // namespace

// Noise alone: fuzzy c-means with 1.25 ends at the grand mean, and the host says so.
TEST_F(RunRecord, ARunWithNoStructureIsReportedDegenerate) {
  const Outcome o =
      mzhost({"--vtc", "noise.nii", "--clusters", "3", "--seed", "1", "--out", "m.nii"});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_NE(o.err.find("warning: the result is degenerate: the partition coefficient"),
            std::string::npos)
      << o.err;
  EXPECT_NE(o.err.find("try --fuzzifier auto"), std::string::npos);
  const nlohmann::json json = sidecarOf(dir + "/m.json");
  const nlohmann::json& uniform = json["degenerate"]["uniform_memberships"];
  EXPECT_TRUE(uniform["partition_coefficient"].is_number()) << json.dump(2);
  EXPECT_EQ(uniform["one_over_c"], 0.333333);
}

// The advice names only what was not tried: each row gives the options and what the warning
// must and must not suggest.
TEST_F(RunRecord, DegenerateAdviceFitsWhatWasGiven) {
  struct Case {
    std::vector<std::string> options;
    const char* suggests;
    const char* never;
  };
  const Case cases[] = {
      {{"--clusters", "3"},
       "try --fuzzifier auto (or a smaller --fuzzifier), fewer clusters "
       "(--clusters 2), more starts (--restarts 10) or --pca",
       ""},
      {{"--clusters", "3", "--fuzzifier", "auto"},
       "try fewer clusters (--clusters 2), more starts (--restarts 10) or --pca",
       "--fuzzifier"},
      {{"--clusters", "3", "--fuzzifier", "2"},
       "try a smaller --fuzzifier than 2 (or --fuzzifier "
       "auto)",
       ""},
      {{"--clusters", "2", "--fuzzifier", "auto", "--restarts", "3"},
       "; try --pca to cluster fewer dimensions",
       "clusters (--clusters"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"--vtc", "noise.nii", "--seed", "1", "--out", "m.nii"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    const Outcome o = mzhost(args);
    ASSERT_EQ(o.status, 0) << o.err;
    if (o.err.find("the result is degenerate") == std::string::npos) {
      ADD_FAILURE() << "not degenerate with " << c.options.size() << " options: " << o.err;
      continue;
    }
    EXPECT_NE(o.err.find(c.suggests), std::string::npos) << o.err;
    if (*c.never != '\0') {
      EXPECT_EQ(o.err.find(c.never), std::string::npos) << o.err;
    }
  }
}

TEST_F(RunRecord, ASweepOfDegenerateRunsFavoursNoNumberOfClusters) {
  const Outcome o = mzhost({"--vtc", "noise.nii", "--clusters", "2-4", "--seed", "1", "--out",
                            "m.nii", "--report", "r.html"});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_NE(o.err.find("every run of the sweep is degenerate: no number of clusters is favoured"),
            std::string::npos)
      << o.err;
  EXPECT_EQ(o.err.find("favours C ="), std::string::npos);
  const std::string page = readFile(dir + "/r.html");
  EXPECT_NE(page.find("No C is favoured:"), std::string::npos);
  EXPECT_EQ(page.find("Favoured: <strong>"), std::string::npos);
  EXPECT_NE(page.find("Degenerate result for C = 3"), std::string::npos);
}

// Where 1.25 collapses on three weak groups (signal below the noise) in 60 dimensions, the
// estimate (about 1.1 for 192 voxels) separates them: no finding, one cluster per group.
TEST_F(RunRecord, TheEstimatedFuzzifierIsLoggedAndSeparatesWhatTheDefaultCollapses) {
  const Outcome plain =
      mzhost({"--vtc", "groups.nii", "--clusters", "3", "--seed", "1", "--out", "plain.nii"});
  ASSERT_EQ(plain.status, 0) << plain.err;
  EXPECT_NE(plain.err.find("the result is degenerate"), std::string::npos) << plain.err;

  const Outcome o = mzhost({"--vtc", "groups.nii", "--clusters", "3", "--seed", "1", "--out",
                            "auto.nii", "--fuzzifier", "auto"});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.err.find("degenerate"), std::string::npos) << o.err;
  const nlohmann::json json = sidecarOf(dir + "/auto.json");
  const nlohmann::json& clustering = json["clustering"];
  const double estimate = clustering["fuzzifier_estimate"];
  // The published formula for N = 192 voxels, D = 60 time points.
  const double N = 192, D = 60;
  const double want = 1 + (1418 / N + 22.05) / (D * D) +
                      (12.33 / N + 0.243) * std::pow(D, -0.0406 * std::log(N) - 0.1134);
  EXPECT_NEAR(estimate, want, 1e-12);
  EXPECT_EQ(clustering["fuzzifier"], estimate);
  EXPECT_EQ(clustering["fuzzifier_choice"], "auto");
  char logged[128];
  std::snprintf(logged, sizeof logged, "fuzzifier %.4g (the estimate %.4g for 192 voxels in 60",
                estimate, estimate);
  EXPECT_NE(o.err.find(logged), std::string::npos) << o.err;
  EXPECT_TRUE(json["degenerate"].is_null());

  // Nearly every voxel of a group (the noise lets a few stray) has its largest membership in
  // the group's own cluster, and the three groups have three clusters.
  const nifti_fixtures::Image maps = nifti_fixtures::readImage(dir + "/auto.nii");
  ASSERT_TRUE(maps);
  ASSERT_EQ(maps->nt, 3);
  const std::size_t voxels = static_cast<std::size_t>(kNx) * kNy * kNz;
  int count[3][3] = {};  // group, cluster
  for (std::size_t g = 0; g < voxels; ++g) {
    int largest = 0;
    for (int c = 1; c < 3; ++c)
      if (nifti_fixtures::valueAt(maps.get(), c * voxels + g) >
          nifti_fixtures::valueAt(maps.get(), largest * voxels + g))
        largest = c;
    ++count[static_cast<int>(g / kNx % kNy) / 2][largest];
  }
  int clusterOf[3];
  for (int group = 0; group < 3; ++group) {
    clusterOf[group] = 0;
    for (int c = 1; c < 3; ++c)
      if (count[group][c] > count[group][clusterOf[group]]) clusterOf[group] = c;
    EXPECT_GE(count[group][clusterOf[group]], 0.95 * voxels / 3) << "group " << group;
  }
  EXPECT_NE(clusterOf[0], clusterOf[1]);
  EXPECT_NE(clusterOf[1], clusterOf[2]);
  EXPECT_NE(clusterOf[0], clusterOf[2]);
}

TEST_F(RunRecord, RestartsAreListedWithTheirSeedsAndTheLowestObjectiveIsKept) {
  const Outcome o = mzhost({"--vtc", "groups.nii", "--clusters", "3", "--seed", "40", "--out",
                            "m.nii", "--restarts", "3", "--fuzzifier", "1.1"});
  ASSERT_EQ(o.status, 0) << o.err;
  const nlohmann::json json = sidecarOf(dir + "/m.json");
  const nlohmann::json& clustering = json["clustering"];
  std::vector<double> objectives;
  unsigned want = 40;
  for (const nlohmann::json& start : clustering["starts"]) {
    EXPECT_EQ(start["seed"], want++);
    EXPECT_GE(start["iterations"], 1);
    objectives.push_back(start["objective"]);
  }
  ASSERT_EQ(objectives.size(), 3u);
  const int kept = clustering["kept_start"];
  ASSERT_GE(kept, 1);
  for (double objective : objectives) EXPECT_LE(objectives[kept - 1], objective);
  EXPECT_EQ(json["objective"], objectives[kept - 1]);
  EXPECT_EQ(clustering["restarts"], 3);
}

TEST_F(RunRecord, TheSidecarHoldsTheProvenance) {
  const Outcome o =
      mzhost({"--vtc", "groups.nii", "--clusters", "2", "--out", "m.nii", "--report", "r.html"});
  ASSERT_EQ(o.status, 0) << o.err;
  const nlohmann::json json = sidecarOf(dir + "/m.json");
  const nlohmann::json& provenance = json["provenance"];
  const std::string page = readFile(dir + "/r.html");
  EXPECT_NE(page.find("Command line"), std::string::npos);
  EXPECT_TRUE(
      std::regex_search(page, std::regex("Started \\(UTC\\)</th><td>\\d{4}-\\d\\d-\\d\\dT")))
      << page.substr(0, 200);
  EXPECT_NE(page.find("groups.nii, "), std::string::npos);
  EXPECT_TRUE(std::regex_match(provenance["software"].get<std::string>(),
                               std::regex("mzhost \\d+\\.\\d+\\.\\d+")));
  EXPECT_EQ(provenance["command_line"],
            kHost + " --vtc groups.nii --clusters 2 --out m.nii --report r.html --batch");
  EXPECT_TRUE(std::regex_match(provenance["started_utc"].get<std::string>(),
                               std::regex("\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ")));
  struct stat st;
  ASSERT_EQ(::stat((dir + "/groups.nii").c_str(), &st), 0);
  const nlohmann::json& run = provenance["inputs"][0];
  EXPECT_EQ(run["role"], "vtc");
  EXPECT_EQ(run["path"], "groups.nii");
  EXPECT_EQ(run["bytes"], st.st_size);
  EXPECT_TRUE(run["modified_utc"].is_string());
  EXPECT_EQ(json["clustering"]["seed_source"], "calendar time");
  EXPECT_EQ(json["clustering"]["fuzzifier"], 1.25);
  EXPECT_FALSE(json["seed"].is_null());
}

// A run without --seed, repeated with the seed its sidecar records, gives the same bytes.
TEST_F(RunRecord, ARunWithoutASeedIsRepeatedFromItsSidecar) {
  for (const char* name : {"first.nii", "first.nii.gz"}) {
    SCOPED_TRACE(name);
    const std::string stem = std::string(name).substr(0, std::string(name).find('.'));
    ASSERT_EQ(mzhost({"--vtc", "groups.nii", "--clusters", "3", "--out", name}).status, 0);
    const nlohmann::json recorded = sidecarOf(dir + "/" + stem + ".json")["seed"];
    ASSERT_TRUE(recorded.is_number_unsigned());
    const std::string seed = std::to_string(recorded.get<unsigned>());
    const std::string again = std::string("again") + std::string(name).substr(5);
    ASSERT_EQ(
        mzhost({"--vtc", "groups.nii", "--clusters", "3", "--seed", seed, "--out", again}).status,
        0);
    const std::string maps = readFile(dir + "/" + name);
    ASSERT_FALSE(maps.empty());
    EXPECT_TRUE(maps == readFile(dir + "/" + again));
  }
}

// Values outside what the option takes end the run before any work: status 2, one line that
// names the range, no output.
TEST_F(RunRecord, FuzzifierAndRestartsOutsideTheirRangesAreRefused) {
  const std::vector<std::vector<std::string>> cases = {
      {"--fuzzifier", "1"},   {"--fuzzifier", "3.5"}, {"--fuzzifier", "nan"}, {"--fuzzifier", "x"},
      {"--fuzzifier", "0.9"}, {"--restarts", "0"},    {"--restarts", "1001"}, {"--restarts", "2.5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c[0] + " " + c[1]);
    const Outcome o =
        mzhost({"--vtc", "groups.nii", "--clusters", "2", "--out", "bad.nii", c[0], c[1]});
    EXPECT_EQ(o.status, 2);
    EXPECT_EQ(linesIn(o.err), 1) << o.err;
    EXPECT_NE(o.err.find(c[0]), std::string::npos);
    EXPECT_NE(o.err.find(c[0] == "--restarts" ? "from 1 to 1000" : "at most 3"), std::string::npos)
        << o.err;
    EXPECT_FALSE(exists(dir + "/bad.nii"));
  }
}

// The label image holds each voxel's cluster of largest membership (0 where no voxel was used),
// its table names the clusters, and the probabilities are the maps / 10.
TEST_F(RunRecord, LabelImagesBesideTheMaps) {
  writeRun(dir + "/holes.nii", 2.0, 3, true);
  const Outcome o = mzhost({"--vtc", "holes.nii", "--clusters", "3", "--seed", "2", "--out",
                            "m.nii.gz", "--probabilities"});
  ASSERT_EQ(o.status, 0) << o.err;
  const nifti_fixtures::Image maps = nifti_fixtures::readImage(dir + "/m.nii.gz");
  const nifti_fixtures::Image labels = nifti_fixtures::readImage(dir + "/m_dseg.nii.gz");
  const nifti_fixtures::Image probabilities = nifti_fixtures::readImage(dir + "/m_probseg.nii.gz");
  ASSERT_TRUE(maps && labels && probabilities);
  EXPECT_EQ(labels->datatype, NIFTI_TYPE_INT16);
  EXPECT_EQ(labels->ndim, 3);
  EXPECT_EQ(probabilities->nt, 3);
  EXPECT_EQ(probabilities->datatype, NIFTI_TYPE_FLOAT32);
  const std::size_t voxels = static_cast<std::size_t>(kNx) * kNy * kNz;
  int counted[4] = {};
  for (std::size_t g = 0; g < voxels; ++g) {
    int want = 0;
    double largest = 0;
    for (int c = 0; c < 3; ++c) {
      const double v = nifti_fixtures::valueAt(maps.get(), c * voxels + g);
      if (v > largest) {
        largest = v;
        want = c + 1;
      }
      EXPECT_FLOAT_EQ(nifti_fixtures::valueAt(probabilities.get(), c * voxels + g),
                      static_cast<float>(v) / 10.0f);
    }
    EXPECT_EQ(nifti_fixtures::valueAt(labels.get(), g), want) << "voxel " << g;
    if (g % kNx == 0) {
      EXPECT_EQ(want, 0) << "voxel " << g;
    }
    ++counted[want];
  }
  EXPECT_EQ(counted[0], kNy * kNz);  // the unused column
  EXPECT_EQ(readFile(dir + "/m_dseg.tsv"),
            "index\tname\n1\tCluster 1\n2\tCluster 2\n3\tCluster 3\n");
  EXPECT_EQ(sidecarOf(dir + "/m.json")["outputs"]["probseg"], "m_probseg.nii.gz");

  // Without --probabilities there is no probseg.
  ASSERT_EQ(
      mzhost({"--vtc", "holes.nii", "--clusters", "3", "--seed", "2", "--out", "n.nii.gz"}).status,
      0);
  EXPECT_TRUE(exists(dir + "/n_dseg.nii.gz"));
  EXPECT_FALSE(exists(dir + "/n_probseg.nii.gz"));
}

// The plug-in's description as --info shows it: no tag, no entity, a link as its address.
TEST(PlainText, OfTheHtmlOfADescription) {
  struct Case {
    const char* html;
    const char* want;
  };
  const Case cases[] = {
      {"Please check the <a href=\"help/index.html\"><b> for a guide.",
       "Please check the help/index.html for a guide."},
      {"<i>Authors</i>.", "Authors."},
      {"one<br>two<BR/>three", "one\ntwo\nthree"},
      {"a &amp; b &lt;c&gt; &quot;d&quot; &nbsp;e", "a & b <c> \"d\" e"},
      {"  spaced \t out\n ", "spaced out"},
      {"a & b < c", "a & b"},  // an unclosed tag ends the text
  };
  for (const Case& c : cases) EXPECT_EQ(mzhost::plainTextOfHtml(c.html), c.want) << c.html;
}
