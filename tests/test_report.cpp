// The HTML report of mzhost. The demo's report (its data made by the demo's generator in a
// folder of the test's own, clustered with the demo's options) is opened in headless Chromium,
// which must load it without a console message and render it; a screenshot of it is kept under
// the build folder. Its figures are decoded here: every slice image must be a PNG of more than
// one colour that shows its cluster, every plot a line through its points, and the validity
// figures and sizes must be those of the saved maps, computed here from the NIfTI file.
// The partition figures themselves are checked on a hand-made partition with closed forms.
#include <gtest/gtest.h>
#include <nifti2_io.h>
#include <png.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "figures.h"
#include "support/host_process.h"
#include "support/nifti_fixtures.h"
#include "support/test_files.h"
#include "validity.h"

namespace {

using host_process::Outcome;
using host_process::runProgram;
using nifti_fixtures::Image;
using nifti_fixtures::readImage;
using nifti_fixtures::valueAt;
using test_files::makeTempDir;
using test_files::readFile;

const std::string kBin = std::string(MZ_TEST_BUILD_DIR) + "/bin/";

// Chromium from MZ_CHROMIUM, or the first `chromium` on PATH; "" when there is none.
std::string findChromium() {
  if (const char* set = std::getenv("MZ_CHROMIUM"); set != nullptr && *set != '\0') return set;
  const char* path = std::getenv("PATH");
  std::stringstream folders(path != nullptr ? path : "/usr/bin");
  std::string folder;
  while (std::getline(folders, folder, ':')) {
    for (const char* name : {"chromium", "chromium-browser"}) {
      const std::string candidate = folder + "/" + name;
      if (access(candidate.c_str(), X_OK) == 0) return candidate;
    }
  }
  return "";
}

// Headless Chromium on a local page with nothing in the background, a fresh profile and its
// console written to standard error; `action` is --dump-dom or --screenshot=FILE.
Outcome runChromium(const std::string& dir, const std::string& page, const std::string& action,
                    int height = 1600) {
  const std::string chromium = findChromium();
  std::vector<std::string> args = {"--headless",
                                   "--disable-gpu",
                                   "--disable-background-networking",
                                   "--disable-component-update",
                                   "--disable-sync",
                                   "--no-first-run",
                                   "--disable-quic",
                                   "--disable-dev-shm-usage",
                                   "--hide-scrollbars",
                                   "--user-data-dir=" + makeTempDir(dir + "/profile_"),
                                   "--enable-logging=stderr",
                                   "--v=0",
                                   "--window-size=1280," + std::to_string(height)};
  if (geteuid() == 0) args.push_back("--no-sandbox");
  args.push_back(action);
  args.push_back("file://" + page);
  return runProgram(chromium, dir, args, 90);
}

// The lines in which Chromium reports a message of the page's console (a script message, a
// refused resource, a policy violation).
std::vector<std::string> consoleLines(const std::string& log) {
  std::vector<std::string> lines;
  for (const std::string& line : test_files::linesOf(log))
    if (line.find(":CONSOLE") != std::string::npos) lines.push_back(line);
  return lines;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& l : lines) text += l + "\n";
  return text;
}

std::string base64Decode(const std::string& text) {
  auto digit = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  unsigned bits = 0;
  int count = 0;
  for (char c : text) {
    const int d = digit(c);
    if (d < 0) continue;  // padding
    bits = bits << 6 | static_cast<unsigned>(d);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out += static_cast<char>((bits >> count) & 0xff);
    }
  }
  return out;
}

struct Decoded {
  bool ok = false;
  int width = 0, height = 0;
  std::vector<unsigned char> rgb;
};

Decoded decodePng(const std::string& bytes) {
  Decoded d;
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) return d;
  image.format = PNG_FORMAT_RGB;
  d.rgb.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, d.rgb.data(), 0, nullptr)) {
    png_image_free(&image);
    return d;
  }
  d.ok = true;
  d.width = static_cast<int>(image.width);
  d.height = static_cast<int>(image.height);
  return d;
}

