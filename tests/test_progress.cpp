// The status line while the plug-in works: what is drawn and cleared around busy-cursor calls,
// log lines, other output and questions; its width; its helper thread; and, end to end, that
// mzhost draws it when standard error is a terminal and never when it is a pipe.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cmath>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "progress.h"
#include "support/terminal_host.h"
#include "support/test_files.h"

namespace {

const std::string kClear = "\r\033[K";

// A progress line drawn into a pipe, with a clock the test sets and a pipe for the answers a
// person types ahead.
class DrawnLine {
 public:
  explicit DrawnLine(int width = 100, double tick = 0) {
    EXPECT_EQ(pipe(fds_), 0);
    EXPECT_EQ(pipe(input_), 0);
    fcntl(fds_[0], F_SETFL, O_NONBLOCK);
    fcntl(input_[0], F_SETFL, O_NONBLOCK);
    mzhost::ProgressOptions options;
    options.descriptor = fds_[1];
    options.enabled = true;
    options.tickSeconds = tick;
    options.width = width;
    options.clock = [this] { return seconds.load(); };
    options.inputDescriptor = input_[0];
    line = std::make_unique<mzhost::ProgressLine>(options);
  }
  ~DrawnLine() {
    line.reset();
    close(fds_[0]);
    close(fds_[1]);
    close(input_[0]);
    close(input_[1]);
  }
  // What was written since the last call.
  std::string take() {
    std::string text;
    char buffer[4096];
    ssize_t n;
    while ((n = read(fds_[0], buffer, sizeof buffer)) > 0) text.append(buffer, n);
    return text;
  }
  // A person types `keys` ahead; readTyped() is the question that reads them.
  void typeAhead(const std::string& keys) {
    EXPECT_EQ(write(input_[1], keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
  }
  std::string readTyped() {
    std::string text;
    char buffer[256];
    ssize_t n;
    while ((n = read(input_[0], buffer, sizeof buffer)) > 0) text.append(buffer, n);
    return text;
  }
  std::atomic<double> seconds{100};
  std::unique_ptr<mzhost::ProgressLine> line;

 private:
  int fds_[2], input_[2];
};

TEST(ProgressLine, DrawnWhileBusyAndClearedWhenStopped) {
  DrawnLine d;
  std::string printed;
  d.line->logLine("// Plugin>  Running Fuzzy Clustering Plugin...", [&] { printed += "a"; });
  EXPECT_EQ(d.take(), "");  // not busy: only the log line itself
  EXPECT_EQ(printed, "a");

  d.line->busyShown();
  EXPECT_EQ(d.take(), kClear + "mzhost: 0:00  // Plugin>  Running Fuzzy Clustering Plugin...");
  d.seconds = 112.5;
  d.line->logLine("// Plugin>  Iteration  50", [&] { printed += "b"; });
  EXPECT_EQ(d.take(), kClear + kClear + "mzhost: 0:12  // Plugin>  Iteration  50");
  EXPECT_EQ(printed, "ab");
  d.line->busyShown();      // a second show keeps the time
  EXPECT_EQ(d.take(), "");  // nothing new to draw
  EXPECT_EQ(d.line->shownText(), "mzhost: 0:12  // Plugin>  Iteration  50");

  d.line->busyStopped();
  EXPECT_EQ(d.take(), kClear);
  EXPECT_EQ(d.line->shownText(), "");
  d.line->busyStopped();
  EXPECT_EQ(d.take(), "");  // nothing left to clear

  d.seconds = 200;
  d.line->busyShown();  // a new stretch counts from 0
  EXPECT_EQ(d.take(), kClear + "mzhost: 0:00  // Plugin>  Iteration  50");
}

TEST(ProgressLine, OtherOutputAndQuestionsStepAside) {
  DrawnLine d;
  d.line->busyShown();
  d.take();
  std::string order;
  d.line->aside([&] { order += d.take() == kClear ? "cleared-then-written" : "not cleared"; });
  EXPECT_EQ(order, "cleared-then-written");
  EXPECT_EQ(d.take(), kClear + "mzhost: 0:00");

  d.line->pause();
  EXPECT_EQ(d.take(), kClear);
  d.line->logLine("// Plugin>  Removing spatial mean... ", [] {});
  d.line->busyShown();
  d.seconds = 103;
  d.line->aside([] {});
  EXPECT_EQ(d.take(), "");  // nothing while a question is put
  d.line->resume();
  EXPECT_EQ(d.take(), kClear + "mzhost: 0:03  // Plugin>  Removing spatial mean...");
}

TEST(ProgressLine, AnswerTypedAheadIsNotDrawnOver) {
  DrawnLine d;
  d.line->busyShown();
  EXPECT_EQ(d.take(), kClear + "mzhost: 0:00");
  d.typeAhead("4\n");  // echoed on the line's row
  d.seconds = 105;
  d.line->busyShown();
  EXPECT_EQ(d.take(), "\n");  // the row is left as it stands
  EXPECT_EQ(d.line->shownText(), "");
  std::string printed;
  d.line->logLine("// Plugin>  Iteration  50", [&] { printed += "log"; });
  d.line->aside([&] { printed += " note"; });
  d.seconds = 110;
  d.line->busyShown();
  EXPECT_EQ(d.take(), "");  // log lines and notes go on, the line stays away
  EXPECT_EQ(printed, "log note");

  // The next question reads the answer; after it the line is drawn again.
  d.line->pause();
  EXPECT_EQ(d.readTyped(), "4\n");
  d.line->resume();
  EXPECT_EQ(d.take(), kClear + "mzhost: 0:10  // Plugin>  Iteration  50");

  // Typed ahead before a log line or a question: the row is left rather than cleared.
  d.typeAhead("y\n");
  d.line->logLine("// Plugin>  Iteration  60", [] {});
  EXPECT_EQ(d.take(), "\n");
  d.line->pause();
  d.readTyped();
  d.line->resume();
  d.take();
  d.typeAhead("n\n");
  d.line->pause();
  EXPECT_EQ(d.take(), "\n");

  // Typed ahead while no line is shown: nothing to leave.
  d.line->resume();
  d.readTyped();
  d.line->busyStopped();
  d.take();
  d.typeAhead("y\n");
  d.line->busyShown();
  EXPECT_EQ(d.take(), "");
}

TEST(ProgressLine, LineKeepsToOneRowOfTheTerminal) {
  struct Case {
    const char* log;
    int width;
    std::string shown;
  };
  const Case cases[] = {
      // One column short of the width, so the cursor never wraps to the next row.
      {"// Plugin>  Iteration  1500", 20, "mzhost: 0:00  // Pl"},
      {"tabs\tand\nline ends", 60, "mzhost: 0:00  tabs and line ends"},
      {"   ", 60, "mzhost: 0:00  earlier"},                      // a blank line keeps the latest
      {"caf\xc3\xa9 au lait", 19, "mzhost: 0:00  caf\xc3\xa9"},  // é is one column
      {"caf\xc3\xa9", 18, "mzhost: 0:00  caf"},
  };
  for (const Case& c : cases) {
    DrawnLine d(c.width);
    d.line->logLine("earlier", [] {});
    d.line->busyShown();
    d.line->logLine(c.log, [] {});
    EXPECT_EQ(d.line->shownText(), c.shown) << c.log;
  }
}

TEST(ProgressLine, ElapsedTimeReadsAsAClock) {
  struct Case {
    double seconds;
    const char* text;
  };
  const Case cases[] = {{0, "0:00"},       {59.99, "0:59"},       {61, "1:01"},
                        {600, "10:00"},    {3599, "59:59"},       {3600, "1:00:00"},
                        {3723, "1:02:03"}, {360000, "100:00:00"}, {-5, "0:00"}};
  for (const Case& c : cases) EXPECT_EQ(mzhost::elapsedText(c.seconds), c.text) << c.seconds;
}

TEST(ProgressLine, HelperThreadMovesTheTimeBetweenHostCalls) {
  DrawnLine d(100, 0.01);
  d.line->busyShown();
  d.seconds = 107;
  std::string drawn;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (drawn.find("mzhost: 0:07") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    drawn += d.take();
  }
  EXPECT_NE(drawn.find(kClear + "mzhost: 0:07"), std::string::npos) << drawn;
  d.line->busyStopped();
  d.take();
  d.seconds = 150;
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(d.take(), "");  // stopped: the thread draws nothing
}

TEST(ProgressLine, DisabledLineWritesNothing) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  fcntl(fds[0], F_SETFL, O_NONBLOCK);
  {
    mzhost::ProgressOptions options;
    options.descriptor = fds[1];
    options.enabled = false;
    mzhost::ProgressLine line(options);
    int written = 0;
    line.busyShown();
    line.logLine("// Plugin>  Iteration  50", [&] { ++written; });
    line.aside([&] { ++written; });
    line.pause();
    line.resume();
    line.busyStopped();
    EXPECT_EQ(written, 2);
    EXPECT_EQ(line.shownText(), "");
  }
  char c;
  EXPECT_EQ(read(fds[0], &c, 1), -1);  // empty
  close(fds[0]);
  close(fds[1]);
}

// ---- mzhost on a terminal and on a pipe --------------------------------------------------------

const std::string kHost = std::string(MZ_TEST_BUILD_DIR) + "/bin/mzhost";

class HostProgress : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = test_files::makeTempDir("mz_progress_");
    constexpr int nx = 5, ny = 4, nz = 3, nt = 30;
    std::vector<float> samples(nx * ny * nz * nt);
    for (std::size_t i = 0; i < samples.size(); ++i) {
      const int g = static_cast<int>(i % (nx * ny * nz)), t = static_cast<int>(i / (nx * ny * nz));
      samples[i] = static_cast<float>(50 + g % 4 + 3 * std::sin(0.7 * t + g % 3));
    }
    terminal::writeFloatRun(dir + "/run.nii.gz", nx, ny, nz, nt, samples, 1.5);
  }
  void TearDown() override { test_files::removeTree(dir); }
  std::string dir;
  const std::vector<std::string> args = {"--vtc",  "run.nii.gz", "--clusters", "2",
                                         "--seed", "3",          "--out",      "maps.nii.gz"};
};

