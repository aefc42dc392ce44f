#include "trace.h"

#include <cerrno>
#include <chrono>

namespace mzhost {

namespace {
// The program's start, as near as a static initialiser gets to it.
const std::chrono::steady_clock::time_point kProgramStart = std::chrono::steady_clock::now();
}  // namespace

void Trace::record(const std::string& line) {
  if (file_ != nullptr && writeError_ == 0) {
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
  for (const char* p = text; *p != '\0'; p++) {
    unsigned char c = static_cast<unsigned char>(*p);
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char hex[8];
          std::snprintf(hex, sizeof hex, "\\x%02x", c);
          out += hex;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

std::string floatForTrace(float value) {
  char text[48];
  std::snprintf(text, sizeof text, "%.9g", static_cast<double>(value));
  return text;
}

}  // namespace mzhost
