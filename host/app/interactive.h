// Puts the plug-in's dialogs to a person at a terminal.
//
// TerminalAnswers writes each dialog to `out` with its default and range and reads one line
// from `in`:
//   Perform PCA before clustering? [y/N]
//   Select number of Clusters (1-412) [4]
//   Select percentage of variance to retain (85-100) [90]
//   VTC file to split: [example.vtc]
// An empty line takes the default: no for a question, the offered number, the offered file
// name (a file dialog that offers none is cancelled). An answer that does not fit (neither yes
// nor no, not a number, out of range, a file that cannot be read, a folder that does not exist,
// a path longer than the plug-in takes) is refused with a one-line reason and asked again. A
// leading "~/" stands for the home folder. Saving over an existing file asks first.
//
// End of input (Ctrl-D) cancels a file dialog and takes the default of any other dialog; the
// next dialog is asked again. An input whose range is empty is not put to the person: nothing
// is answered and the host's rule for it stands. The streams stay the caller's.
#pragma once

#include <cstdio>
#include <functional>
#include <optional>
#include <string>

#include "dialog_policy.h"

namespace mzhost {

class TerminalAnswers : public AnswerSource {
 public:
  TerminalAnswers(std::FILE* in, std::FILE* out) : in_(in), out_(out) {}

  // Called around each dialog put to the person: the progress line steps aside.
  void setAroundQuestions(std::function<void()> before, std::function<void()> after);

  // A further check of a file typed for an open-file dialog, after it was found readable: ""
  // accepts it, any other text is the one-line reason it is refused and asked again.
  using FileCheck = std::function<std::string(const DialogRequest&, const std::string& path)>;
  void setFileCheck(FileCheck check) { fileCheck_ = std::move(check); }

  std::optional<DialogAnswer> answer(const DialogRequest& request) override;

 private:
  // One line from `in`, without its line end; nothing at end of input.
  std::optional<std::string> readLine();
  void say(const std::string& text);
  std::optional<DialogAnswer> askYesNo(const DialogRequest& r, const std::string& prompt);
  std::optional<DialogAnswer> askInteger(const DialogRequest& r, const std::string& prompt);
  std::optional<DialogAnswer> askFloat(const DialogRequest& r, const std::string& prompt);
  // Puts a file question and reads one answer: the typed path (the default for an empty line,
  // a leading ~/ expanded), or nothing when it is cancelled (end of input, or no default).
  std::optional<std::string> askPath(const DialogRequest& r, const std::string& prompt);
  std::optional<DialogAnswer> askOpenFile(const DialogRequest& r, const std::string& prompt);
  std::optional<DialogAnswer> askSaveFile(const DialogRequest& r, const std::string& prompt);

  std::FILE* in_;
  std::FILE* out_;
  std::function<void()> before_, after_;
  bool hintGiven_ = false;
  FileCheck fileCheck_;
};

// Whether mzhost puts open dialogs to a person: not in batch mode, and only when standard
// input and standard error (where the questions go) are both terminals.
bool askPerson(bool batch, int inputDescriptor, int questionDescriptor);

}  // namespace mzhost
