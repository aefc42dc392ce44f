#include "trace.h"

#include <cerrno>
#include <chrono>

#include "text.h"

namespace mzhost {

namespace {
// The program's start, as near as a static initialiser gets to it.
const std::chrono::steady_clock::time_point kProgramStart = std::chrono::steady_clock::now();
}  // namespace

void Trace::record(const std::string& line) {
  if (file_ != nullptr && writeError_ == 0) {
    // Cleared first so that a stale error number is not taken for this write's; a failure that
    // leaves it at 0 is kept as EIO.
    errno = 0;
    bool ok = true;
    if (stamp_) {
      const std::chrono::duration<double> since = std::chrono::steady_clock::now() - kProgramStart;
      ok = std::fprintf(file_, "%.6f\t", since.count()) >= 0;
    }
    ok = ok && std::fprintf(file_, "%s\n", line.c_str()) >= 0 && std::fflush(file_) == 0;
    if (!ok) writeError_ = errno != 0 ? errno : EIO;
  }
  if (keep_) lines_.push_back(line);
}

std::string quoteForTrace(const char* text) {
  if (text == nullptr) return "null";
  std::string out = "\"";
  for (const char* p = text; *p != '\0'; p++)
    appendEscapedByte(out, static_cast<unsigned char>(*p), false, "\\x%02x");
  return out + "\"";
}

std::string floatForTrace(float value) { return significant(value, 9); }

}  // namespace mzhost
