/*
 * Runs a program as a child process on a pseudo-terminal or a pipe and collects what it prints.
 * Output is read in pieces under a deadline shared by the whole wait, and appended to one growing
 * string. When the child's side closes, the child is reaped for its exit status; when time runs
 * out first, it is killed and then reaped. TerminalHost keeps the session open between calls so
 * that a test can alternate waitFor and type, and finish ends it.
 */
#include "terminal_host.h"

#include <nifti2_io.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "support/host_process.h"
#include "support/nifti_fixtures.h"
#include "support/test_files.h"

namespace terminal {

namespace {

using Clock = std::chrono::steady_clock;

Clock::time_point after(double seconds) {
  return Clock::now() +
         std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

int millisecondsUntil(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

enum class Read { Data, Timeout, End };

// One read from `fd` within the deadline.
Read readInto(int fd, std::string& into, Clock::time_point deadline) {
  pollfd p{fd, POLLIN, 0};
  const int ready = poll(&p, 1, millisecondsUntil(deadline));
  // A signal can end the poll early; callers compare the clock with the deadline themselves, so
  // this Timeout only makes them try again.
  if (ready < 0 && errno == EINTR) return Read::Timeout;
  if (ready == 0) return Read::Timeout;
  char buffer[4096];
  const ssize_t n = read(fd, buffer, sizeof buffer);
  // Nothing was appended, but the stream is still open, so the caller should go round again.
  if (n < 0 && errno == EINTR) return Read::Data;
  if (n <= 0) return Read::End;  // EIO once the child has closed the terminal
  into.append(buffer, static_cast<std::size_t>(n));
  return Read::Data;
}

// Reads until the other end closes or the deadline passes; false on the deadline.
bool readToEnd(int fd, std::string& into, Clock::time_point deadline) {
  for (;;) {
    const Read r = readInto(fd, into, deadline);
    if (r == Read::End) return true;
    if (r == Read::Timeout && Clock::now() >= deadline) return false;
  }
}

// Reaps the child and gives its exit status, so it may be called once per pid. A child killed here
// by SIGKILL (9) yields 128 + 9 = 137.
int waitForChild(pid_t pid, bool kill) {
  // The parameter hides the function's name, hence the `::`.
  if (kill) ::kill(pid, SIGKILL);
  int status = 0;
  // Without the retry an interrupted wait would leave `status` at 0, which reads as success.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return host_process::exitStatusOf(status);
}

winsize terminalSize() {
  winsize size{};
  size.ws_row = 24;
  size.ws_col = 80;
  return size;
}

// The runs and masks of these tests: 2 mm voxels, no space beyond the voxel grid.
const double kVoxelMillimetres[3] = {2, 2, 2};

}  // namespace

void writeFloatRun(const std::string& path, int nx, int ny, int nz, int volumes,
                   const std::vector<float>& data, double trSeconds) {
  // writeImage copies as many samples as the grid holds and cannot see the vector's length, so it
  // is checked first. The cast makes the whole product a size_t.
  if (data.size() != static_cast<std::size_t>(nx) * ny * nz * volumes)
    throw std::runtime_error("the run's data do not fill its grid");
  nifti_fixtures::writeImage(path, nx, ny, nz, volumes, NIFTI_TYPE_FLOAT32, data.data(),
                             kVoxelMillimetres, trSeconds);
}

void writeByteMask(const std::string& path, int nx, int ny, int nz,
                   const std::vector<unsigned char>& data) {
  if (data.size() != static_cast<std::size_t>(nx) * ny * nz)
    throw std::runtime_error("the mask's data do not fill its grid");
  nifti_fixtures::writeImage(path, nx, ny, nz, 1, NIFTI_TYPE_UINT8, data.data(), kVoxelMillimetres,
                             0);
}

TerminalHost::TerminalHost(const std::string& program, const std::string& dir,
                           const std::vector<std::string>& args) {
  winsize size = terminalSize();
  // Returns in both processes: the parent gets the child's pid and the master side, the child gets
  // 0 with its standard streams already on the terminal.
  pid_ = forkpty(&master_, nullptr, nullptr, &size);
  if (pid_ < 0) throw std::runtime_error(std::string("forkpty: ") + std::strerror(errno));
  if (pid_ == 0) {
    setenv("TERM", "xterm", 1);
    host_process::execInFolder(program, dir, args);
  }
}

TerminalHost::~TerminalHost() {
  // finish sets pid_ to -1 once the child is reaped, so a number the system may have given to
  // another process is not killed.
  if (pid_ > 0) waitForChild(pid_, true);
  if (master_ >= 0) close(master_);
}

bool TerminalHost::waitFor(const std::string& text, double seconds) {
  const Clock::time_point deadline = after(seconds);
  for (;;) {
    // Searches before reading, so text already received is found at once. Starting from consumed_
    // rather than from the newest piece also finds a text split over two reads, such as "Cont" and
    // "inue?".
    const std::size_t at = received_.find(text, consumed_);
    if (at != std::string::npos) {
      // Moves past the match, so waiting for the same question twice needs it printed twice.
      consumed_ = at + text.size();
      return true;
    }
    if (readInto(master_, received_, deadline) == Read::End) {
      return false;
    }
    if (Clock::now() >= deadline) return false;
  }
}

// A terminal echoes input unless the child turns that off, so the typed line can itself turn up in
// received_ and match a later waitFor.
void TerminalHost::type(const std::string& line) {
  const std::string keys = line + "\n";
  if (write(master_, keys.data(), keys.size()) != static_cast<ssize_t>(keys.size()))
    throw std::runtime_error("cannot type into the terminal");
}

void TerminalHost::endOfInput() {
  const char eof = 4;  // Ctrl-D, the terminal's end-of-file character
  if (write(master_, &eof, 1) != 1) throw std::runtime_error("cannot type into the terminal");
}

Finished TerminalHost::finish(double seconds) {
  Finished f;
  const bool ended = readToEnd(master_, received_, after(seconds));
  f.status = waitForChild(pid_, !ended);
  pid_ = -1;
  // Holds the whole session, including what waitFor has already passed.
  f.terminal = received_;
  return f;
}

Finished runWithTerminalStderr(const std::string& program, const std::string& dir,
                               const std::vector<std::string>& args, double seconds) {
  int master = -1, slave = -1;
  winsize size = terminalSize();
  if (openpty(&master, &slave, nullptr, nullptr, &size) != 0)
    throw std::runtime_error(std::string("openpty: ") + std::strerror(errno));
  const std::string outPath = dir + "/.stdout";
  const pid_t pid = fork();
  if (pid == 0) {
    close(master);
    setenv("TERM", "xterm", 1);
    host_process::execRedirected(program, dir, args, outPath, slave);
  }
  // The parent's copy must go, or the terminal would stay open after the child ends and the read
  // below would not see its end.
  close(slave);
  Finished f;
  const bool ended = readToEnd(master, f.terminal, after(seconds));
  f.status = waitForChild(pid, !ended);
  close(master);
  // Read only after the child is reaped, when its output is complete.
  f.out = test_files::readFile(outPath);
  return f;
}

Finished runWithPipes(const std::string& program, const std::string& dir,
                      const std::vector<std::string>& args, double seconds) {
  // Only standard error goes through a pipe. With standard output in a file there is one stream to
  // drain, so the child cannot block on a second, full pipe.
  int errPipe[2];
  if (pipe(errPipe) != 0) throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
  const std::string outPath = dir + "/.stdout";
  const pid_t pid = fork();
  if (pid == 0) {
    close(errPipe[0]);
    setenv("TERM", "xterm", 1);
    host_process::execRedirected(program, dir, args, outPath, errPipe[1]);
  }
  close(errPipe[1]);
  Finished f;
  const bool ended = readToEnd(errPipe[0], f.err, after(seconds));
  f.status = waitForChild(pid, !ended);
  close(errPipe[0]);
  f.out = test_files::readFile(outPath);
  return f;
}

}  // namespace terminal
