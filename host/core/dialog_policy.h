// How the stand-in host answers the plug-in's dialogs without a window.
//
// Every dialog (yes/no question, integer or float input, open or save file) becomes a
// DialogRequest. The policy asks its answer sources in the order they were added; the first
// that gives an answer wins, and when none does the dialog's default stands: "no" for a
// question, the offered default for a number, "cancel" for a file dialog. Sources are
// scripted answers (for a prompt's exact text, or for any request a matcher accepts), a
// callback, or any class derived from AnswerSource (an interactive terminal is one more).
//
// The policy only finds an answer; the host functions apply the dialog's rules to it: a number
// outside the offered range becomes the nearest allowed value with a warning, and a path that
// does not fit the caller's buffer is refused with a warning (cancel). See resolveDialog().
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace mzhost {

enum class DialogKind { YesNo, Integer, Float, OpenFile, SaveFile };

// "yes/no", "integer", "float", "open file", "save file".
const char* dialogKindName(DialogKind kind);

// One dialog as the plug-in put it. `prompt` is the question, the input prompt or the file
// dialog's title. Only the fields of the request's kind are meaningful.
struct DialogRequest {
  DialogKind kind = DialogKind::YesNo;
  std::string prompt;
  int intDefault = 0, intMinimum = 0, intMaximum = 0;
  float floatDefault = 0, floatMinimum = 0, floatMaximum = 0;
  std::string defaultName, filter;  // file dialogs
};

// An answer. Typed answers serve tests; `text` answers serve a command line or a terminal and
// are read according to the dialog's kind ("yes"/"y"/"1", "no"/"n"/"0", a number, a path).
struct DialogAnswer {
  enum class Kind { Yes, No, Integer, Float, Path, Cancel, Text };
  Kind kind = Kind::Cancel;
  int integer = 0;
  float real = 0;
  std::string text;  // the path of a Path answer, the text of a Text answer

  static DialogAnswer yes();
  static DialogAnswer no();
  static DialogAnswer integerValue(int value);
  static DialogAnswer floatValue(float value);
  static DialogAnswer path(std::string path);
  static DialogAnswer cancel();
  static DialogAnswer fromText(std::string text);
};

// One place answers come from. Returns nothing to let the next source (finally the default)
// answer.
class AnswerSource {
 public:
  virtual ~AnswerSource() = default;
  virtual std::optional<DialogAnswer> answer(const DialogRequest& request) = 0;
};

using RequestMatcher = std::function<bool(const DialogRequest&)>;
// Matchers for the prompts that are built at run time (the condition menu holds the names).
RequestMatcher promptIs(DialogKind kind, std::string prompt);
RequestMatcher promptContains(DialogKind kind, std::string part);

// Answers by rule, the first matching rule with uses left winning. A rule answers every
// matching request unless it was given a number of uses.
class ScriptedAnswers : public AnswerSource {
 public:
  // For the dialog whose prompt (or title) is exactly `prompt`, of any kind.
  void add(std::string prompt, DialogAnswer answer, int uses = kUnlimited);
  void add(RequestMatcher matcher, DialogAnswer answer, int uses = kUnlimited);
  void clear();
  std::optional<DialogAnswer> answer(const DialogRequest& request) override;

  static constexpr int kUnlimited = -1;

 private:
  struct Rule {
    RequestMatcher matcher;
    DialogAnswer answer;
    int usesLeft;
  };
  std::vector<Rule> rules_;
};

// Answers through a function.
class CallbackAnswers : public AnswerSource {
 public:
  using Callback = std::function<std::optional<DialogAnswer>(const DialogRequest&)>;
  explicit CallbackAnswers(Callback callback) : callback_(std::move(callback)) {}
  std::optional<DialogAnswer> answer(const DialogRequest& request) override {
    return callback_(request);
  }

 private:
  Callback callback_;
};

class DialogPolicy {
 public:
  // The policy's own scripted answers, always asked first.
  ScriptedAnswers& scripted() { return scripted_; }
  // Asked after the scripted answers and the sources added before it.
  void addSource(std::shared_ptr<AnswerSource> source);
  // Forgets every scripted answer and every added source.
  void clear();
  // The first source's answer, or nothing when the default stands.
  std::optional<DialogAnswer> find(const DialogRequest& request) const;

 private:
  mutable ScriptedAnswers scripted_;  // finding an answer uses a rule up
  std::vector<std::shared_ptr<AnswerSource>> sources_;
};

// The dialog's outcome after its rules. For yes/no: `accepted` is yes. For a number: `integer`
// or `real` within [minimum, maximum] (when the range is not empty). For a file dialog:
// `accepted` when a path was chosen, `path` the path, shorter than `pathBufferSize`.
// `warnings` holds what the host must say on standard error (an answer out of range, of the
// wrong kind or unreadable, a path too long); `fromDefault` tells that no source answered.
struct DialogOutcome {
  bool accepted = false;
  int integer = 0;
  float real = 0;
  std::string path;
  bool fromDefault = true;
  std::vector<std::string> warnings;
};
DialogOutcome resolveDialog(const DialogPolicy& policy, const DialogRequest& request,
                            std::size_t pathBufferSize);

}  // namespace mzhost