std::size_t distinctColours(const Decoded& d) {
  std::set<unsigned> colours;
  for (std::size_t i = 0; i + 2 < d.rgb.size(); i += 3)
    colours.insert(d.rgb[i] << 16 | d.rgb[i + 1] << 8 | d.rgb[i + 2]);
  return colours.size();
}

// Pixels of the membership colour: red clearly above blue (the grey background has r = b).
std::size_t overlayPixels(const Decoded& d) {
  std::size_t n = 0;
  for (std::size_t i = 0; i + 2 < d.rgb.size(); i += 3)
    if (d.rgb[i] > d.rgb[i + 2] + 60) ++n;
  return n;
}

std::vector<std::string> allMatches(const std::string& text, const std::regex& pattern,
                                    int group = 1) {
  std::vector<std::string> found;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), pattern);
       it != std::sregex_iterator(); ++it)
    found.push_back((*it)[group].str());
  return found;
}

// The part of the page between the start of a cluster's section and its end.
std::string clusterSection(const std::string& page, int cluster) {
  const std::string start =
      "<section class=\"cluster\" id=\"cluster-" + std::to_string(cluster) + "\"";
  const std::size_t a = page.find(start);
  if (a == std::string::npos) return "";
  const std::size_t b = page.find("</section>", a);
  return page.substr(a, b == std::string::npos ? std::string::npos : b - a);
}

// The demo's options, as `make demo` runs them.
const std::vector<std::string> kDemoOptions = {
    "--vtc",      "bold.nii.gz", "--mask", "mask.nii.gz", "--events", "events.tsv", "--condition",
    "faces",      "--pre",       "2",      "--post",      "8",        "--pca",      "share:90",
    "--clusters", "4",           "--seed", "1",           "--out",    "maps.nii.gz"};

class DemoReport : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = makeTempDir("mz_report_");
    const Outcome made = runProgram(kBin + "make_demo_data", dir, {dir}, 120);
    ASSERT_EQ(made.status, 0) << made.err;
    std::vector<std::string> args = kDemoOptions;
    args.insert(args.end(), {"--report", "report.html"});
    const Outcome run = runProgram(kBin + "mzhost", dir, args, 120);
    ASSERT_EQ(run.status, 0) << run.err;
    ASSERT_NE(run.err.find("wrote the report to 'report.html'"), std::string::npos) << run.err;
    page = readFile(dir + "/report.html");
    ASSERT_FALSE(page.empty());
  }
  void TearDown() override { test_files::removeTree(dir); }

  std::string dir, page;
};

TEST_F(DemoReport, LoadsInHeadlessChromiumWithoutConsoleMessagesAndRenders) {
  ASSERT_FALSE(findChromium().empty())
      << "no chromium on PATH (scripts/install-deps installs it; MZ_CHROMIUM names another)";
  const Outcome dom = runChromium(dir, dir + "/report.html", "--dump-dom");
  ASSERT_FALSE(dom.timedOut);
  ASSERT_EQ(dom.status, 0) << dom.err;
  EXPECT_EQ(consoleLines(dom.err), std::vector<std::string>()) << joined(consoleLines(dom.err));
  // The document as the browser built it holds every figure.
  const std::regex slice(R"(<img src="data:image/png;base64,)");
  const std::regex plot(R"(<svg class="plot")");
  const auto count = [](const std::string& text, const std::regex& r) {
    return std::distance(std::sregex_iterator(text.begin(), text.end(), r), std::sregex_iterator());
  };
  EXPECT_GE(count(dom.out, slice), 4);
  EXPECT_EQ(count(dom.out, plot), 5);  // all centres, then one per cluster
  EXPECT_NE(dom.out.find("<svg class=\"legend\""), std::string::npos);
  for (int c = 1; c <= 4; ++c)
    EXPECT_NE(dom.out.find("id=\"cluster-" + std::to_string(c) + "\""), std::string::npos) << c;
  EXPECT_NE(dom.out.find("class=\"pc\""), std::string::npos);
  EXPECT_NE(dom.out.find("class=\"pe\""), std::string::npos);

  // A screenshot for people to look at, kept under the build folder.
  const std::string shots = std::string(MZ_TEST_BUILD_DIR) + "/test-screenshots";
  std::filesystem::create_directories(shots);
  const std::string shot = shots + "/demo_report.png";
  std::filesystem::remove(shot);
  const Outcome taken = runChromium(dir, dir + "/report.html", "--screenshot=" + shot, 2600);
  ASSERT_FALSE(taken.timedOut);
  ASSERT_EQ(taken.status, 0) << taken.err;
  EXPECT_EQ(consoleLines(taken.err), std::vector<std::string>());
  const Decoded screen = decodePng(readFile(shot));
  ASSERT_TRUE(screen.ok) << shot;
  EXPECT_EQ(screen.width, 1280);
  EXPECT_GT(distinctColours(screen), 50u);
  EXPECT_GT(overlayPixels(screen), 1000u);  // the montages are on screen
}

