// The one print layer of the stand-in host. Everything the host says itself goes to standard
// error through these functions, one line each, prefixed with the program name; the plug-in's
// log lines go to standard output elsewhere.
#pragma once

#include <string>

namespace print {

// "mzhost: <text>" for a failure that ends the host with status 2.
void error(const std::string& text);
// "mzhost: warning: <text>" for something the host works around.
void warning(const std::string& text);
// "mzhost: <text>" for information: where an output went, what was chosen.
void note(const std::string& text);

}  // namespace print
