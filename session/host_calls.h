// The few ways the session speaks to the user, over the bound host functions.
//
// Formatted log lines are built with snprintf in a 256-byte buffer, so a line is cut, never
// overrun. Numeric answers are held to the range the dialog offered: a host that hands back a
// value outside it (or a float that is not a number) cannot make a stage index past its arrays.
#pragma once

#include <cstdarg>
#include <cstdio>

#include "host_bindings.h"

constexpr int kLogLineSize = 256;

inline void logLine(const char* text) { hostfn::mzLogText(text); }

__attribute__((format(printf, 1, 2))) inline void logFormatted(const char* format, ...) {
  char line[kLogLineSize];
  va_list arguments;
  va_start(arguments, format);
  std::vsnprintf(line, sizeof line, format, arguments);
  va_end(arguments);
  hostfn::mzLogText(line);
}

inline int askInteger(const char* prompt, int defaultValue, int minimum, int maximum) {
  int answer = hostfn::mzGetIntegerInput(prompt, defaultValue, minimum, maximum);
  if (minimum <= maximum) {
    if (answer < minimum) answer = minimum;
    if (answer > maximum) answer = maximum;
  }
  return answer;
}

// An answer that is not a number lies in no range: it is taken as the minimum.
inline float askFloat(const char* prompt, float defaultValue, float minimum, float maximum) {
  float answer = hostfn::mzGetFloatInput(prompt, defaultValue, minimum, maximum);
  if (!(answer >= minimum)) answer = minimum;
  if (answer > maximum) answer = maximum;
  return answer;
}

inline bool askYesNo(const char* question) { return hostfn::mzYesNoMessageBox(question) != 0; }

inline void showBusyCursor() { hostfn::mzShowBusyCursor(); }
inline void stopBusyCursor() { hostfn::mzStopBusyCursor(); }
