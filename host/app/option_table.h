// The option table of mzhost, shared by the parser (cli.cpp) and the help and man-page
// rendering (help.cpp).
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "cli.h"

namespace mzhost {

// ---- The option table ------------------------------------------------------------------------
//
// One row per option: its group, its name (and short alias), the forms it is written in with one
// help paragraph each, and how its value is applied to the command line. --help and the man
// page's option list are both made from these rows (a test holds docs/mzhost.1 to
// manPageOptions()), so adding an option is adding a row here and pasting the new man text.

enum class Group { Input, Study, Clustering, Output, Host };

struct OptionForm {
  const char* literal;      // written as is after the name ("none", "number:"); may be ""
  const char* placeholder;  // what the user fills in ("FILE", "K"); may be ""
  const char* help;         // one paragraph; its sentences end with ". "
};

// Applies a value (empty for a flag) to the command line; false with a one-line reason.
// `option` is the row's name, for the reason.
using Apply = std::function<bool(const std::string& option, const std::string& value,
                                 CommandLine& line, std::string& reason)>;

struct OptionRow {
  Group group;
  const char* name;   // "--vtc"
  const char* alias;  // "-h", or null
  bool takesValue;
  bool eventRelated;  // belongs to event-related averaging: refused without --events
  std::vector<OptionForm> forms;
  Apply apply;
  // The value may be left out (--high-pass alone): it is taken from the next argument only when
  // that is a number, and applied as "" otherwise.
  bool valueOptional = false;
  // The value may be left out: it is taken from the next argument unless that is an option.
  bool pathOptional = false;
};

// All the rows, group after group, in the order --help and the man page list them.
const std::vector<OptionRow>& optionTable();
// The heading of a group in --help and the man page.
const char* groupTitle(Group g);
// The row of an option name or alias; null when there is none.
const OptionRow* findOption(const std::string& option);

// True when `text` begins with `prefix`.
inline bool startsWith(const std::string& text, const char* prefix) {
  return text.rfind(prefix, 0) == 0;
}

}  // namespace mzhost
