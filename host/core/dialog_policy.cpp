/*
 * Decides what a plug-in's dialog gets as its answer when no person is there to click. A policy
 * looks for an answer in its scripted rules first and then in its added sources, and the resolver
 * for the dialog's kind turns what was found into an outcome. An answer of the wrong type or one
 * that cannot be read becomes a default, a no or a cancel, with a warning in the outcome instead
 * of a failure. Numbers are also held to the range the dialog offers. Looking up an answer can use
 * up a scripted rule, so each dialog should be resolved once.
 */
#include "dialog_policy.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "text.h"
#include "trace.h"

namespace mzhost {

// The names go into the warnings. The last return is reached only by a value outside the
// enumerators.
const char* dialogKindName(DialogKind kind) {
  switch (kind) {
    case DialogKind::YesNo:
      return "yes/no";
    case DialogKind::Integer:
      return "integer";
    case DialogKind::Float:
      return "float";
    case DialogKind::OpenFile:
      return "open file";
    case DialogKind::SaveFile:
      return "save file";
  }
  return "unknown";
}

DialogAnswer DialogAnswer::yes() {
  DialogAnswer a;
  a.kind = Kind::Yes;
  return a;
}
DialogAnswer DialogAnswer::no() {
  DialogAnswer a;
  a.kind = Kind::No;
  return a;
}
DialogAnswer DialogAnswer::integerValue(int value) {
  DialogAnswer a;
  a.kind = Kind::Integer;
  a.integer = value;
  return a;
}
DialogAnswer DialogAnswer::floatValue(float value) {
  DialogAnswer a;
  a.kind = Kind::Float;
  a.real = value;
  return a;
}
DialogAnswer DialogAnswer::path(std::string path) {
  DialogAnswer a;
  a.kind = Kind::Path;
  a.text = std::move(path);
  return a;
}
// Relies on a default-constructed answer counting as Cancel.
DialogAnswer DialogAnswer::cancel() { return DialogAnswer(); }
// The text is read only when the dialog's kind is known: "1" is yes to a yes/no dialog, the number
// 1 to a numeric one and a file name to a file dialog.
DialogAnswer DialogAnswer::fromText(std::string text) {
  DialogAnswer a;
  a.kind = Kind::Text;
  a.text = std::move(text);
  return a;
}

// The matcher owns its copy of the prompt, so it can outlive the caller's string.
RequestMatcher promptIs(DialogKind kind, std::string prompt) {
  return [kind, prompt = std::move(prompt)](const DialogRequest& r) {
    return r.kind == kind && r.prompt == prompt;
  };
}

// An empty `part` is found in every prompt, so it matches all dialogs of that kind.
RequestMatcher promptContains(DialogKind kind, std::string part) {
  return [kind, part = std::move(part)](const DialogRequest& r) {
    return r.kind == kind && r.prompt.find(part) != std::string::npos;
  };
}

// Matches the whole prompt but not the kind, so the rule also answers a dialog of another kind
// with the same prompt.
void ScriptedAnswers::add(std::string prompt, DialogAnswer answer, int uses) {
  add([prompt = std::move(prompt)](const DialogRequest& r) { return r.prompt == prompt; },
      std::move(answer), uses);
}

// `uses` is how many dialogs the rule may answer; a negative number sets no limit, and 0 makes a
// rule that is never used.
void ScriptedAnswers::add(RequestMatcher matcher, DialogAnswer answer, int uses) {
  rules_.push_back(Rule{std::move(matcher), std::move(answer), uses});
}

void ScriptedAnswers::clear() { rules_.clear(); }

// The first rule in the order of adding that matches and is not used up wins. With a one-use rule
// added before an unlimited one for the same prompt, the first dialog gets the former and later
// ones the latter.
std::optional<DialogAnswer> ScriptedAnswers::answer(const DialogRequest& request) {
  for (Rule& rule : rules_) {
    if (rule.usesLeft == 0 || !rule.matcher(request)) continue;
    // Only positive counts go down, so an unlimited rule stays negative and a spent one stays at
    // 0.
    if (rule.usesLeft > 0) rule.usesLeft--;
    return rule.answer;
  }
  return std::nullopt;
}

void DialogPolicy::addSource(std::shared_ptr<AnswerSource> source) {
  // Null sources are dropped here because find() dereferences each one without a check.
  if (source) sources_.push_back(std::move(source));
}

void DialogPolicy::clear() {
  scripted_.clear();
  sources_.clear();
}

// Scripted rules come before the sources, and the sources are asked in the order they were added.
// Although const, it can lower a scripted rule's remaining uses, so a second call for the same
// request may give another answer.
std::optional<DialogAnswer> DialogPolicy::find(const DialogRequest& request) const {
  if (std::optional<DialogAnswer> a = scripted_.answer(request)) return a;
  for (const std::shared_ptr<AnswerSource>& source : sources_)
    if (std::optional<DialogAnswer> a = source->answer(request)) return a;
  return std::nullopt;
}

namespace {

// Spaces at the ends and letter case do not matter; any other word gives nothing, which the caller
// turns into a no with a warning.
std::optional<bool> readYesNo(const std::string& text) {
  std::string t = lowered(trimmed(text));
  if (t == "yes" || t == "y" || t == "1" || t == "true") return true;
  if (t == "no" || t == "n" || t == "0" || t == "false") return false;
  return std::nullopt;
}

// The whole text must be a decimal integer that fits an int: "12" is read, while "12a", "3.5" and
// an empty text are not.
std::optional<int> readInteger(const std::string& text) {
  std::string t = trimmed(text);
  if (t.empty()) return std::nullopt;
  // strtol reports overflow only through errno and does not clear it, so an old error would
  // otherwise reject a good number.
  errno = 0;
  char* end = nullptr;
  long v = std::strtol(t.c_str(), &end, 10);
  // Where long is wider than int, strtol accepts values that the cast below could not hold.
  if (errno != 0 || *end != '\0' || v < std::numeric_limits<int>::min() ||
      v > std::numeric_limits<int>::max())
    return std::nullopt;
  return static_cast<int>(v);
}

// Infinity is accepted, and the dialog's range then decides; NaN is refused because no range check
// can catch it.
std::optional<float> readFloat(const std::string& text) {
  std::string t = trimmed(text);
  if (t.empty()) return std::nullopt;
  errno = 0;
  char* end = nullptr;
  float v = std::strtof(t.c_str(), &end);
  if (errno != 0 || *end != '\0' || std::isnan(v)) return std::nullopt;
  return v;
}

// The start of every warning about one dialog: its kind and its prompt.
std::string about(const DialogRequest& r) {
  return std::string("the ") + dialogKindName(r.kind) + " dialog " +
         quoteForTrace(r.prompt.c_str());
}

// The names carry their article because they open a warning, as in "a path does not answer the
// integer dialog".
const char* answerKindName(DialogAnswer::Kind kind) {
  switch (kind) {
    case DialogAnswer::Kind::Yes:
      return "yes";
    case DialogAnswer::Kind::No:
      return "no";
    case DialogAnswer::Kind::Integer:
      return "an integer";
    case DialogAnswer::Kind::Float:
      return "a float";
    case DialogAnswer::Kind::Path:
      return "a path";
    case DialogAnswer::Kind::Cancel:
      return "cancel";
    case DialogAnswer::Kind::Text:
      return "a text";
  }
  return "an answer";
}

// The readable answers return early; whatever breaks out of the switch ends as a no marked as a
// default. An Integer answer of 1 is not taken as yes, though the text "1" is.
void resolveYesNo(const DialogRequest& r, const DialogAnswer& a, DialogOutcome& out) {
  switch (a.kind) {
    case DialogAnswer::Kind::Yes:
      out.accepted = true;
      return;
    case DialogAnswer::Kind::No:
    case DialogAnswer::Kind::Cancel:
      out.accepted = false;
      return;
    case DialogAnswer::Kind::Text:
      if (std::optional<bool> yes = readYesNo(a.text)) {
        out.accepted = *yes;
        return;
      }
      out.warnings.push_back("cannot read " + quoteForTrace(a.text.c_str()) + " as yes or no for " +
                             about(r) + "; answering no");
      break;
    default:
      out.warnings.push_back(std::string(answerKindName(a.kind)) + " does not answer " + about(r) +
                             "; answering no");
  }
  out.accepted = false;
  out.fromDefault = true;
}

// Picks a value first and checks the range afterwards, so the dialog's own default is held to the
// range as well. A default of 0 in a dialog from 1 to 10 is answered with 1 and a warning.
void resolveInteger(const DialogRequest& r, const std::optional<DialogAnswer>& a,
                    DialogOutcome& out) {
  int value = r.intDefault;
  if (a) {
    switch (a->kind) {
      case DialogAnswer::Kind::Integer:
        value = a->integer;
        break;
      case DialogAnswer::Kind::Cancel:
        // Cancelling a numeric dialog keeps its default, without a warning.
        out.fromDefault = true;
        break;
      case DialogAnswer::Kind::Text:
        if (std::optional<int> v = readInteger(a->text)) {
          value = *v;
        } else {
          out.warnings.push_back("cannot read " + quoteForTrace(a->text.c_str()) +
                                 " as an integer for " + about(r) + "; taking the default " +
                                 std::to_string(r.intDefault));
          out.fromDefault = true;
        }
        break;
      default:
        out.warnings.push_back(std::string(answerKindName(a->kind)) + " does not answer " +
                               about(r) + "; taking the default " + std::to_string(r.intDefault));
        out.fromDefault = true;
    }
  }
  // With the bounds reversed there is no nearest value, so the number goes out unclamped.
  if (r.intMinimum > r.intMaximum) {
    out.warnings.push_back(about(r) + " offers no value (" + std::to_string(r.intMinimum) + " to " +
                           std::to_string(r.intMaximum) + "); answering " + std::to_string(value));
  } else if (value < r.intMinimum || value > r.intMaximum) {
    // For a range of 2 to 10, an answer of 1 becomes 2 and an answer of 40 becomes 10.
    int nearest = value < r.intMinimum ? r.intMinimum : r.intMaximum;
    out.warnings.push_back(std::to_string(value) + " is outside " + std::to_string(r.intMinimum) +
                           " to " + std::to_string(r.intMaximum) + " for " + about(r) +
                           "; answering " + std::to_string(nearest));
    value = nearest;
  }
  out.integer = value;
}

// Follows the same steps as resolveInteger, but also takes an Integer answer, converted to float.
void resolveFloat(const DialogRequest& r, const std::optional<DialogAnswer>& a,
                  DialogOutcome& out) {
  float value = r.floatDefault;
  std::string fallback = "; taking the default " + floatForTrace(r.floatDefault);
  if (a) {
    switch (a->kind) {
      case DialogAnswer::Kind::Float:
        value = a->real;
        break;
      case DialogAnswer::Kind::Integer:
        value = static_cast<float>(a->integer);
        break;
      case DialogAnswer::Kind::Cancel:
        out.fromDefault = true;
        break;
      case DialogAnswer::Kind::Text:
        if (std::optional<float> v = readFloat(a->text)) {
          value = *v;
        } else {
          out.warnings.push_back("cannot read " + quoteForTrace(a->text.c_str()) +
                                 " as a number for " + about(r) + fallback);
          out.fromDefault = true;
        }
        break;
      default:
        out.warnings.push_back(std::string(answerKindName(a->kind)) + " does not answer " +
                               about(r) + fallback);
        out.fromDefault = true;
    }
  }
  // Must come before the range check: NaN compares false with both bounds and would pass as if it
  // were inside.
  if (std::isnan(value)) {
    out.warnings.push_back("a value that is not a number does not answer " + about(r) + fallback);
    value = r.floatDefault;
  }
  // A range with a NaN bound or an empty one offers nothing to clamp to.
  if (!(r.floatMinimum <= r.floatMaximum)) {
    out.warnings.push_back(about(r) + " offers no value (" + floatForTrace(r.floatMinimum) +
                           " to " + floatForTrace(r.floatMaximum) + "); answering " +
                           floatForTrace(value));
  } else if (value < r.floatMinimum || value > r.floatMaximum) {
    float nearest = value < r.floatMinimum ? r.floatMinimum : r.floatMaximum;
    out.warnings.push_back(floatForTrace(value) + " is outside " + floatForTrace(r.floatMinimum) +
                           " to " + floatForTrace(r.floatMaximum) + " for " + about(r) +
                           "; answering " + floatForTrace(nearest));
    value = nearest;
  }
  out.real = value;
}

// Accepts a path or a text as the file's name and does not look at the file itself. Every early
// return leaves `accepted` and `path` as they came in.
void resolveFile(const DialogRequest& r, const DialogAnswer& a, std::size_t pathBufferSize,
                 DialogOutcome& out) {
  if (a.kind == DialogAnswer::Kind::Cancel) return;
  if (a.kind != DialogAnswer::Kind::Path && a.kind != DialogAnswer::Kind::Text) {
    out.warnings.push_back(std::string(answerKindName(a.kind)) + " does not answer " + about(r) +
                           "; cancelling it");
    out.fromDefault = true;
    return;
  }
  if (a.text.empty()) return;  // no file named: the dialog is cancelled
  // The extra 1 is for the terminating zero: a buffer of 256 takes 255 characters. The path is
  // refused rather than cut, since a shortened one would name another file.
  if (a.text.size() + 1 > pathBufferSize) {
    // The test on 0 in the message keeps the unsigned subtraction from wrapping to a huge number.
    out.warnings.push_back("the path for " + about(r) + " has " + std::to_string(a.text.size()) +
                           " characters, more than the " +
                           std::to_string(pathBufferSize > 0 ? pathBufferSize - 1 : 0) +
                           " the plug-in can take; cancelling it");
    return;
  }
  out.accepted = true;
  out.path = a.text;
}

}  // namespace

// `pathBufferSize` matters only for the file dialogs. The outcome starts as a default one whenever
// no answer was found, and the resolvers also set that mark when they fall back.
DialogOutcome resolveDialog(const DialogPolicy& policy, const DialogRequest& request,
                            std::size_t pathBufferSize) {
  DialogOutcome out;
  std::optional<DialogAnswer> answer = policy.find(request);
  out.fromDefault = !answer.has_value();
  switch (request.kind) {
    case DialogKind::YesNo:
      // Without an answer, yes/no and file dialogs keep the outcome as constructed; the numeric
      // resolvers run regardless, as they have a default to check against the range.
      if (answer) resolveYesNo(request, *answer, out);
      break;
    case DialogKind::Integer:
      resolveInteger(request, answer, out);
      break;
    case DialogKind::Float:
      resolveFloat(request, answer, out);
      break;
    case DialogKind::OpenFile:
    case DialogKind::SaveFile:
      if (answer) resolveFile(request, *answer, pathBufferSize, out);
      break;
  }
  return out;
}

}  // namespace mzhost
