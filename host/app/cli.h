// The command line of mzhost and the answers it gives to the plug-in's dialogs.
//
// parseCommandLine reads the options (also as --option=value); on a bad option it returns false
// with a one-line reason and leaves the rest to the caller (exit status 2). The options are one
// table in cli.cpp (name, forms, help, how each is applied), from which --help and the man page's
// option list are made. Values are checked for their form here (a number where a number
// belongs), and against a range where the table gives one; otherwise whether a number lies in
// the range a dialog offers is the host's dialog rule (the nearest allowed value, a warning).
//
// CommandLineAnswers answers each dialog the plug-in puts from the options: a question is yes
// when its option was given, an input takes the option's value, a file dialog takes the named
// file, and whatever the command line leaves open goes to the person at the terminal when
// there is one (askPersonFirst) and otherwise falls to the dialog's default (no, the offered
// number, cancel). It records the run's choices as answered, for the sidecar of the saved maps.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cleaning.h"
#include "dialog_policy.h"
#include "host_state.h"
#include "map_output.h"

namespace mzhost {

enum class PcaChoice { None, Number, Share };

struct CommandLine {
  std::string vtcPath, maskPath, eventsPath;
  std::optional<int> pre, post;
  std::optional<std::string> condition;  // a name or a number
  std::optional<double> trSeconds;
  PcaChoice pca = PcaChoice::None;
  int pcaComponents = 0;
  float pcaShare = 0;
  std::optional<int> clusters;
  std::optional<int> clustersLast;  // --clusters A-B: one run per C from A (`clusters`) to B
  std::string outPath;
  std::string reportPath;  // --report: the HTML report of the run (or of the sweep)
  std::optional<unsigned int> seed;
  std::optional<double> fuzzifier;  // --fuzzifier M
  bool fuzzifierAuto = false;       // --fuzzifier auto
  std::optional<int> restarts;      // --restarts N
  std::optional<int> threads;       // --threads N
  bool probabilities = false;       // --probabilities: also <stem>_probseg.nii.gz
  std::string tracePath;
  bool replaceReadOnly = false;  // --replace-read-only: read-only outputs may be replaced
  bool traceTimes = false;       // --trace-times: each trace line starts with its time
  bool noVmr = false;
  std::string pluginPath;  // empty: the plug-in built beside mzhost
  HostVersion hostVersion;
  bool info = false;
  bool help = false;
  bool version = false;
  bool batch = false;     // --batch: no question is put to a person
  bool pcaGiven = false;  // --pca was given (its default, none, answers only in batch mode)
  // The study options (study.h): --bold names a BIDS run whose companions are looked up;
  // cleaning before the plug-in sees the run; BIDS derivatives; the cleaned run written out.
  bool bids = false;
  CleaningChoices cleaning;
  std::string derivativesDir;
  std::string cleanedRunPath;
  std::string eventOption;  // the last option of event-related averaging given, if any
};

bool parseCommandLine(const std::vector<std::string>& args, CommandLine& line, std::string& reason);

// The --help text: usage, every option, the exit codes, two examples.
std::string helpText();

// The man page's option list (roff, from its first .SS to its last option), made from the same
// option table as --help; docs/mzhost.1 holds it between two comment lines and a test compares.
std::string manPageOptions();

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
  // What the host did to the run before the plug-in saw it, for the sidecar and the report.
  void setPreparation(std::string json, std::vector<std::pair<std::string, std::string>> lines) {
    description_.preparationJson = std::move(json);
    description_.preparationLines = std::move(lines);
  }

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
