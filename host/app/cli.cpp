#include "cli.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>

#include "host_api.h"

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

namespace {

bool parseInt(const std::string& text, int& value) {
  if (text.empty()) return false;
  char* end = nullptr;
  errno = 0;
  const long long v = std::strtoll(text.c_str(), &end, 10);
  if (end != text.c_str() + text.size() || errno != 0 || v < INT_MIN || v > INT_MAX) return false;
  value = static_cast<int>(v);
  return true;
}

bool parseUnsigned(const std::string& text, unsigned int& value) {
  if (text.empty() || text[0] == '-' || text[0] == '+') return false;
  char* end = nullptr;
  errno = 0;
  const unsigned long long v = std::strtoull(text.c_str(), &end, 10);
  if (end != text.c_str() + text.size() || errno != 0 || v > UINT_MAX) return false;
  value = static_cast<unsigned int>(v);
  return true;
}

bool parseReal(const std::string& text, double& value) {
  if (text.empty()) return false;
  char* end = nullptr;
  errno = 0;
  value = std::strtod(text.c_str(), &end);
  return end == text.c_str() + text.size() && errno == 0 && std::isfinite(value);
}

bool parseVersion(const std::string& text, HostVersion& version) {
  const std::size_t a = text.find('.');
  const std::size_t b = a == std::string::npos ? a : text.find('.', a + 1);
  if (b == std::string::npos) return false;
  return parseInt(text.substr(0, a), version.major) &&
         parseInt(text.substr(a + 1, b - a - 1), version.minor) &&
         parseInt(text.substr(b + 1), version.patch);
}

// The longest path a file dialog can hand the plug-in.
constexpr std::size_t kLongestPath = kHostPathBufferSize - 1;

bool pathFits(const std::string& option, const std::string& path, std::string& reason) {
  if (path.empty()) {
    reason = option + " needs a file name";
    return false;
  }
  if (path.size() > kLongestPath) {
    reason = option + ": the path has " + std::to_string(path.size()) +
             " characters, the plug-in takes at most " + std::to_string(kLongestPath);
    return false;
  }
  return true;
}

int clampInt(int value, int minimum, int maximum) {
  if (minimum > maximum) return value;
  return std::min(std::max(value, minimum), maximum);
}

float clampFloat(float value, float minimum, float maximum) {
  if (!(minimum <= maximum)) return value;
  return std::min(std::max(value, minimum), maximum);
}

bool startsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

}  // namespace

