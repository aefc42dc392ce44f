/*
 * Forks a child that redirects its standard streams, enters its folder and becomes the program,
 * while the parent waits and then collects the results. Without a time limit the parent blocks in
 * waitpid; with one it polls, so that it can kill the child's group at the deadline. The output
 * files are read only after the child has been reaped.
 */
#include "support/host_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "support/test_files.h"

namespace host_process {

void execInFolder(const std::string& program, const std::string& dir,
                  const std::vector<std::string>& args) {
  // Entering dir first means that a relative program path is resolved from dir, not from the
  // caller's folder.
  if (chdir(dir.c_str()) != 0) _exit(126);
  std::vector<char*> argv = {const_cast<char*>(program.c_str())};
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  execv(program.c_str(), argv.data());
  _exit(127);
}

void execRedirected(const std::string& program, const std::string& dir,
                    const std::vector<std::string>& args, const std::string& outPath, int errFd) {
  const int in = open("/dev/null", O_RDONLY);
  const int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  dup2(in, 0);
  dup2(out, 1);
  dup2(errFd, 2);
  // A descriptor numbered 0 to 2 is now a standard stream itself, so closing it would take that
  // stream from the program.
  for (int fd : {in, out, errFd})
    if (fd > 2) close(fd);
  // The output file is opened before this call changes folder, so a relative outPath refers to the
  // caller's folder.
  execInFolder(program, dir, args);
}

int exitStatusOf(int waitStatus) {
  // A child killed by SIGKILL (9) gives 137; one that ends with _exit(127) gives 127.
  return WIFEXITED(waitStatus) ? WEXITSTATUS(waitStatus) : 128 + WTERMSIG(waitStatus);
}

Outcome runProgram(const std::string& program, const std::string& dir,
                   const std::vector<std::string>& args, int seconds,
                   const std::string& outputDir) {
  const std::string outputs = outputDir.empty() ? dir : outputDir;
  const std::string out = outputs + "/.stdout", err = outputs + "/.stderr";
  const bool limited = seconds > 0;
  const pid_t pid = fork();
  if (pid == 0) {
    if (limited) setpgid(0, 0);
    execRedirected(program, dir, args, out, open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644));
  }
  Outcome o;
  int status = 0;
  if (!limited) {
    waitpid(pid, &status, 0);
  } else {
    setpgid(pid, pid);  // also here, so that the group exists whichever side runs first
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (waitpid(pid, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        // The negative pid addresses the whole group; the waitpid after it reaps the child and
        // fills status.
        kill(-pid, SIGKILL);
        waitpid(pid, &status, 0);
        o.timedOut = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    kill(-pid, SIGKILL);  // whatever the program left running in its group
  }
  o.status = exitStatusOf(status);
  o.out = test_files::readFile(out);
  o.err = test_files::readFile(err);
  return o;
}

}  // namespace host_process
