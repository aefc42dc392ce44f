#include "dialog_answers.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>

#include "host_api.h"
#include "option_table.h"
#include "print.h"
#include "text.h"

namespace mzhost {

namespace prompts {
const char* const kVtcFile = "VTC file to split:";
const char* const kMaskQuestion = "Perform Clustering on masked data?";
const char* const kMaskFile = "Mask file";
const char* const kAveragingQuestion = "Perform Event-related Averaging of time series?";
const char* const kPre = "Select time to start average in TRs to onset of condition (pre)";
const char* const kPost = "Select time to stop average in TRs from onset of condition (post)";
const char* const kProtocolFile = "Provide a protocol file (in volume resolution):";
const char* const kPcaQuestion = "Perform PCA before clustering?";
const char* const kReductionModePrefix = "Select how to reduce dimensions:";
const char* const kComponents = "Select number of PCs to retain";
const char* const kShare = "Select percentage of variance to retain";
const char* const kClusters = "Select number of Clusters";
const char* const kSaveFile = "Enter Name For Saving Created Cluster File:";
}  // namespace prompts

void CommandLineAnswers::setPreparation(const nlohmann::ordered_json& json,
                                        std::vector<std::pair<std::string, std::string>> lines) {
  if (!json.is_null()) setSidecarMember(description_, "preparation", json);
  description_.preparationLines = std::move(lines);
}

namespace {

int clampInt(int value, int minimum, int maximum) {
  if (minimum > maximum) return value;
  return std::min(std::max(value, minimum), maximum);
}

float clampFloat(float value, float minimum, float maximum) {
  if (!(minimum <= maximum)) return value;
  return std::min(std::max(value, minimum), maximum);
}

}  // namespace

CommandLineAnswers::CommandLineAnswers(const CommandLine& line, std::optional<int> condition)
    : line_(line), condition_(condition) {
  description_.seed = line.seed;
}

void CommandLineAnswers::answerRun(int clusters, const std::string& outPath) {
  line_.clusters = clusters;
  line_.outPath = outPath;
}

std::optional<DialogAnswer> CommandLineAnswers::answer(const DialogRequest& r) {
  switch (r.kind) {
    case DialogKind::OpenFile:
      return openFileAnswer(r);
    case DialogKind::SaveFile:
      return saveFileAnswer(r);
    case DialogKind::YesNo:
      return yesNoAnswer(r);
    case DialogKind::Float:
      return floatAnswer(r);
    case DialogKind::Integer:
      return integerAnswer(r);
  }
  return std::nullopt;
}

// What the command line leaves open: the person's answer (nothing without a person, or when
// the person leaves it to the default). `batch` is what the command line's silence means
// without a person.
std::optional<DialogAnswer> CommandLineAnswers::leftOpen(const DialogRequest& r,
                                                         std::optional<DialogAnswer> batch) {
  if (!person_) return batch;
  const std::string key = std::string(dialogKindName(r.kind)) + "\n" + r.prompt;
  if (r.kind != DialogKind::SaveFile) {
    auto known = personAnswers_.find(key);
    if (known != personAnswers_.end()) return known->second;
  }
  std::optional<DialogAnswer> a = person_->answer(r);
  if (a) personAnswers_[key] = *a;
  return a;
}

// A file dialog: the option's file, or the person's.
std::optional<DialogAnswer> CommandLineAnswers::fileAnswer(const DialogRequest& r,
                                                           const std::string& option,
                                                           std::string& record) {
  std::optional<DialogAnswer> a =
      option.empty() ? leftOpen(r, DialogAnswer::cancel()) : DialogAnswer::path(option);
  if (a && a->kind == DialogAnswer::Kind::Path) record = a->text;
  return a;
}

std::optional<DialogAnswer> CommandLineAnswers::yesWhen(const DialogRequest& r, bool given,
                                                        bool yes) {
  if (given) return yes ? DialogAnswer::yes() : DialogAnswer::no();
  return leftOpen(r, DialogAnswer::no());
}

std::optional<DialogAnswer> CommandLineAnswers::openFileAnswer(const DialogRequest& r) {
  using namespace prompts;
  RunDescription& d = description_;
  const std::string& p = r.prompt;
  if (p == kVtcFile) return fileAnswer(r, line_.vtcPath, d.vtcPath);
  if (p == kMaskFile) return fileAnswer(r, line_.maskPath, d.maskPath);
  if (p == kProtocolFile) return fileAnswer(r, line_.eventsPath, d.protocolPath);
  return leftOpen(r, std::nullopt);
}

std::optional<DialogAnswer> CommandLineAnswers::saveFileAnswer(const DialogRequest& r) {
  using namespace prompts;
  const std::string& p = r.prompt;
  if (p == kSaveFile && refusal_) return DialogAnswer::cancel();  // the run is refused
  if (p == kSaveFile && !line_.outPath.empty()) return DialogAnswer::path(line_.outPath);
  return leftOpen(r, std::nullopt);
}

std::optional<DialogAnswer> CommandLineAnswers::yesNoAnswer(const DialogRequest& r) {
  using namespace prompts;
  const std::string& p = r.prompt;
  if (p == kMaskQuestion) return yesWhen(r, !line_.maskPath.empty(), true);
  if (p == kAveragingQuestion) return yesWhen(r, !line_.eventsPath.empty(), true);
  if (p == kPcaQuestion) return yesWhen(r, line_.pcaGiven, line_.pca != PcaChoice::None);
  return leftOpen(r, std::nullopt);
}

std::optional<DialogAnswer> CommandLineAnswers::floatAnswer(const DialogRequest& r) {
  if (r.prompt != prompts::kShare) return leftOpen(r, std::nullopt);
  std::optional<DialogAnswer> a;
  if (line_.pca == PcaChoice::Share)
    a = DialogAnswer::floatValue(line_.pcaShare);
  else if (!line_.pcaGiven)
    a = leftOpen(r, std::nullopt);
  float value = r.floatDefault;
  if (a && a->kind == DialogAnswer::Kind::Float) value = a->real;
  description_.pcaShareAsked = clampFloat(value, r.floatMinimum, r.floatMaximum);
  return a;
}

// Each integer input: the option's value, the person's, or the dialog's default; `record`
// keeps what the host will answer after its range rule. An option's value outside the range
// the run offers is refused (the run ends with status 2, nothing saved); the plug-in gets the
// nearest value meanwhile, without a word.
std::optional<DialogAnswer> CommandLineAnswers::integerWithin(const DialogRequest& r,
                                                              const std::optional<int>& option,
                                                              int& record, const char* optionText,
                                                              const char* rangeOf) {
  std::optional<DialogAnswer> a =
      option ? std::optional<DialogAnswer>(DialogAnswer::integerValue(*option))
             : leftOpen(r, std::nullopt);
  int value = r.intDefault;
  if (a && a->kind == DialogAnswer::Kind::Integer) value = a->integer;
  record = clampInt(value, r.intMinimum, r.intMaximum);
  // A default the run leaves no room for (condition 2 of a protocol with one): the nearest
  // value, said in the words of the option rather than of the question.
  if (!a && optionText != nullptr && record != value) {
    print::warning(std::string(optionText) + "not given: its default " + std::to_string(value) +
                   " is outside " + std::to_string(r.intMinimum) + " to " +
                   std::to_string(r.intMaximum) + rangeOf + "; taking " + std::to_string(record));
    return DialogAnswer::integerValue(record);
  }
  if (option && optionText != nullptr && record != value) {
    // A condition number is kept within int as the dialog takes it; the message says the
    // number as it was given (4294967297, not 2147483647).
    const bool conditionGiven = line_.condition && std::string(optionText) == "--condition ";
    refuse(std::string(optionText) +
           (conditionGiven ? trimmed(*line_.condition) : std::to_string(value)) + " is outside " +
           std::to_string(r.intMinimum) + " to " + std::to_string(r.intMaximum) + rangeOf);
    return DialogAnswer::integerValue(record);
  }
  return a;
}

std::optional<DialogAnswer> CommandLineAnswers::integerAnswer(const DialogRequest& r) {
  using namespace prompts;
  RunDescription& d = description_;
  const std::string& p = r.prompt;
  if (p == kPre) return integerWithin(r, line_.pre, d.pre, "--pre ", " (volumes before the onset)");
  if (p == kPost)
    return integerWithin(r, line_.post, d.post, "--post ", " (volumes after the onset)");
  if (p == kClusters)
    return integerWithin(r, line_.clusters, d.clusters, "--clusters ", ", the run's used voxels");
  if (startsWith(p, kReductionModePrefix)) {
    std::optional<int> mode;
    if (line_.pcaGiven || !person_) mode = line_.pca == PcaChoice::Number ? 1 : 2;
    int chosen = 0;
    std::optional<DialogAnswer> a = integerWithin(r, mode, chosen);
    d.pcaMode = chosen == 1 ? "number" : "share";
    return a;
  }
  if (p == kComponents) {
    std::optional<int> k;
    if (line_.pca == PcaChoice::Number) k = line_.pcaComponents;
    return integerWithin(r, k, d.pcaComponentsAsked, "--pca number:", ", the run's features");
  }
  // The one integer input whose prompt is built at run time: the condition menu.
  return integerWithin(r, condition_, d.condition, "--condition ",
                       ", the conditions of the events file");
}

}  // namespace mzhost