bool parseCommandLine(const std::vector<std::string>& args, CommandLine& line,
                      std::string& reason) {
  line = CommandLine();
  bool anyEventOption = false;
  std::string eventOption;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string option = args[i];
    std::optional<std::string> inlineValue;
    if (startsWith(option, "--")) {
      const std::size_t equals = option.find('=');
      if (equals != std::string::npos) {
        inlineValue = option.substr(equals + 1);
        option = option.substr(0, equals);
      }
    }
    auto value = [&](std::string& out) -> bool {
      if (inlineValue) {
        out = *inlineValue;
        return true;
      }
      if (i + 1 >= args.size()) {
        reason = option + " needs a value";
        return false;
      }
      out = args[++i];
      return true;
    };
    auto flag = [&]() -> bool {
      if (inlineValue) {
        reason = option + " takes no value";
        return false;
      }
      return true;
    };
    std::string v;
    if (option == "--help" || option == "-h") {
      if (!flag()) return false;
      line.help = true;
    } else if (option == "--info") {
      if (!flag()) return false;
      line.info = true;
    } else if (option == "--version") {
      if (!flag()) return false;
      line.version = true;
    } else if (option == "--batch") {
      if (!flag()) return false;
      line.batch = true;
    } else if (option == "--no-vmr") {
      if (!flag()) return false;
      line.noVmr = true;
    } else if (option == "--vtc") {
      if (!value(v) || !pathFits(option, v, reason)) return false;
      line.vtcPath = v;
    } else if (option == "--mask") {
      if (!value(v) || !pathFits(option, v, reason)) return false;
      line.maskPath = v;
    } else if (option == "--events") {
      if (!value(v) || !pathFits(option, v, reason)) return false;
      line.eventsPath = v;
    } else if (option == "--out") {
      if (!value(v) || !pathFits(option, v, reason)) return false;
      line.outPath = v;
    } else if (option == "--pre" || option == "--post") {
      if (!value(v)) return false;
      int n = 0;
      if (!parseInt(v, n)) {
        reason = option + " needs a whole number of volumes, not '" + v + "'";
        return false;
      }
      (option == "--pre" ? line.pre : line.post) = n;
      anyEventOption = true;
      eventOption = option;
    } else if (option == "--condition") {
      if (!value(v)) return false;
      if (v.empty()) {
        reason = "--condition needs a condition name or number";
        return false;
      }
      line.condition = v;
      anyEventOption = true;
      eventOption = option;
    } else if (option == "--tr") {
      if (!value(v)) return false;
      double tr = 0;
      if (!parseReal(v, tr) || !(tr > 0)) {
        reason = "--tr needs a positive number of seconds, not '" + v + "'";
        return false;
      }
      line.trSeconds = tr;
      anyEventOption = true;
      eventOption = option;
    } else if (option == "--pca") {
      if (!value(v)) return false;
      line.pcaGiven = true;
      double share = 0;
      if (v == "none") {
        line.pca = PcaChoice::None;
      } else if (startsWith(v, "number:") && parseInt(v.substr(7), line.pcaComponents)) {
        line.pca = PcaChoice::Number;
      } else if (startsWith(v, "share:") && parseReal(v.substr(6), share)) {
        line.pca = PcaChoice::Share;
        line.pcaShare = static_cast<float>(share);
      } else {
        reason = "--pca needs none, number:K or share:P, not '" + v + "'";
        return false;
      }
    } else if (option == "--clusters") {
      if (!value(v)) return false;
      int c = 0, last = 0;
      const std::size_t dash = v.find('-', 1);
      if (dash != std::string::npos && parseInt(v.substr(0, dash), c) &&
          parseInt(v.substr(dash + 1), last)) {
        // A sweep: a range that the dialog's rule would clamp would repeat runs, so it is
        // refused instead.
        if (c < 1 || last < c) {
          reason = "--clusters A-B needs 1 <= A <= B, not '" + v + "'";
          return false;
        }
        line.clustersLast = last;
      } else if (parseInt(v, c)) {
        line.clustersLast.reset();
      } else {
        reason = "--clusters needs a whole number, not '" + v + "', or a range A-B";
        return false;
      }
      line.clusters = c;
    } else if (option == "--report") {
      if (!value(v)) return false;
      if (v.empty()) {
        reason = "--report needs a file name";
        return false;
      }
      line.reportPath = v;
    } else if (option == "--seed") {
      if (!value(v)) return false;
      unsigned int seed = 0;
      if (!parseUnsigned(v, seed)) {
        reason = "--seed needs a whole number from 0 to " + std::to_string(UINT_MAX) + ", not '" +
                 v + "'";
        return false;
      }
      line.seed = seed;
    } else if (option == "--trace") {
      if (!value(v)) return false;
      if (v.empty()) {
        reason = "--trace needs a file name";
        return false;
      }
      line.tracePath = v;
    } else if (option == "--plugin") {
      if (!value(v)) return false;
      if (v.empty()) {
        reason = "--plugin needs a file name";
        return false;
      }
      line.pluginPath = v;
    } else if (option == "--host-version") {
      if (!value(v)) return false;
      if (!parseVersion(v, line.hostVersion)) {
        reason = "--host-version needs X.Y.Z (three whole numbers), not '" + v + "'";
        return false;
      }
    } else if (startsWith(option, "-")) {
      reason = "unknown option '" + option + "'";
      return false;
    } else {
      reason = "unexpected argument '" + option + "' (options start with --)";
      return false;
    }
  }
  if (anyEventOption && line.eventsPath.empty()) {
    reason = eventOption + " belongs to event-related averaging and needs --events FILE";
    return false;
  }
  return true;
}