TEST_F(HostProgress, DrawnOnATerminalAndClearedAtTheEnd) {
  const terminal::Finished f = terminal::runWithTerminalStderr(kHost, dir, args);
  ASSERT_EQ(f.status, 0) << f.terminal;
  // The count of used voxels is logged while the busy cursor is shown.
  EXPECT_NE(f.terminal.find(kClear + "mzhost: 0:0"), std::string::npos) << f.terminal;
  EXPECT_NE(f.terminal.find("  // Plugin>  Number of used VTC voxels: 60"), std::string::npos)
      << f.terminal;
  // Cleared before the host's own line after the run, which starts a line of its own.
  const std::size_t note = f.terminal.find("mzhost: wrote the maps");
  ASSERT_NE(note, std::string::npos) << f.terminal;
  EXPECT_EQ(f.terminal.rfind(kClear, note), note - kClear.size()) << f.terminal;
  EXPECT_EQ(f.terminal.find(kClear, note), std::string::npos) << f.terminal;
  // Standard output carries the log lines alone.
  EXPECT_EQ(f.out.find('\r'), std::string::npos);
  EXPECT_EQ(f.out.find("mzhost:"), std::string::npos);
}

// The rows a terminal shows for `bytes`: printable text, carriage return, line feed, backspace
// and clearing to the end of the row; other control sequences are skipped.
std::vector<std::string> screenOf(const std::string& bytes) {
  std::vector<std::string> rows(1);
  std::size_t row = 0, column = 0;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const char c = bytes[i];
    if (c == '\r') {
      column = 0;
    } else if (c == '\n') {
      if (++row == rows.size()) rows.emplace_back();
    } else if (c == '\b') {
      if (column > 0) --column;
    } else if (c == '\033' && i + 1 < bytes.size() && bytes[i + 1] == '[') {
      std::size_t end = i + 2;
      while (end < bytes.size() && !std::isalpha(static_cast<unsigned char>(bytes[end]))) ++end;
      if (end < bytes.size() && bytes[end] == 'K' && column < rows[row].size())
        rows[row].resize(column);
      i = end;
    } else if (static_cast<unsigned char>(c) >= 0x20) {
      std::string& r = rows[row];
      if (r.size() <= column) r.resize(column + 1, ' ');
      r[column++] = c;
    }
  }
  return rows;
}

