#include "interactive.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

#include "host_api.h"
#include "map_output.h"
#include "text.h"

namespace mzhost {

namespace {

// The lines of a prompt. Menus break their entries with "\n" or with "<br>" (the condition
// menu); a terminal shows each entry on a line of its own.
std::vector<std::string> promptLines(const std::string& prompt) {
  std::string text = prompt;
  // The search resumes at the newline just put in, so text already handled is not scanned again.
  for (std::size_t at = text.find("<br>"); at != std::string::npos; at = text.find("<br>", at))
    text.replace(at, 4, "\n");
  std::vector<std::string> lines;
  std::size_t start = 0;
  // `<=` lets the last piece be taken even when it is empty: for "a\n" the second round starts at
  // 2, the size, finds nothing and ends the loop with start at 3. Blank lines are dropped, so a
  // prompt of blanks alone gives no lines.
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = trimmed(text.substr(start, end - start));
    if (!line.empty()) lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

std::string numberText(float value) { return significant(value, 6); }

// Takes the whole text or nothing: "12.5" and "12abc" leave characters unread and are refused.
// errno is cleared first because strtoll sets it on overflow but never resets it. Reading as long
// long lets 3000000000 reach askInteger's range check, which then says "outside" and not "not a
// whole number".
std::optional<long long> readWholeNumber(const std::string& text) {
  if (text.empty()) return std::nullopt;
  errno = 0;
  char* end = nullptr;
  const long long v = std::strtoll(text.c_str(), &end, 10);
  if (errno != 0 || *end != '\0') return std::nullopt;
  return v;
}

std::optional<float> readNumber(const std::string& text) {
  if (text.empty()) return std::nullopt;
  errno = 0;
  char* end = nullptr;
  const float v = std::strtof(text.c_str(), &end);
  // strtof also accepts "nan" and "inf". A NaN would slip through askFloat's range check, since
  // both of its comparisons are false for NaN.
  if (errno != 0 || *end != '\0' || !std::isfinite(v)) return std::nullopt;
  return v;
}

// "~/name" is name in the home folder, as a shell would read it.
std::string expandHome(const std::string& path) {
  // Only a leading "~/" is expanded; "~" alone and "~user/x" stay as typed, as does everything
  // when HOME is unset or empty. substr(1) keeps the slash: with HOME "/h", "~/a.vtc" becomes
  // "/h/a.vtc".
  if (path.rfind("~/", 0) != 0) return path;
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return path;
  return std::string(home) + path.substr(1);
}

// stat follows symbolic links, so a link to a folder counts as one; a path that cannot be examined
// counts as no folder.
bool isDirectory(const std::string& path) {
  struct stat s;
  return stat(path.c_str(), &s) == 0 && S_ISDIR(s.st_mode);
}

// Why a path cannot be handed to the plug-in, or "" when it can.
std::string pathTooLong(const std::string& path) {
  // One byte of the buffer is kept for the terminating null; size() counts bytes, so an accented
  // letter in UTF-8 takes more than one.
  constexpr std::size_t kLongest = kHostPathBufferSize - 1;
  if (path.size() <= kLongest) return "";
  return "the path has " + std::to_string(path.size()) + " characters, the plug-in takes at most " +
         std::to_string(kLongest);
}

}  // namespace

// Both ends must be terminals: with piped input nobody can type an answer, and with redirected
// output nobody would see the question.
bool askPerson(bool batch, int inputDescriptor, int questionDescriptor) {
  return !batch && isatty(inputDescriptor) == 1 && isatty(questionDescriptor) == 1;
}

void TerminalAnswers::setAroundQuestions(std::function<void()> before,
                                         std::function<void()> after) {
  before_ = std::move(before);
  after_ = std::move(after);
}

// Prompts end without a newline, so without the flush they could stay in the buffer while
// readLine() waits.
void TerminalAnswers::say(const std::string& text) {
  std::fputs(text.c_str(), out_);
  std::fflush(out_);
}

std::optional<std::string> TerminalAnswers::readLine() {
  std::string line;
  // An int, so that EOF stays distinct from every byte that can be read.
  int c;
  while ((c = std::fgetc(in_)) != EOF && c != '\n') line += static_cast<char>(c);
  // Text typed before the end of input is still returned as a line; only an end with nothing
  // before it gives no line.
  if (c == EOF && line.empty()) {
    // Ctrl-D on an empty line. A terminal goes on giving input after it, so the next dialog
    // reads again; the answer's line ends here for whatever is said next.
    std::clearerr(in_);
    say("\n");
    return std::nullopt;
  }
  return line;
}

std::optional<DialogAnswer> TerminalAnswers::answer(const DialogRequest& r) {
  // With an empty range no typed number could pass, so the request is left unanswered before any
  // hook runs or text is shown. The negated form for floats also catches a NaN limit.
  if (r.kind == DialogKind::Integer && r.intMinimum > r.intMaximum) return std::nullopt;
  if (r.kind == DialogKind::Float && !(r.floatMinimum <= r.floatMaximum)) return std::nullopt;

  if (before_) before_();
  if (!hintGiven_) {
    say("mzhost: the plug-in asks; Enter takes the default in brackets, Ctrl-D cancels a file "
        "dialog (--batch takes every default without asking)\n");
    hintGiven_ = true;
  }
  // A one-line prompt carries its answer; a menu is shown first and then asks for a choice.
  const std::vector<std::string> lines = promptLines(r.prompt);
  std::string prompt = lines.empty() ? std::string("Your answer") : lines.back();
  // For "Mode<br>1 A<br>2 B" all three lines are printed, then the question reads "Your choice (1
  // to 2) [1]" for that range and default.
  if (lines.size() > 1) {
    for (const std::string& line : lines) say(line + "\n");
    prompt = "Your choice";
  }
  std::optional<DialogAnswer> a;
  switch (r.kind) {
    case DialogKind::YesNo:
      a = askYesNo(r, prompt);
      break;
    case DialogKind::Integer:
      a = askInteger(r, prompt);
      break;
    case DialogKind::Float:
      a = askFloat(r, prompt);
      break;
    case DialogKind::OpenFile:
      a = askOpenFile(r, prompt);
      break;
    case DialogKind::SaveFile:
      a = askSaveFile(r, prompt);
      break;
  }
  if (after_) after_();
  return a;
}

std::optional<DialogAnswer> TerminalAnswers::askYesNo(const DialogRequest&,
                                                      const std::string& prompt) {
  for (;;) {
    say(prompt + " [y/N] ");
    const std::optional<std::string> line = readLine();
    if (!line) return DialogAnswer::no();
    const std::string t = lowered(trimmed(*line));
    if (t.empty() || t == "n" || t == "no") return DialogAnswer::no();
    if (t == "y" || t == "yes") return DialogAnswer::yes();
    say("  please answer y or n\n");
  }
}

std::optional<DialogAnswer> TerminalAnswers::askInteger(const DialogRequest& r,
                                                        const std::string& prompt) {
  const std::string range = std::to_string(r.intMinimum) + " to " + std::to_string(r.intMaximum);
  for (;;) {
    say(prompt + " (" + range + ") [" + std::to_string(r.intDefault) + "] ");
    const std::optional<std::string> line = readLine();
    if (!line) return DialogAnswer::integerValue(r.intDefault);
    const std::string t = trimmed(*line);
    if (t.empty()) return DialogAnswer::integerValue(r.intDefault);
    const std::optional<long long> v = readWholeNumber(t);
    if (!v) {
      say("  '" + t + "' is not a whole number\n");
    } else if (*v < r.intMinimum || *v > r.intMaximum) {
      say("  " + t + " is outside " + range + "\n");
    } else {
      // The cast comes after the range check, which is done on the long long value; casting
      // earlier could wrap a huge number into the range.
      return DialogAnswer::integerValue(static_cast<int>(*v));
    }
  }
}

std::optional<DialogAnswer> TerminalAnswers::askFloat(const DialogRequest& r,
                                                      const std::string& prompt) {
  const std::string range = numberText(r.floatMinimum) + " to " + numberText(r.floatMaximum);
  for (;;) {
    say(prompt + " (" + range + ") [" + numberText(r.floatDefault) + "] ");
    const std::optional<std::string> line = readLine();
    if (!line) return DialogAnswer::floatValue(r.floatDefault);
    const std::string t = trimmed(*line);
    if (t.empty()) return DialogAnswer::floatValue(r.floatDefault);
    const std::optional<float> v = readNumber(t);
    if (!v) {
      say("  '" + t + "' is not a number\n");
    } else if (*v < r.floatMinimum || *v > r.floatMaximum) {
      say("  " + t + " is outside " + range + "\n");
    } else {
      return DialogAnswer::floatValue(*v);
    }
  }
}

// Gives no path on Ctrl-D, or on Enter when there is no default name; both callers turn that into
// cancel. The default goes through the same "~/" expansion as typed text.
std::optional<std::string> TerminalAnswers::askPath(const DialogRequest& r,
                                                    const std::string& prompt) {
  say(prompt + (r.defaultName.empty() ? "" : " [" + r.defaultName + "]") + " ");
  const std::optional<std::string> line = readLine();
  if (!line) return std::nullopt;
  const std::string path = trimmed(*line);
  if (path.empty() && r.defaultName.empty()) return std::nullopt;
  return expandHome(path.empty() ? r.defaultName : path);
}

std::optional<DialogAnswer> TerminalAnswers::askOpenFile(const DialogRequest& r,
                                                         const std::string& prompt) {
  for (;;) {
    const std::optional<std::string> typed = askPath(r, prompt);
    if (!typed) return DialogAnswer::cancel();
    const std::string& path = *typed;
    // Measured after the home folder is filled in, since that is the path handed over. The checks
    // run in order and the first reason found is the one shown.
    std::string why = pathTooLong(path);
    if (why.empty()) {
      // access() succeeds on a readable folder too, hence the separate folder test.
      if (access(path.c_str(), R_OK) != 0)
        why = "cannot read '" + path + "': " + std::strerror(errno);
      else if (isDirectory(path))
        why = "'" + path + "' is a folder";
    }
    // The optional check sees only paths that are readable and not folders; an empty reason from
    // it means the file is accepted.
    if (why.empty() && fileCheck_) why = fileCheck_(r, path);
    if (why.empty()) return DialogAnswer::path(path);
    say("  " + why + " (Ctrl-D cancels)\n");
  }
}

// The folder and overwrite checks look at the name the maps are written to, while the answer
// carries the path as typed after "~/" expansion. Typing "out" where "out.nii.gz" exists therefore
// brings up the replace question.
std::optional<DialogAnswer> TerminalAnswers::askSaveFile(const DialogRequest& r,
                                                         const std::string& prompt) {
  for (;;) {
    const std::optional<std::string> typed = askPath(r, prompt);
    if (!typed) return DialogAnswer::cancel();
    const std::string& path = *typed;
    // The maps go to the writer's name for the answer (".nii.gz" added where it is missing).
    const std::string written = mapOutputPaths(path).maps;
    std::string why = pathTooLong(path);
    if (why.empty() && !isDirectory(folderOf(written)))
      why = "there is no folder '" + folderOf(written) + "'";
    if (why.empty() && isDirectory(written)) why = "'" + written + "' is a folder";
    if (!why.empty()) {
      say("  " + why + " (Ctrl-D cancels)\n");
      continue;
    }
    // Nothing is found under that name, so there is nothing to confirm.
    if (access(written.c_str(), F_OK) != 0) return DialogAnswer::path(path);
    say("  '" + written + "' exists; replace it? [y/N] ");
    const std::optional<std::string> replace = readLine();
    if (!replace) return DialogAnswer::cancel();
    const std::string t = lowered(trimmed(*replace));
    // Any other reply, Enter included, keeps the existing file and goes round to ask for a path
    // again; only Ctrl-D cancels the dialog here.
    if (t == "y" || t == "yes") return DialogAnswer::path(path);
  }
}

}  // namespace mzhost