std::string helpText() {
  return R"(Usage: mzhost --vtc FILE [--mask FILE]
              [--events FILE [--pre N] [--post N] [--condition NAME|N] [--tr SECONDS]]
              [--pca none|number:K|share:P] [--clusters C|A-B] [--out FILE] [--seed N]
              [--report FILE.html]
              [--batch] [--trace FILE] [--no-vmr] [--plugin PATH]
              [--host-version X.Y.Z]
       mzhost --info [--plugin PATH] [--host-version X.Y.Z]
       mzhost --version [--plugin PATH]
       mzhost --help

Runs the fuzzy clustering plug-in on a functional run without its host application: loads the
plug-in, answers its questions from these options, prints the plug-in's log on standard output
and says everything of its own on standard error. When standard input and standard error are a
terminal, the questions the options leave open are put to you there, with their default in
brackets (Enter takes it); otherwise, and always with --batch, they take their defaults. While
the plug-in works, a status line on the terminal shows the time and its latest log line.

Input:
  --vtc FILE          the run: a 4-D NIfTI-1 or NIfTI-2 image (.nii or .nii.gz). Without it
                      the plug-in's file dialog is asked on a terminal, and otherwise
                      cancelled: the run ends.
  --mask FILE         answers yes to the mask question: a 3-D NIfTI on the run's grid,
                      non-zero inside. A mask that cannot be loaded is reported and the run
                      goes on without one.
  --events FILE       answers yes to event-related averaging and gives the protocol: a BIDS
                      events.tsv (onset, duration, optional trial_type; onsets in seconds
                      become start volumes round(onset / TR) + 1), or a protocol text in
                      volumes ("NAME: V1 V2 ..." per line).
  --pre N             volumes before each onset (the dialog offers 1 to 10, default 2).
  --post N            volumes after each onset (1 to 20, default 8).
  --condition NAME|N  the condition to average, by name or number (default: number 2).
  --tr SECONDS        the repetition time for the onsets, instead of the NIfTI header's.

Clustering:
  --pca none          no PCA before clustering (the default).
  --pca number:K      PCA keeping K components (1 to the number of features).
  --pca share:P       PCA keeping the components that explain P percent (85 to 100).
  --clusters C        the number of clusters (1 to the number of voxels, default 4).
  --clusters A-B      a sweep: one run per number of clusters from A to B (1 <= A <= B),
                      in one process, every other answer the same (and the same seed).
                      Each run's maps go to FILE's stem + _C<number> (maps_C3.nii.gz, ...);
                      numbers above the number of voxels are skipped.
  --seed N            seeds the random start with N (0 to 4294967295), so the same data and
                      seed give the same maps bit for bit. Default: the calendar time.

Output:
  --out FILE          answers the save dialog: the maps as NIfTI at FILE (.nii or .nii.gz;
                      another name gets .nii.gz appended), with FILE's stem + _centres.tsv
                      (centre time courses) and + .json (the run's choices). Without it the
                      save dialog is asked on a terminal, and otherwise cancelled: the maps
                      are not written.
  --report FILE.html  writes one self-contained HTML page: the inputs and choices, per
                      cluster a slice montage of its map over the mean image, its centre
                      time course and its size, and the partition coefficient and entropy
                      (with a sweep: compared across the numbers of clusters).
  --trace FILE        writes one line per host function call to FILE.

Host:
  --no-vmr            runs with no current anatomical volume (the plug-in then stops).
  --plugin PATH       the plug-in library (default: ../lib/libClusteringPlugin.so beside
                      the mzhost executable).
  --host-version X.Y.Z  the host version reported to the plug-in (default 2.1.0).
  --batch             asks nothing: every question the options leave open takes its default.
  --info              prints the plug-in's name, description and version, starts it, and
                      exits.
  --version           prints the version of mzhost and of the plug-in it loads.
  --help              prints this text.

Answers outside the range a dialog offers are replaced by the nearest allowed value, with a
warning.

Exit status:
  0  the plug-in's run completed (with --info: the plug-in started)
  1  the plug-in's run ended early (a cancelled dialog, no voxel, no trial), or the plug-in
     refused to start
  2  a host error: a bad option, an unreadable --vtc or --events file, a plug-in that cannot
     be loaded, maps that could not be written

Examples:
  mzhost --vtc bold.nii.gz --mask brain.nii.gz --clusters 4 --seed 1 --out maps.nii.gz
  mzhost --vtc bold.nii.gz --mask brain.nii.gz --events events.tsv --condition faces \
         --pca share:90 --clusters 4 --out maps.nii.gz
)";
}

CommandLineAnswers::CommandLineAnswers(const CommandLine& line, std::optional<int> condition)
    : line_(line), condition_(condition) {
  description_.seed = line.seed;
}

void CommandLineAnswers::answerRun(int clusters, const std::string& outPath) {
  line_.clusters = clusters;
  line_.outPath = outPath;
}

