#include "terminal_host.h"

#include <fcntl.h>
#include <nifti2_io.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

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
  if (ready < 0 && errno == EINTR) return Read::Timeout;
  if (ready == 0) return Read::Timeout;
  char buffer[4096];
  const ssize_t n = read(fd, buffer, sizeof buffer);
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

int waitForChild(pid_t pid, bool kill) {
  if (kill) ::kill(pid, SIGKILL);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

[[noreturn]] void execHost(const std::string& program, const std::string& dir,
                           const std::vector<std::string>& args) {
  if (chdir(dir.c_str()) != 0) _exit(126);
  setenv("TERM", "xterm", 1);
  std::vector<char*> argv = {const_cast<char*>(program.c_str())};
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  execv(program.c_str(), argv.data());
  _exit(127);
}

winsize terminalSize() {
  winsize size{};
  size.ws_row = 24;
  size.ws_col = 80;
  return size;
}

void writeImage(const std::string& path, int nx, int ny, int nz, int volumes, int datatype,
                const void* data, double trSeconds) {
  const std::int64_t dims[8] = {volumes > 1 ? 4 : 3, nx, ny, nz, volumes, 1, 1, 1};
  nifti_image* im = nifti_make_new_nim(dims, datatype, 1);
  if (im == nullptr) throw std::runtime_error("cannot make a NIfTI image for " + path);
  std::memcpy(im->data, data, static_cast<std::size_t>(im->nvox) * im->nbyper);
  im->pixdim[1] = im->dx = 2;
  im->pixdim[2] = im->dy = 2;
  im->pixdim[3] = im->dz = 2;
  im->pixdim[4] = im->dt = trSeconds;
  im->xyz_units = NIFTI_UNITS_MM;
  im->time_units = NIFTI_UNITS_SEC;
  nifti_set_filenames(im, path.c_str(), 0, 1);
  nifti_image_write(im);
  nifti_image_free(im);
}

}  // namespace

std::string makeTempDir(const std::string& prefix) {
  std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "XXXXXX")).string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot make " + pattern);
  return pattern;
}

void removeTree(const std::string& dir) {
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void writeFloatRun(const std::string& path, int nx, int ny, int nz, int volumes,
                   const std::vector<float>& data, double trSeconds) {
  if (data.size() != static_cast<std::size_t>(nx) * ny * nz * volumes)
    throw std::runtime_error("the run's data do not fill its grid");
  writeImage(path, nx, ny, nz, volumes, NIFTI_TYPE_FLOAT32, data.data(), trSeconds);
}

void writeByteMask(const std::string& path, int nx, int ny, int nz,
                   const std::vector<unsigned char>& data) {
  if (data.size() != static_cast<std::size_t>(nx) * ny * nz)
    throw std::runtime_error("the mask's data do not fill its grid");
  writeImage(path, nx, ny, nz, 1, NIFTI_TYPE_UINT8, data.data(), 0);
}

TerminalHost::TerminalHost(const std::string& program, const std::string& dir,
                           const std::vector<std::string>& args) {
  winsize size = terminalSize();
  pid_ = forkpty(&master_, nullptr, nullptr, &size);
  if (pid_ < 0) throw std::runtime_error(std::string("forkpty: ") + std::strerror(errno));
  if (pid_ == 0) execHost(program, dir, args);
}

TerminalHost::~TerminalHost() {
  if (pid_ > 0) waitForChild(pid_, true);
  if (master_ >= 0) close(master_);
}

bool TerminalHost::waitFor(const std::string& text, double seconds) {
  const Clock::time_point deadline = after(seconds);
  for (;;) {
    const std::size_t at = received_.find(text, consumed_);
    if (at != std::string::npos) {
      consumed_ = at + text.size();
      return true;
    }
    if (readInto(master_, received_, deadline) == Read::End) {
      return false;
    }
    if (Clock::now() >= deadline) return false;
  }
}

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
    const int in = open("/dev/null", O_RDONLY);
    const int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(in, 0);
    dup2(out, 1);
    dup2(slave, 2);
    close(master);
    close(slave);
    execHost(program, dir, args);
  }
  close(slave);
  Finished f;
  const bool ended = readToEnd(master, f.terminal, after(seconds));
  f.status = waitForChild(pid, !ended);
  close(master);
  f.out = readFile(outPath);
  return f;
}

Finished runWithPipes(const std::string& program, const std::string& dir,
                      const std::vector<std::string>& args, double seconds) {
  int errPipe[2];
  if (pipe(errPipe) != 0) throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
  const std::string outPath = dir + "/.stdout";
  const pid_t pid = fork();
  if (pid == 0) {
    const int in = open("/dev/null", O_RDONLY);
    const int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(in, 0);
    dup2(out, 1);
    dup2(errPipe[1], 2);
    close(errPipe[0]);
    close(errPipe[1]);
    execHost(program, dir, args);
  }
  close(errPipe[1]);
  Finished f;
  const bool ended = readToEnd(errPipe[0], f.err, after(seconds));
  f.status = waitForChild(pid, !ended);
  close(errPipe[0]);
  f.out = readFile(outPath);
  return f;
}

}  // namespace terminal