// The console scan above would see a page that reaches outside itself: the same policy on a
// page with an outside image makes Chromium report it.
TEST_F(DemoReport, ChromiumReportsAPageThatReachesOutside) {
  ASSERT_FALSE(findChromium().empty());
  const std::size_t head = page.find("</head>");
  ASSERT_NE(head, std::string::npos);
  std::string leaky = page;
  leaky.insert(leaky.find("<main>"), "<img src=\"http://127.0.0.1:9/outside.png\" alt=\"\">");
  test_files::writeFile(dir + "/leaky.html", leaky);
  const Outcome dom = runChromium(dir, dir + "/leaky.html", "--dump-dom");
  ASSERT_EQ(dom.status, 0) << dom.err;
  EXPECT_FALSE(consoleLines(dom.err).empty());
}

TEST_F(DemoReport, IsOnePageWithNothingFromOutside) {
  EXPECT_EQ(page.rfind("<!DOCTYPE html>", 0), 0u);
  EXPECT_NE(page.find("Content-Security-Policy\" content=\"default-src 'none'; img-src data:"),
            std::string::npos);
  for (const std::string& ref :
       allMatches(page, std::regex(R"((src|href)\s*=\s*"([^"]{0,12}))"), 2))
    EXPECT_EQ(ref.rfind("data:", 0), 0u) << ref;
  EXPECT_EQ(page.find("<script"), std::string::npos);
  EXPECT_EQ(page.find("<link"), std::string::npos);
  EXPECT_EQ(page.find("url("), std::string::npos);
}

TEST_F(DemoReport, EverySliceShowsItsClusterAndEveryPlotHasItsLine) {
  for (int c = 1; c <= 4; ++c) {
    SCOPED_TRACE("cluster " + std::to_string(c));
    const std::string section = clusterSection(page, c);
    ASSERT_FALSE(section.empty());
    const std::vector<std::string> images =
        allMatches(section, std::regex(R"(src="data:image/png;base64,([A-Za-z0-9+/=]+)\")"));
    ASSERT_GE(images.size(), 1u);
    EXPECT_LE(images.size(), 6u);
    std::size_t overlay = 0;
    for (const std::string& data : images) {
      const Decoded d = decodePng(base64Decode(data));
      ASSERT_TRUE(d.ok);
      EXPECT_GT(distinctColours(d), 2u);
      overlay += overlayPixels(d);
    }
    // A quarter of the demo's voxels belong to each region; the slices show some of them.
    EXPECT_GT(overlay, 100u);

    const std::vector<std::string> lines =
        allMatches(section, std::regex(R"(<polyline class="series" points="([^"]*)\")"));
    ASSERT_EQ(lines.size(), 1u);
    std::vector<double> ys;
    std::stringstream points(lines[0]);
    std::string point;
    while (points >> point)
      ys.push_back(std::strtod(point.substr(point.find(',') + 1).c_str(), nullptr));
    EXPECT_EQ(ys.size(), 11u);  // pre + post + 1 volumes
    EXPECT_GT(*std::max_element(ys.begin(), ys.end()) - *std::min_element(ys.begin(), ys.end()),
              20.0);
    // The window from the onset: the baseline band and the onset line.
    EXPECT_NE(section.find("class=\"band\""), std::string::npos);
    EXPECT_NE(section.find("class=\"mark\""), std::string::npos);
  }
}

// The figures of the page against a computation here from the saved maps and the mask: the
// used voxels are the mask's voxels with a non-zero mean, a membership is the map value / 10.
TEST_F(DemoReport, FiguresAreThoseOfTheSavedMaps) {
  const Image maps = readImage(dir + "/maps.nii.gz");
  const Image mask = readImage(dir + "/mask.nii.gz");
  const Image bold = readImage(dir + "/bold.nii.gz");
  ASSERT_TRUE(maps && mask && bold);
  const std::size_t voxels = static_cast<std::size_t>(mask->nx) * mask->ny * mask->nz;
  ASSERT_EQ(maps->nt, 4);
  int used = 0;
  double squares = 0, entropy = 0;
  std::vector<int> sizes(4, 0);
  for (std::size_t g = 0; g < voxels; ++g) {
    double mean = 0;
    for (int t = 0; t < bold->nt; ++t) mean += valueAt(bold.get(), t * voxels + g);
    if (valueAt(mask.get(), g) == 0 || mean == 0) continue;
    ++used;
    int largest = 0;
    for (int c = 0; c < 4; ++c) {
      const double u = valueAt(maps.get(), c * voxels + g) / 10;
      squares += u * u;
      if (u > 0) entropy -= u * std::log(u);
      if (u > valueAt(maps.get(), largest * voxels + g) / 10) largest = c;
    }
    ++sizes[largest];
  }
  const double pc = squares / used, pe = entropy / used;
  const std::vector<std::string> shownPc =
      allMatches(page, std::regex(R"(<td class="pc">([^<]*)<)"));
  const std::vector<std::string> shownPe =
      allMatches(page, std::regex(R"(<td class="pe">([^<]*)<)"));
  ASSERT_EQ(shownPc.size(), 1u);
  ASSERT_EQ(shownPe.size(), 1u);
  // Shown with four decimals.
  EXPECT_NEAR(std::stod(shownPc[0]), pc, 0.5e-4 + 1e-12);
  EXPECT_NEAR(std::stod(shownPe[0]), pe, 0.5e-4 + 1e-12);
  for (int c = 1; c <= 4; ++c) {
    const std::vector<std::string> size =
        allMatches(clusterSection(page, c), std::regex(R"(data-voxels="(\d+)\")"));
    ASSERT_EQ(size.size(), 1u);
    EXPECT_EQ(std::stoi(size[0]), sizes[c - 1]) << "cluster " << c;
  }

  // V, L, K, C and the iterations as the sidecar of the maps gives them.
  const std::string sidecar = readFile(dir + "/maps.json");
  auto field = [&](const std::string& name) {
    std::smatch m;
    const std::regex r("\"" + name + "\": (\\d+)");
    return std::regex_search(sidecar, m, r) ? m[1].str() : std::string("?");
  };
  auto shown = [&](const std::string& name) {
    std::smatch m;
    const std::regex r("<th scope=\"row\">" + name + "</th><td>(\\d+)");
    return std::regex_search(page, m, r) ? m[1].str() : std::string("missing");
  };
  EXPECT_EQ(std::to_string(used), field("used_voxels"));
  EXPECT_EQ(shown("V"), field("used_voxels"));
  EXPECT_EQ(shown("T"), field("time_points"));
  EXPECT_EQ(shown("L"), field("features"));
  EXPECT_EQ(shown("L"), "11");
  EXPECT_EQ(shown("K"), field("components"));
  EXPECT_EQ(shown("C"), "4");
  EXPECT_EQ(shown("Iterations"), field("iterations"));
}

// A small run of its own for the report file's failures: 4 x 3 x 2 voxels, 16 volumes.
class ReportFile : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = makeTempDir("mz_report_file_");
    const std::int64_t dims[8] = {4, 4, 3, 2, 16, 1, 1, 1};
    nifti_image* im = nifti_make_new_nim(dims, NIFTI_TYPE_FLOAT32, 1);
    float* data = static_cast<float*>(im->data);
    for (int t = 0; t < 16; ++t)
      for (int g = 0; g < 24; ++g) data[t * 24 + g] = 100.0f + g % 3 * std::sin(0.8f * t + g);
    im->pixdim[4] = im->dt = 2;
    nifti_set_filenames(im, (dir + "/run.nii").c_str(), 0, 1);
    nifti_image_write(im);
    nifti_image_free(im);
  }
  void TearDown() override { test_files::removeTree(dir); }

  std::vector<std::string> files() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
      const std::string name = entry.path().filename().string();
      if (name[0] != '.') names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  std::string dir;
};

TEST_F(ReportFile, IsWrittenWholeOrNotAtAll) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;                 // a line of standard error
    std::vector<std::string> files;  // the folder's files afterwards
  };
  const Case cases[] = {
      {{"--vtc", "run.nii", "--clusters", "2", "--report", "r.html"},
       0,
       "mzhost: wrote the report to 'r.html'",
       {"Clustering.vox", "r.html", "run.nii"}},
      {{"--clusters", "2", "--report", "r.html"},
       1,
       "mzhost: warning: no report: no clustering run completed",
       {"run.nii"}},
      // Refused before the run: nothing is written, not even the voxel table.
      {{"--vtc", "run.nii", "--report", "none/r.html"},
       2,
       "mzhost: cannot write 'none/r.html': its folder 'none' does not exist",
       {"run.nii"}},
      {{"--vtc", "run.nii", "--report", "run.nii"},
       2,
       "mzhost: cannot write 'run.nii': it is an input of this run ('run.nii')",
       {"run.nii"}},
  };
  const std::string run = readFile(dir + "/run.nii");
  for (const Case& c : cases) {
    const Outcome o = runProgram(kBin + "mzhost", dir, c.args, 60);
    SCOPED_TRACE(c.args.back());
    EXPECT_EQ(o.status, c.status) << o.err;
    EXPECT_NE(o.err.find(c.err + "\n"), std::string::npos) << o.err;
    EXPECT_EQ(files(), c.files);
    EXPECT_EQ(readFile(dir + "/run.nii"), run);
    std::filesystem::remove(dir + "/r.html");
    std::filesystem::remove(dir + "/Clustering.vox");
  }
}

