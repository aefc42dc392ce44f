// The trace of host calls: one line per call of a host function, in call order.
//
// A line is the function name, its arguments in parentheses and, for a function with a
// result, " -> " and the result:
//   mzGetIntegerInput("Select number of Clusters", 4, 1, 12) -> 3
//   mzShowBusyCursor()
//   mzGetOpenFileName("VTC file to split:", "example.vtc", "VTC files (*.VTC)") -> 1 "run.vtc"
// Texts are quoted, with \\, \", \n, \t and other control bytes as \xHH, so one call is one
// line. Host arrays appear as their element type and count (float[1000]) or null, never as
// addresses, so traces compare across runs. Lines go to a FILE* (flushed per line, not owned;
// the first failed write is kept as writeError()) and/or are kept in memory; with neither,
// tracing costs nothing. With timestamps, each line written to the file starts with the seconds
// since the program started (monotonic clock, microseconds) and a tab, so that the time of each
// stage of a run can be read off the trace.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace mzhost {

class Trace {
 public:
  // Where lines go; null stops writing to a file.
  void setFile(std::FILE* file) {
    file_ = file;
    writeError_ = 0;
  }
  // The error number of the first line the file did not take (0: none); later lines are not
  // written to the file.
  int writeError() const { return writeError_; }
  // Whether file lines start with the seconds since the program started.
  void setTimestamps(bool stamp) { stamp_ = stamp; }
  // Whether lines are kept in lines().
  void setKeep(bool keep) { keep_ = keep; }
  bool active() const { return file_ != nullptr || keep_; }

  void record(const std::string& line);
  const std::vector<std::string>& lines() const { return lines_; }
  void clearLines() { lines_.clear(); }

 private:
  std::FILE* file_ = nullptr;
  int writeError_ = 0;
  bool keep_ = false;
  bool stamp_ = false;
  std::vector<std::string> lines_;
};

// A text as it appears in a trace line: quoted and escaped; a null text is null.
std::string quoteForTrace(const char* text);
// A float as %g would print it with nine significant digits (enough to tell floats apart).
std::string floatForTrace(float value);

}  // namespace mzhost
