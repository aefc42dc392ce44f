// Runs the built mzhost as a child process with a pseudo-terminal where a person would sit, for
// the tests of its questions and of its status line, and writes the small NIfTI runs they use.
//
// TerminalHost starts mzhost with standard input, output and error on one new pseudo-terminal
// (TERM=xterm, 80 columns) in a given folder; the test waits for a text to appear and types
// answers, as a person would. runWithTerminalStderr gives mzhost a terminal for standard error
// only (standard input /dev/null, standard output a file); runWithPipes none at all. Every
// wait has a time limit, after which the child is killed, so a test that hangs fails instead.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace terminal {

// A NIfTI-1 image of nx * ny * nz voxels and `volumes` volumes (3-D when 1) of float32 or
// uint8 data in NIfTI order, with a TR in seconds and millimetre voxels.
void writeFloatRun(const std::string& path, int nx, int ny, int nz, int volumes,
                   const std::vector<float>& data, double trSeconds);
void writeByteMask(const std::string& path, int nx, int ny, int nz,
                   const std::vector<unsigned char>& data);

struct Finished {
  int status = -1;       // the exit status, or 128 + the signal
  std::string terminal;  // what the pseudo-terminal received
  std::string out, err;  // standard output and error when they were not the terminal
};

class TerminalHost {
 public:
  TerminalHost(const std::string& program, const std::string& dir,
               const std::vector<std::string>& args);
  ~TerminalHost();  // kills the child if it still runs
  TerminalHost(const TerminalHost&) = delete;
  TerminalHost& operator=(const TerminalHost&) = delete;

  // Reads until `text` appears in what came after the last text waited for; false when the
  // child ends or `seconds` pass first.
  bool waitFor(const std::string& text, double seconds = 60);
  // Types `line` and Enter.
  void type(const std::string& line);
  // Types Ctrl-D (end of input on an empty line).
  void endOfInput();
  // Reads to the end and waits for the child.
  Finished finish(double seconds = 120);

  const std::string& received() const { return received_; }
  // The terminal's side where keys are typed, for keys without Enter.
  int descriptor() const { return master_; }

 private:
  bool readSome(double seconds);
  pid_t pid_ = -1;
  int master_ = -1;
  std::string received_;
  std::size_t consumed_ = 0;
};

Finished runWithTerminalStderr(const std::string& program, const std::string& dir,
                               const std::vector<std::string>& args, double seconds = 120);
Finished runWithPipes(const std::string& program, const std::string& dir,
                      const std::vector<std::string>& args, double seconds = 120);

}  // namespace terminal