// Partition figures of a hand-made set of two maps on a grid of six voxels.
TEST(PartitionFigures, FollowTheirDefinitionsOverUsedVoxels) {
  mzhost::NrVmpSet maps;
  maps.maps.resize(2);
  // Voxel memberships (u1, u2): crisp, even, a quarter; an unused voxel; a tie; a voxel whose
  // memberships are not numbers.
  maps.maps[0].voxels = {10.0f, 5.0f, 2.5f, 0.0f, 5.0f, std::numeric_limits<float>::quiet_NaN()};
  maps.maps[1].voxels = {0.0f, 5.0f, 7.5f, 0.0f, 5.0f, 0.0f};
  const mzhost::PartitionSummary p = mzhost::summarisePartition(maps);
  EXPECT_EQ(p.clusters, 2);
  EXPECT_EQ(p.voxels, 4);
  EXPECT_EQ(p.undefinedVoxels, 1);
  // Closed forms: (1 + 1/2 + (1/16 + 9/16) + 1/2) / 4, and
  // (0 + ln 2 + (1/4 ln 4 + 3/4 ln 4/3) + ln 2) / 4.
  EXPECT_NEAR(p.partitionCoefficient, (1 + 0.5 + 0.625 + 0.5) / 4, 1e-15);
  const double quarter = 0.25 * std::log(4.0) + 0.75 * std::log(4.0 / 3.0);
  EXPECT_NEAR(p.partitionEntropy, (2 * std::log(2.0) + quarter) / 4, 1e-15);
  // Largest memberships: voxel 1 and the two ties go to cluster 1, the quarter to cluster 2.
  EXPECT_EQ(p.sizes, (std::vector<int>{3, 1}));

  const std::vector<double> u2 = mzhost::membershipVolume(maps, 1);
  EXPECT_EQ(u2, (std::vector<double>{0.0, 0.5, 0.75, -1.0, 0.5, -1.0}));
}

