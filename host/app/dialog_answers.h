// The answers mzhost gives to the plug-in's dialogs from its command line.
//
// CommandLineAnswers answers each dialog the plug-in puts from the options: a question is yes
// when its option was given, an input takes the option's value, a file dialog takes the named
// file, and whatever the command line leaves open goes to the person at the terminal when
// there is one (askPersonFirst) and otherwise falls to the dialog's default (no, the offered
// number, cancel). It records the run's choices as answered, for the sidecar of the saved maps.
#pragma once

#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "cli.h"
#include "dialog_policy.h"
#include "map_output.h"

namespace mzhost {

// The plug-in's dialog texts that the command line answers.
namespace prompts {
extern const char* const kVtcFile;
extern const char* const kMaskQuestion;
extern const char* const kMaskFile;
extern const char* const kAveragingQuestion;
extern const char* const kPre;
extern const char* const kPost;
extern const char* const kProtocolFile;
extern const char* const kPcaQuestion;
extern const char* const kReductionModePrefix;  // the mode menu starts with it
extern const char* const kComponents;
extern const char* const kShare;
extern const char* const kClusters;
extern const char* const kSaveFile;
}  // namespace prompts

class CommandLineAnswers : public AnswerSource {
 public:
  // `condition` is the number the --condition option names, resolved against the protocol.
  CommandLineAnswers(const CommandLine& line, std::optional<int> condition);
  std::optional<DialogAnswer> answer(const DialogRequest& request) override;

  // Puts what the command line leaves open to `person` (the terminal) before the dialog's
  // default. The person's answers are recorded as the options' are, and given again when the
  // same dialog comes back in a later run of a sweep (the save dialog excepted), so that a
  // sweep asks once.
  void askPersonFirst(std::shared_ptr<AnswerSource> person) { person_ = std::move(person); }

  // The choices as answered so far (the condition's name is filled in by the caller, who
  // knows the protocol).
  const RunDescription& description() const { return description_; }
  // What the host did to the run before the plug-in saw it, for the sidecar (its "preparation"
  // member, left out when null) and the report (its lines).
  void setPreparation(const nlohmann::ordered_json& json,
                      std::vector<std::pair<std::string, std::string>> lines);

  // The first option whose value lay outside the range its dialog offered ("--clusters 5000
  // is outside 1 to 612, the run's used voxels"); the save dialog is cancelled from then on
  // and the caller ends the invocation with status 2.
  const std::optional<std::string>& refusal() const { return refusal_; }

  // For each run of a sweep over the number of clusters: that run's C and save name (empty:
  // the save dialog is cancelled); every other answer stays as the command line gave it.
  void answerRun(int clusters, const std::string& outPath);

 private:
  CommandLine line_;
  std::optional<int> condition_;
  RunDescription description_;
  std::shared_ptr<AnswerSource> person_;
  std::map<std::string, DialogAnswer> personAnswers_;  // by dialog kind and prompt
  std::optional<std::string> refusal_;
  void refuse(const std::string& why) {
    if (!refusal_) refusal_ = why;
  }

  // The steps of answer(): one per kind of dialog, and the answers they share.
  std::optional<DialogAnswer> openFileAnswer(const DialogRequest& r);
  std::optional<DialogAnswer> saveFileAnswer(const DialogRequest& r);
  std::optional<DialogAnswer> yesNoAnswer(const DialogRequest& r);
  std::optional<DialogAnswer> floatAnswer(const DialogRequest& r);
  std::optional<DialogAnswer> integerAnswer(const DialogRequest& r);
  std::optional<DialogAnswer> leftOpen(const DialogRequest& r, std::optional<DialogAnswer> batch);
  std::optional<DialogAnswer> fileAnswer(const DialogRequest& r, const std::string& option,
                                         std::string& record);
  std::optional<DialogAnswer> yesWhen(const DialogRequest& r, bool given, bool yes);
  std::optional<DialogAnswer> integerWithin(const DialogRequest& r,
                                            const std::optional<int>& option, int& record,
                                            const char* optionText = nullptr,
                                            const char* rangeOf = "");
};

}  // namespace mzhost
