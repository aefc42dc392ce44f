// Runs a built program of the project (mzhost, the demo's generator) or any other as a child
// process, for the tests that check a whole run from the outside: its exit status, its
// standard output and its standard error.
//
// runProgram starts `program` with `args` in the folder `dir`, standard input from /dev/null,
// standard output and error into the files ".stdout" and ".stderr" of `outputDir` (the folder
// `dir` itself when "" is given), waits for it and reads both files back. With a time limit of
// `seconds` (0: none) the child runs in a process group of its own: the whole group is killed
// when the limit passes, and again once the child has ended, so that no process it started
// outlives the call.
//
// execInFolder and execRedirected are the child's half for runners that fork by themselves
// (the pseudo-terminal runs of terminal_host.h): they never return, and end the child with
// status 126 when `dir` cannot be entered and 127 when `program` cannot be started.
#pragma once

#include <string>
#include <vector>

namespace host_process {

struct Outcome {
  int status = -1;        // the exit status, or 128 + the signal that ended the child
  bool timedOut = false;  // the child was killed at the time limit
  std::string out, err;
};

Outcome runProgram(const std::string& program, const std::string& dir,
                   const std::vector<std::string>& args, int seconds = 0,
                   const std::string& outputDir = "");

// Enters `dir` and replaces the process by `program` with `args`.
[[noreturn]] void execInFolder(const std::string& program, const std::string& dir,
                               const std::vector<std::string>& args);
// The same with standard input from /dev/null, standard output into the file `outPath` and
// standard error onto the open descriptor `errFd`, which is closed once it has been copied.
[[noreturn]] void execRedirected(const std::string& program, const std::string& dir,
                                 const std::vector<std::string>& args, const std::string& outPath,
                                 int errFd);

// The status waitpid reported, as Outcome::status gives it.
int exitStatusOf(int waitStatus);

}  // namespace host_process
