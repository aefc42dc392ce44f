/*
 * Writes each message to standard error behind a fixed prefix; error only prints, and ending the
 * program is left to its caller.
 */
#include "print.h"

#include <cstdio>

namespace print {

void error(const std::string& text) { std::fprintf(stderr, "mzhost: %s\n", text.c_str()); }
void warning(const std::string& text) {
  std::fprintf(stderr, "mzhost: warning: %s\n", text.c_str());
}
void note(const std::string& text) { std::fprintf(stderr, "mzhost: %s\n", text.c_str()); }

}  // namespace print
