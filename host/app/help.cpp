#include "help.h"

#include <sstream>
#include <string>

#include "option_table.h"

namespace mzhost {

namespace {

// "--pca number:K"
std::string formUsage(const OptionRow& row, const OptionForm& form) {
  std::string usage = row.name;
  if (*form.literal != '\0' || *form.placeholder != '\0')
    usage += std::string(" ") + form.literal + form.placeholder;
  return usage;
}

// The words of `text` filled into lines of at most `width` characters after `indent` spaces;
// the first line continues `first` (already `column` characters long).
std::string filled(const std::string& first, const std::string& text, std::size_t indent,
                   std::size_t width) {
  std::string out = first, lineSoFar = first;
  std::istringstream words(text);
  bool lineEmpty = true;
  for (std::string w; words >> w;) {
    if (!lineEmpty && lineSoFar.size() + 1 + w.size() > width) {
      out += "\n";
      lineSoFar = std::string(indent, ' ');
      out += lineSoFar;
      lineEmpty = true;
    }
    const std::string piece = (lineEmpty ? "" : " ") + w;
    out += piece;
    lineSoFar += piece;
    lineEmpty = false;
  }
  return out + "\n";
}

std::string helpOptions() {
  constexpr std::size_t kHelpColumn = 22, kWidth = 96;
  std::string out;
  std::optional<Group> group;
  for (const OptionRow& row : optionTable()) {
    if (group != row.group) {
      out += std::string(group ? "\n" : "") + groupTitle(row.group) + ":\n";
      group = row.group;
    }
    for (const OptionForm& form : row.forms) {
      std::string first = "  " + formUsage(row, form);
      first += first.size() + 2 <= kHelpColumn ? std::string(kHelpColumn - first.size(), ' ')
                                               : std::string(2, ' ');
      out += filled(first, form.help, kHelpColumn, kWidth);
    }
  }
  return out;
}

// Text for a roff line: backslashes escaped, a hyphen that starts a word (an option name)
// written as a minus, and a line that would begin with a control character guarded.
std::string roffText(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const char before = i == 0 ? ' ' : text[i - 1];
    if (c == '\\')
      out += "\\e";
    else if (c == '-' && (before == ' ' || before == '(' || before == '-' || before == '|' ||
                          (i + 1 < text.size() && text[i + 1] == '-')))
      out += "\\-";
    else
      out += c;
  }
  if (!out.empty() && (out[0] == '.' || out[0] == '\'')) out = "\\&" + out;
  return out;
}

// One sentence a line, as roff source prefers.
std::string roffParagraph(const std::string& text) {
  std::string out;
  std::size_t from = 0;
  while (from < text.size()) {
    std::size_t end = text.find(". ", from);
    end = end == std::string::npos ? text.size() : end + 1;
    out += roffText(text.substr(from, end - from)) + "\n";
    from = end;
    while (from < text.size() && text[from] == ' ') ++from;
  }
  return out;
}

std::string roffTag(const OptionRow& row, const OptionForm& form) {
  const std::string name = roffText(row.name);
  if (row.alias != nullptr) return ".BR " + name + " \", \" " + roffText(row.alias) + "\n";
  const std::string literal = roffText(form.literal), placeholder = roffText(form.placeholder);
  if (literal.empty() && placeholder.empty()) return ".B " + name + "\n";
  if (placeholder.empty()) return ".B \"" + name + " " + literal + "\"\n";
  if (literal.empty()) return ".BI " + name + " \" " + placeholder + "\"\n";
  return ".BI \"" + name + " " + literal + "\" " + placeholder + "\n";
}

}  // namespace

std::string helpText() {
  return R"(Usage: mzhost --vtc FILE [--mask FILE]
              [--events FILE [--pre N] [--post N] [--condition NAME|N] [--tr SECONDS]]
              [--pca none|number:K|share:P] [--clusters C|A-B] [--out FILE] [--seed N]
              [--report FILE.html] [--replace-read-only]
              [--batch] [--trace FILE] [--trace-times] [--no-vmr] [--plugin PATH]
              [--host-version X.Y.Z]
       mzhost --bold sub-XX_..._bold.nii.gz [--skip-volumes N] [--detrend] [--high-pass [S]]
              [--confounds FILE.tsv|auto --confound NAME,...] [--mask FILE|auto|epi]
              [--derivatives DIR] [--events-from RAW_DIR] [run options]
       mzhost bids BIDS_DIR OUT_DIR participant|group [--participant-label L ...]
              [--task NAME] [--derivatives-in DIR ...] [--space LABEL]
              [--list-runs] [run options]
       mzhost --info [--plugin PATH] [--host-version X.Y.Z]
       mzhost --version [--plugin PATH]
       mzhost --help

Runs the fuzzy clustering plug-in on a functional run without its host application: loads the
plug-in, answers its questions from these options, prints the plug-in's log on standard output
and says everything of its own on standard error. When standard input and standard error are a
terminal, the questions the options leave open are put to you there, with their default in
brackets (Enter takes it); otherwise, and always with --batch, they take their defaults. While
the plug-in works, a status line on the terminal shows the time and its latest log line.

)" + helpOptions() +
         R"(
Options also take the form --option=value. A number outside the range the plug-in's question
offers ends the run with status 2 and one line that names the range; nothing is written.

Exit status:
  0  the plug-in's run completed (with --info: the plug-in started)
  1  the plug-in's run ended early (a cancelled dialog, no voxel, no trial), or the plug-in
     refused to start
  2  a host error: a bad option, an unreadable --vtc or --events file, a plug-in that cannot
     be loaded, an output refused before the run (an input, a folder, a device, read-only,
     named twice), maps, report or trace that could not be written
  130, 143  interrupted by SIGINT or SIGTERM: no temporary is left, no output replaced

Examples:
  mzhost --vtc bold.nii.gz --mask brain.nii.gz --clusters 4 --seed 1 --out maps.nii.gz
  mzhost --vtc bold.nii.gz --mask brain.nii.gz --events events.tsv --condition faces \
         --pca share:90 --clusters 4 --out maps.nii.gz
)";
}

std::string manPageOptions() {
  std::string out;
  std::optional<Group> group;
  for (const OptionRow& row : optionTable()) {
    if (group != row.group) {
      out += std::string(".SS ") + groupTitle(row.group) + "\n";
      group = row.group;
    }
    for (const OptionForm& form : row.forms)
      out += ".TP\n" + roffTag(row, form) + roffParagraph(form.help);
  }
  return out;
}

}  // namespace mzhost