TEST(PartitionFigures, OneClusterIsCrispAndNoVoxelGivesNoFigure) {
  mzhost::NrVmpSet one;
  one.maps.resize(1);
  one.maps[0].voxels = {10.0f, 0.0f, 10.0f};
  const mzhost::PartitionSummary p = mzhost::summarisePartition(one);
  EXPECT_EQ(p.voxels, 2);
  EXPECT_DOUBLE_EQ(p.partitionCoefficient, 1.0);
  EXPECT_DOUBLE_EQ(p.partitionEntropy, 0.0);

  mzhost::NrVmpSet none;
  none.maps.resize(3);
  for (mzhost::NrVmp& m : none.maps) m.voxels.assign(4, 0.0f);
  const mzhost::PartitionSummary q = mzhost::summarisePartition(none);
  EXPECT_EQ(q.voxels, 0);
  EXPECT_TRUE(std::isnan(q.partitionCoefficient));
  EXPECT_TRUE(std::isnan(q.partitionEntropy));
  EXPECT_EQ(q.sizes, (std::vector<int>{0, 0, 0}));
}

}  // namespace

// A grid stored with its axes permuted and flipped is redrawn with R, A, S as x, y, z: each
// value lands where its world position says. Stored: i runs from right to left (x = -2 i),
// j runs inferior to superior (z = 3 j + 10), k runs posterior to anterior (y = 4 k).
TEST(Orientation, VolumesAreRedrawnInTheSubjectsAxes) {
  const double m[12] = {-2, 0, 0, 5, 0, 0, 4, -7, 0, 3, 0, 10};
  const mzhost::Orientation o = mzhost::orientationOf(m);
  EXPECT_EQ(o.axisOf, (std::array<int, 3>{0, 2, 1}));
  EXPECT_EQ(o.flipped, (std::array<bool, 3>{true, false, false}));
  const mzhost::VoxelGrid stored{2, 3, 4};  // i, j, k
  std::vector<float> volume(24);
  for (int g = 0; g < 24; ++g) volume[g] = static_cast<float>(g);
  const mzhost::VoxelGrid c = mzhost::canonicalGrid(stored, o);
  EXPECT_EQ(c.nx, 2);  // R from i
  EXPECT_EQ(c.ny, 4);  // A from k
  EXPECT_EQ(c.nz, 3);  // S from j
  const std::vector<float> out = mzhost::canonicalVolume(stored, o, volume, -1.0f);
  for (int i = 0; i < 2; ++i)
    for (int j = 0; j < 3; ++j)
      for (int k = 0; k < 4; ++k) {
        const int r = 1 - i, a = k, s = j;  // x = -2 i: larger i is further left
        EXPECT_EQ(out[(s * c.ny + a) * c.nx + r], volume[(k * 3 + j) * 2 + i]);
      }
  // Slice s lies at z = 3 s + 10 mm.
  for (int s = 0; s < 3; ++s)
    EXPECT_DOUBLE_EQ(mzhost::sliceMillimetres(stored, o, s), 3.0 * s + 10);
  // Without a transform the grid's own axes are kept.
  const mzhost::Orientation none = mzhost::orientationOf(nullptr);
  EXPECT_FALSE(none.known);
  EXPECT_EQ(mzhost::canonicalVolume(stored, none, volume, -1.0f), volume);
}
