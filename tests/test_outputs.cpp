// How mzhost writes its outputs: the atomic-write module on its own (modes kept, read-only files,
// a rename that fails), the sidecar's text for paths that are not UTF-8, maps that are not
// finite, and whole runs of mzhost at the writing stage: interrupted by a signal, raced by a
// second run on the same stem, writing to a device, a pipe, a symlink, or a name near the
// file system's limit. The runs use a 4 x 3 x 2 grid of 20 volumes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "atomic_write.h"
#include "map_output.h"
#include "support/host_process.h"
#include "support/nifti_fixtures.h"
#include "support/test_files.h"

namespace {

namespace fs = std::filesystem;
using test_files::readFile;
using test_files::writeFile;

const std::string kHost = std::string(MZ_TEST_BUILD_DIR) + "/bin/mzhost";

unsigned modeOf(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// The names in `dir` that a writer left behind as temporaries.
std::vector<std::string> temporariesIn(const std::string& dir) {
  std::vector<std::string> found;
  for (const fs::directory_entry& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (name.rfind(".mzhost", 0) == 0 || name.find(".tmp") != std::string::npos)
      found.push_back(name);
  }
  return found;
}

// ---- The atomic-write module -----------------------------------------------------------------

TEST(OutputSet, ReplacesWholeAndKeepsTheModeOfWhatItReplaces) {
  test_files::TempDir dir("mz_outputs_");
  const std::string a = dir.file("a.txt"), b = dir.file("b.txt");
  writeFile(a, "old a\n");
  ::chmod(a.c_str(), 0600);
  mzhost::OutputSet set;
  std::string reason;
  ASSERT_TRUE(set.writeText(a, "new a\n", mzhost::OutputUse::File, reason)) << reason;
  ASSERT_TRUE(set.writeText(b, "new b\n", mzhost::OutputUse::File, reason)) << reason;
  EXPECT_EQ(readFile(a), "old a\n");  // nothing is in place before the commit
  EXPECT_FALSE(test_files::exists(b));
  ASSERT_TRUE(set.commit(reason)) << reason;
  EXPECT_EQ(readFile(a), "new a\n");
  EXPECT_EQ(readFile(b), "new b\n");
  EXPECT_EQ(modeOf(a), 0600u);
  EXPECT_TRUE(temporariesIn(dir.path()).empty());
}

TEST(OutputSet, DiscardingLeavesNothing) {
  test_files::TempDir dir("mz_outputs_");
  {
    mzhost::OutputSet set;
    std::string reason;
    ASSERT_TRUE(set.writeText(dir.file("a.txt"), "a", mzhost::OutputUse::File, reason));
  }  // never committed
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(OutputSet, ARenameThatFailsNamesTheOutputsAlreadyNew) {
  test_files::TempDir dir("mz_outputs_");
  const std::string a = dir.file("a.txt"), b = dir.file("b.txt");
  mzhost::OutputSet set;
  std::string reason;
  ASSERT_TRUE(set.writeText(a, "a", mzhost::OutputUse::File, reason));
  ASSERT_TRUE(set.writeText(b, "b", mzhost::OutputUse::File, reason));
  fs::create_directories(b + "/inside");  // a folder appears where b was to go
  EXPECT_FALSE(set.commit(reason));
  EXPECT_NE(reason.find("cannot write '" + b + "'"), std::string::npos) << reason;
  EXPECT_NE(reason.find("these outputs are new: '" + a + "'"), std::string::npos) << reason;
  EXPECT_TRUE(temporariesIn(dir.path()).empty());
}

TEST(OutputTarget, IsCheckedBeforeAnyWork) {
  test_files::TempDir dir("mz_outputs_");
  writeFile(dir.file("locked.txt"), "x");
  ::chmod(dir.file("locked.txt").c_str(), 0444);
  fs::create_directory(dir.file("folder"));
  ::mkfifo(dir.file("pipe").c_str(), 0600);
  using mzhost::OutputUse;
  struct Case {
    std::string path;
    OutputUse use;
    bool replaceReadOnly;
    const char* says;  // "" when the target is fine
  };
  const Case cases[] = {
      {dir.file("new.txt"), OutputUse::File, false, ""},
      {dir.file("folder"), OutputUse::File, false, "it is a folder"},
      {dir.file("folder/"), OutputUse::File, false, "it names a folder, not a file"},
      {dir.file("none/new.txt"), OutputUse::File, false, "does not exist"},
      {dir.file("locked.txt"), OutputUse::File, false, "--replace-read-only"},
      {dir.file("locked.txt"), OutputUse::File, true, ""},
      {dir.file("pipe"), OutputUse::File, false, "it is not a regular file"},
      {dir.file("pipe"), OutputUse::Stream, false, "it is a pipe that no one reads"},
      {"/dev/null", OutputUse::Stream, false, ""},
      {"/dev/null", OutputUse::File, false, "it is not a regular file"},
      {"/dev/new.txt", OutputUse::File, false, "among the system's devices"},
      {dir.file(std::string(300, 'n')), OutputUse::File, false, "longer than the file system"},
  };
  for (const Case& c : cases) {
    std::string reason;
    const bool ok = mzhost::checkOutputTarget(c.path, c.use, c.replaceReadOnly, reason);
    EXPECT_EQ(ok, *c.says == '\0') << c.path << ": " << reason;
    if (*c.says != '\0') {
      EXPECT_NE(reason.find(c.says), std::string::npos) << reason;
    }
  }
}

// ---- The sidecar and the maps ----------------------------------------------------------------

TEST(Sidecar, IsValidJsonForPathsThatAreNotUtf8AndKeepsTheirBytes) {
  mzhost::RunDescription d;
  d.vtcPath = "r\xffn.nii";              // a byte that is never UTF-8
  d.maskPath = "m\xc3\xa9.nii";          // "mé.nii", well-formed UTF-8
  d.protocolPath = "e\xed\xa0\x80.tsv";  // an encoded surrogate: not UTF-8 either
  const mzhost::NrVmpSet maps;
  const std::string text = mzhost::runSidecarJson(d, maps, mzhost::mapOutputPaths("out"));
  // Strict parsing: the text is valid UTF-8 and valid JSON.
  const nlohmann::json json = nlohmann::json::parse(text);
  EXPECT_EQ(json["inputs"]["vtc"], "r\xef\xbf\xbdn.nii") << text;  // U+FFFD, the replacement
  EXPECT_EQ(json["inputs"]["mask"], "m\xc3\xa9.nii") << text;
  EXPECT_EQ(json["inputs"]["protocol"], "e\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd.tsv") << text;
  // The exact bytes in hexadecimal (r=72, 0xff, n=6e, .=2e, i=69), only for what is not UTF-8.
  EXPECT_EQ(json["path_bytes"], nlohmann::json({{"inputs.vtc", "72ff6e2e6e6969"},
                                                {"inputs.protocol", "65eda0802e747376"}}))
      << text;
  // Beyond ASCII, only the well-formed "é" and the replacement characters remain: no byte of a
  // path that is not UTF-8 reaches the text.
  std::string rest = text;
  rest.erase(rest.find("\xc3\xa9"), 2);
  for (std::size_t at; (at = rest.find("\xef\xbf\xbd")) != std::string::npos;) rest.erase(at, 3);
  for (unsigned char c : rest) EXPECT_LT(c, 0x80) << text;
}

TEST(MapOutputs, MapsWithValuesThatAreNotFiniteWriteNothing) {
  test_files::TempDir dir("mz_outputs_");
  mzhost::NrVmpSet maps;
  maps.maps.resize(2);
  maps.maps[0].voxels = {1.0f, 2.0f};
  maps.maps[1].voxels = {std::nanf(""), 2.0f};
  mzhost::OutputSet set;
  mzhost::MapOutputPaths written;
  std::string reason;
  EXPECT_FALSE(mzhost::writeMapOutputs(dir.file("m.nii"), mzhost::ImageSpace(), maps,
                                       mzhost::RunDescription(), {}, set, written, reason));
  EXPECT_NE(reason.find("1 map values that are not finite numbers; nothing was written"),
            std::string::npos)
      << reason;
  EXPECT_TRUE(set.targets().empty());
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

// ---- Whole runs ------------------------------------------------------------------------------

class HostOutputs : public ::testing::Test {
 protected:
  static constexpr int kNx = 4, kNy = 3, kNz = 2, kNt = 20;

  void SetUp() override {
    dir = test_files::makeTempDir("mz_host_outputs_");
    std::vector<float> samples(kNx * kNy * kNz * kNt);
    for (int t = 0; t < kNt; ++t)
      for (int g = 0; g < kNx * kNy * kNz; ++g)
        samples[t * kNx * kNy * kNz + g] =
            static_cast<float>(100 + 10 * (g % 3) + 5 * std::sin(0.6 * t + 2.1 * (g % 3)));
    const double mm[3] = {3, 3, 3};
    nifti_fixtures::writeImage(file("run.nii"), kNx, kNy, kNz, kNt, NIFTI_TYPE_FLOAT32,
                               samples.data(), mm, 2.0);
    std::vector<unsigned char> inside(kNx * kNy * kNz, 1);
    inside[0] = 0;
    nifti_fixtures::writeImage(file("mask.nii"), kNx, kNy, kNz, 1, NIFTI_TYPE_UINT8, inside.data(),
                               mm, 0);
  }
  void TearDown() override { test_files::removeTree(dir); }

  std::string file(const std::string& name) const { return dir + "/" + name; }

  host_process::Outcome run(const std::vector<std::string>& args) {
    return host_process::runProgram(kHost, dir, args, 120, scratch());
  }
  std::string scratch() {
    const std::string s = dir + "/scratch";
    fs::create_directories(s);
    return s;
  }

  // Starts mzhost in the background with the writing-stage pause of the test hook.
  pid_t start(const std::vector<std::string>& args, int pauseMs, const std::string& tag) {
    const std::string out = scratch() + "/" + tag + ".out";
    const std::string err = scratch() + "/" + tag + ".err";
    const pid_t pid = fork();
    if (pid == 0) {
      ::setenv("MZHOST_TEST_WRITING_PAUSE_MS", std::to_string(pauseMs).c_str(), 1);
      host_process::execRedirected(kHost, dir, args, out,
                                   ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644));
    }
    return pid;
  }
  static int wait(pid_t pid) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    return host_process::exitStatusOf(status);
  }
  // Waits (at most 60 s) until `ready` holds.
  template <class Ready>
  static bool waitFor(Ready ready) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!ready()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }

  std::string dir;
};

// A signal at the writing stage removes every temporary, changes no older output and ends
// the run with 128 + the signal.
TEST_F(HostOutputs, ASignalWhileWritingLeavesNoTemporaryAndSaysSo) {
  for (const int signal : {SIGINT, SIGTERM}) {
    writeFile(file("m.json"), "older\n");
    const pid_t pid = start({"--vtc", "run.nii", "--seed", "1", "--clusters", "2", "--out", "m.nii",
                             "--report", "r.html", "--trace", "t.txt"},
                            30000, "signal");
    // The maps, centres, sidecar, label image and its table, report, trace and voxel table:
    // eight temporaries, all written.
    ASSERT_TRUE(waitFor([&] { return temporariesIn(dir).size() == 8; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ::kill(pid, signal);
    EXPECT_EQ(wait(pid), 128 + signal);
    EXPECT_TRUE(temporariesIn(dir).empty());
    EXPECT_EQ(readFile(file("m.json")), "older\n");
    for (const char* name : {"m.nii", "m_centres.tsv", "m_dseg.nii.gz", "m_dseg.tsv", "r.html",
                             "t.txt", "Clustering.vox"})
      EXPECT_FALSE(test_files::exists(file(name))) << name;
    EXPECT_NE(readFile(scratch() + "/signal.err").find("interrupted by signal"), std::string::npos);
  }
}

// Two runs on one stem: the second renames its files only once the first has put all of its
// own in place, so the folder ends with one consistent set (the second run's).
TEST_F(HostOutputs, TwoRunsOnOneStemLeaveOneConsistentSet) {
  const pid_t first = start(
      {"--vtc", "run.nii", "--seed", "1", "--clusters", "2", "--out", "m.nii"}, 1000, "first");
  // The first run has renamed its maps and pauses before its centres and sidecar.
  ASSERT_TRUE(waitFor([&] { return test_files::exists(file("m.nii")); }));
  const pid_t second =
      start({"--vtc", "run.nii", "--seed", "1", "--clusters", "3", "--out", "m.nii"}, 0, "second");
  EXPECT_EQ(wait(second), 0) << readFile(scratch() + "/second.err");
  EXPECT_EQ(wait(first), 0) << readFile(scratch() + "/first.err");
  nifti_fixtures::Image maps = nifti_fixtures::readImage(file("m.nii"), false);
  ASSERT_NE(maps, nullptr);
  EXPECT_EQ(maps->nt, 3);
  EXPECT_NE(readFile(file("m.json")).find("\"clusters\": 3,"), std::string::npos);
  const std::string header = readFile(file("m_centres.tsv")).substr(0, 40);
  EXPECT_EQ(std::count(header.begin(), header.begin() + header.find('\n'), '\t'), 2) << header;
}

TEST_F(HostOutputs, TheVoxelTableGoesBesideTheMapsAndNeverThroughASymlink) {
  fs::create_directory(file("sub"));
  writeFile(file("other.txt"), "keep me\n");
  fs::create_symlink("../other.txt", file("sub/Clustering.vox"));
  host_process::Outcome o =
      run({"--vtc", "run.nii", "--seed", "1", "--clusters", "2", "--out", "sub/m.nii"});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_FALSE(test_files::exists(file("Clustering.vox")));
  EXPECT_FALSE(fs::is_symlink(file("sub/Clustering.vox")));
  EXPECT_NE(readFile(file("sub/Clustering.vox")), "");
  EXPECT_EQ(readFile(file("other.txt")), "keep me\n");

  // A voxel table that would land on an input is refused before the run.
  fs::remove(file("sub/Clustering.vox"));
  fs::create_symlink("../run.nii", file("sub/Clustering.vox"));
  const std::string before = readFile(file("run.nii"));
  o = run({"--vtc", "run.nii", "--seed", "1", "--clusters", "2", "--out", "sub/m.nii"});
  EXPECT_EQ(o.status, 2);
  EXPECT_NE(o.err.find("it is an input of this run ('run.nii')"), std::string::npos) << o.err;
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(readFile(file("run.nii")), before);
}

TEST_F(HostOutputs, DevicesAndPipesAreWrittenInPlaceOrRefusedNeverReplaced) {
  // The report to standard output (here a file the test reads back) is written in place.
  host_process::Outcome o =
      run({"--vtc", "run.nii", "--seed", "1", "--clusters", "2", "--report", "/dev/stdout"});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_NE(o.out.find("<html"), std::string::npos);
  // A full device stays the device it was.
  o = run({"--vtc", "run.nii", "--seed", "1", "--clusters", "2", "--report", "/dev/full"});
  EXPECT_EQ(o.status, 2);
  struct stat st;
  ASSERT_EQ(::stat("/dev/full", &st), 0);
  EXPECT_TRUE(S_ISCHR(st.st_mode));
  // A pipe is not a file the maps can go to.
  ::mkfifo(file("pipe").c_str(), 0600);
  o = run({"--vtc", "run.nii", "--out", "pipe"});
  EXPECT_EQ(o.status, 2);
  EXPECT_NE(o.err.find("'pipe' is not a regular file"), std::string::npos) << o.err;
  EXPECT_FALSE(test_files::exists(file("pipe.nii.gz")));
  ASSERT_EQ(::stat(file("pipe").c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

TEST_F(HostOutputs, AReadOnlyOutputIsReplacedOnlyWhenAskedAndKeepsItsMode) {
  writeFile(file("m.json"), "older\n");
  ::chmod(file("m.json").c_str(), 0444);
  const std::vector<std::string> args = {"--vtc",      "run.nii", "--seed", "1",
                                         "--clusters", "2",       "--out",  "m.nii"};
  host_process::Outcome o = run(args);
  EXPECT_EQ(o.status, 2);
  EXPECT_NE(o.err.find("cannot write 'm.json': it is read-only (--replace-read-only replaces it)"),
            std::string::npos)
      << o.err;
  EXPECT_FALSE(test_files::exists(file("m.nii")));
  std::vector<std::string> replacing = args;
  replacing.push_back("--replace-read-only");
  o = run(replacing);
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_NE(readFile(file("m.json")).find("\"clusters\": 2"), std::string::npos);
  EXPECT_EQ(modeOf(file("m.json")), 0444u);
}

// Names up to the file system's limit work: the temporaries have short names of their own.
TEST_F(HostOutputs, ALongOutputNameWorks) {
  const std::string stem(238, 'm');  // the maps' name has 245 characters, the centres' 250
  const host_process::Outcome o =
      run({"--vtc", "run.nii", "--seed", "1", "--clusters", "2", "--out", stem + ".nii.gz"});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_TRUE(test_files::exists(file(stem + ".nii.gz")));
  EXPECT_TRUE(test_files::exists(file(stem + "_centres.tsv")));
  EXPECT_TRUE(temporariesIn(dir).empty());
}

// A run whose path is not UTF-8 still gets a sidecar that is valid JSON, with the exact path
// kept in hexadecimal.
TEST_F(HostOutputs, TheSidecarOfARunWhosePathIsNotUtf8IsValidJson) {
  const std::string name = "r\xffn.nii";
  fs::copy_file(file("run.nii"), file(name));
  const host_process::Outcome o =
      run({"--vtc", name, "--seed", "1", "--clusters", "2", "--out", "m.nii"});
  EXPECT_EQ(o.status, 0) << o.err;
  // Strict parsing: the file is valid UTF-8 and valid JSON.
  const nlohmann::json json = nlohmann::json::parse(readFile(file("m.json")));
  EXPECT_EQ(json["inputs"]["vtc"], "r\xef\xbf\xbdn.nii");
  EXPECT_EQ(json["path_bytes"]["inputs.vtc"], "72ff6e2e6e6969");
}

// The sidecar says whether a mask was used.
TEST_F(HostOutputs, TheSidecarSaysWhetherAMaskWasUsed) {
  for (const bool masked : {false, true}) {
    std::vector<std::string> args = {"--vtc",      "run.nii", "--seed", "1",
                                     "--clusters", "2",       "--out",  "m.nii"};
    if (masked) args.insert(args.end(), {"--mask", "mask.nii"});
    const host_process::Outcome o = run(args);
    EXPECT_EQ(o.status, 0) << o.err;
    const std::string expected = masked ? "\"mask_used\": true" : "\"mask_used\": false";
    EXPECT_NE(readFile(file("m.json")).find(expected), std::string::npos) << masked;
  }
}

}  // namespace

// The cleaned run is one of the run's outputs: written to a temporary and renamed with the
// others, so a symlink in its place is replaced (the file it pointed to is kept), a run that
// is refused after the cleaning leaves none, and a signal at the writing stage leaves none.
TEST_F(HostOutputs, TheCleanedRunIsWrittenAndRenamedLikeEveryOutput) {
  fs::create_directory(file("sub"));
  writeFile(file("outside.nii"), "keep me\n");
  fs::create_symlink("../outside.nii", file("sub/clean.nii"));
  const std::vector<std::string> cleaned = {
      "--vtc", "run.nii", "--detrend", "--cleaned-run", "sub/clean.nii", "--seed", "1", "--batch"};
  std::vector<std::string> args = cleaned;
  args.insert(args.end(), {"--clusters", "2", "--out", "m.nii"});
  host_process::Outcome o = run(args);
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(readFile(file("outside.nii")), "keep me\n");
  EXPECT_FALSE(fs::is_symlink(file("sub/clean.nii")));
  nifti_fixtures::Image image = nifti_fixtures::readImage(file("sub/clean.nii"), false);
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(image->nt, kNt);

  // More clusters than voxels: refused once the plug-in asks, after the cleaning.
  fs::remove(file("sub/clean.nii"));
  args = cleaned;
  args.insert(args.end(), {"--clusters", "99"});
  o = run(args);
  EXPECT_EQ(o.status, 2);
  EXPECT_NE(o.err.find("nothing was written"), std::string::npos) << o.err;
  EXPECT_FALSE(test_files::exists(file("sub/clean.nii")));
  EXPECT_TRUE(temporariesIn(file("sub")).empty());

  args = cleaned;
  args.insert(args.end(), {"--clusters", "2", "--out", "m.nii"});
  const pid_t pid = start(args, 30000, "cleaned");
  // The maps, centres, sidecar, label image and its table, voxel table and cleaned run.
  ASSERT_TRUE(
      waitFor([&] { return temporariesIn(dir).size() + temporariesIn(file("sub")).size() == 7; }));
  ::kill(pid, SIGINT);
  EXPECT_EQ(wait(pid), 128 + SIGINT);
  EXPECT_FALSE(test_files::exists(file("sub/clean.nii")));
  EXPECT_TRUE(temporariesIn(file("sub")).empty());
}

// A report to a pipe that someone reads: the pipe is opened once, for the write, so a reader
// that leaves at its first end of file (as cat does) receives the whole page.
TEST_F(HostOutputs, AReportToAPipeReachesItsReaderWhole) {
  ASSERT_EQ(::mkfifo(file("rep.html").c_str(), 0600), 0);
  const pid_t reader = fork();
  ASSERT_GE(reader, 0);
  if (reader == 0) {
    const int out = ::open(file("got.html").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(out, 1);
    ::alarm(60);
    ::execl("/bin/cat", "cat", file("rep.html").c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  // The reader is waiting in its open once the kernel says so (or, where it cannot say, soon).
  const std::string wchan = "/proc/" + std::to_string(reader) + "/wchan";
  const bool known = waitFor([&] {
    const std::string where = readFile(wchan);
    return where == "wait_for_partner" || where == "" || where == "0";
  });
  ASSERT_TRUE(known);
  if (readFile(wchan) != "wait_for_partner")
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const host_process::Outcome o =
      run({"--vtc", "run.nii", "--seed", "1", "--clusters", "2", "--report", "rep.html"});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_FALSE(o.timedOut);
  EXPECT_EQ(wait(reader), 0);
  const std::string page = readFile(file("got.html"));
  EXPECT_EQ(page.rfind("<!DOCTYPE html>", 0), 0u) << page.substr(0, 80);
  EXPECT_NE(page.find("</html>"), std::string::npos);
  struct stat st;
  ASSERT_EQ(::stat(file("rep.html").c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
}
