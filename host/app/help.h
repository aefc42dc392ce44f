// The help of mzhost: the --help text and the man page's option list, both rendered from the
// option table (option_table.h).
#pragma once

#include <string>

namespace mzhost {

// The --help text: usage, every option, the exit codes, two examples.
std::string helpText();

// The man page's option list (roff, from its first .SS to its last option), made from the same
// option table as --help; docs/mzhost.1 holds it between two comment lines and a test compares.
std::string manPageOptions();

}  // namespace mzhost