std::optional<DialogAnswer> CommandLineAnswers::answer(const DialogRequest& r) {
  using namespace prompts;
  RunDescription& d = description_;
  const std::string& p = r.prompt;
  // What the command line leaves open: the person's answer (nothing without a person, or when
  // the person leaves it to the default). `batch` is what the command line's silence means
  // without a person.
  auto open = [&](std::optional<DialogAnswer> batch) -> std::optional<DialogAnswer> {
    if (!person_) return batch;
    const std::string key = std::string(dialogKindName(r.kind)) + "\n" + p;
    if (r.kind != DialogKind::SaveFile) {
      auto known = personAnswers_.find(key);
      if (known != personAnswers_.end()) return known->second;
    }
    std::optional<DialogAnswer> a = person_->answer(r);
    if (a) personAnswers_[key] = *a;
    return a;
  };
  // A file dialog: the option's file, or the person's.
  auto file = [&](const std::string& option, std::string& record) -> std::optional<DialogAnswer> {
    std::optional<DialogAnswer> a =
        option.empty() ? open(DialogAnswer::cancel()) : DialogAnswer::path(option);
    if (a && a->kind == DialogAnswer::Kind::Path) record = a->text;
    return a;
  };
  auto yesWhen = [&](bool given, bool yes) -> std::optional<DialogAnswer> {
    if (given) return yes ? DialogAnswer::yes() : DialogAnswer::no();
    return open(DialogAnswer::no());
  };
  switch (r.kind) {
    case DialogKind::OpenFile:
      if (p == kVtcFile) return file(line_.vtcPath, d.vtcPath);
      if (p == kMaskFile) return file(line_.maskPath, d.maskPath);
      if (p == kProtocolFile) return file(line_.eventsPath, d.protocolPath);
      return open(std::nullopt);
    case DialogKind::SaveFile:
      if (p == kSaveFile && !line_.outPath.empty()) return DialogAnswer::path(line_.outPath);
      return open(std::nullopt);
    case DialogKind::YesNo:
      if (p == kMaskQuestion) return yesWhen(!line_.maskPath.empty(), true);
      if (p == kAveragingQuestion) return yesWhen(!line_.eventsPath.empty(), true);
      if (p == kPcaQuestion) return yesWhen(line_.pcaGiven, line_.pca != PcaChoice::None);
      return open(std::nullopt);
    case DialogKind::Float: {
      if (p != kShare) return open(std::nullopt);
      std::optional<DialogAnswer> a;
      if (line_.pca == PcaChoice::Share)
        a = DialogAnswer::floatValue(line_.pcaShare);
      else if (!line_.pcaGiven)
        a = open(std::nullopt);
      float value = r.floatDefault;
      if (a && a->kind == DialogAnswer::Kind::Float) value = a->real;
      d.pcaShareAsked = clampFloat(value, r.floatMinimum, r.floatMaximum);
      return a;
    }
    case DialogKind::Integer: {
      // Each integer input: the option's value, the person's, or the dialog's default;
      // `record` keeps what the host will answer after its range rule.
      auto give = [&](const std::optional<int>& option,
                      int& record) -> std::optional<DialogAnswer> {
        std::optional<DialogAnswer> a =
            option ? std::optional<DialogAnswer>(DialogAnswer::integerValue(*option))
                   : open(std::nullopt);
        int value = r.intDefault;
        if (a && a->kind == DialogAnswer::Kind::Integer) value = a->integer;
        record = clampInt(value, r.intMinimum, r.intMaximum);
        return a;
      };
      if (p == kPre) return give(line_.pre, d.pre);
      if (p == kPost) return give(line_.post, d.post);
      if (p == kClusters) return give(line_.clusters, d.clusters);
      if (startsWith(p, kReductionModePrefix)) {
        std::optional<int> mode;
        if (line_.pcaGiven || !person_) mode = line_.pca == PcaChoice::Number ? 1 : 2;
        int chosen = 0;
        std::optional<DialogAnswer> a = give(mode, chosen);
        d.pcaMode = chosen == 1 ? "number" : "share";
        return a;
      }
      if (p == kComponents) {
        std::optional<int> k;
        if (line_.pca == PcaChoice::Number) k = line_.pcaComponents;
        return give(k, d.pcaComponentsAsked);
      }
      // The one integer input whose prompt is built at run time: the condition menu.
      return give(condition_, d.condition);
    }
  }
  return std::nullopt;
}

}  // namespace mzhost