// A person types the save name and the start of the next answer while the plug-in works: both
// stay on screen, and both are taken as the answers to the questions that follow.
TEST_F(HostProgress, AnswersTypedAheadStayOnScreen) {
  // A run large enough that the plug-in works quietly for a while after the line is shown.
  constexpr int nx = 16, ny = 16, nz = 8, nt = 30;
  std::vector<float> samples(nx * ny * nz * nt);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const int g = static_cast<int>(i % (nx * ny * nz)), t = static_cast<int>(i / (nx * ny * nz));
    samples[i] = static_cast<float>(50 + g % 4 + 3 * std::sin(0.7 * t + g % 3) + (g * 7 % 5));
  }
  terminal::writeFloatRun(dir + "/run.nii.gz", nx, ny, nz, nt, samples, 1.5);
  test_files::writeFile(dir + "/ahead.nii.gz", "an earlier run\n");
  std::vector<std::string> slow(args.begin(), args.end() - 2);  // no --out: the name is asked
  slow.insert(slow.end(), {"--pca", "none", "--restarts", "1000"});
  terminal::TerminalHost host(kHost, dir, slow);
  for (const char* question : {"masked data? [y/N] ", "Averaging of time series? [y/N] "}) {
    ASSERT_TRUE(host.waitFor(question)) << host.received();
    host.type("");
  }
  ASSERT_TRUE(host.waitFor("mzhost: 0:0")) << host.received();
  host.type("ahead.nii.gz");
  // The start of the answer to "replace it?", left unfinished over the next redraw.
  const std::string keys = "ye";
  ASSERT_EQ(write(host.descriptor(), keys.data(), keys.size()), 2);
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  host.type("s");
  const terminal::Finished f = host.finish();
  ASSERT_EQ(f.status, 0) << f.terminal;
  EXPECT_NE(test_files::readFile(dir + "/ahead.nii.gz"), "an earlier run\n");
  const std::vector<std::string> rows = screenOf(f.terminal);
  std::string screen;
  for (const std::string& r : rows) screen += r + "\n";
  EXPECT_NE(screen.find("ahead.nii.gz\n"), std::string::npos) << screen;
  // "ye" where it was typed (a log line may follow it on its row) and "s" after the question,
  // or all of it after the question.
  bool typedShown = false;
  for (const std::string& r : rows)
    typedShown = typedShown || r.rfind("ye", 0) == 0 ||
                 (r.size() >= 3 && r.compare(r.size() - 3, 3, "yes") == 0);
  EXPECT_TRUE(typedShown) << screen << "as received:\n" << f.terminal;
}

TEST_F(HostProgress, NeverDrawnOnAPipe) {
  const terminal::Finished f = terminal::runWithPipes(kHost, dir, args);
  ASSERT_EQ(f.status, 0) << f.err;
  EXPECT_EQ(f.err.find('\r'), std::string::npos) << f.err;
  EXPECT_EQ(f.err.find("\033["), std::string::npos) << f.err;
  EXPECT_EQ(f.err.find("mzhost: 0:"), std::string::npos) << f.err;
  EXPECT_NE(f.err.find("mzhost: wrote the maps"), std::string::npos) << f.err;
}

}  // namespace
