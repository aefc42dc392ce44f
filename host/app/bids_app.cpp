#include "bids_app.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>

#include "atomic_write.h"
#include "bids.h"
#include "cli.h"
#include "derivatives.h"
#include "exit_status.h"
#include "figures.h"
#include "group_report.h"
#include "nifti_io.h"
#include "print.h"
#include "surface_io.h"

namespace mzhost {

namespace fs = std::filesystem;

namespace {

struct BidsAppLine {
  std::string bidsDir, outDir, level;
  std::vector<std::string> participants;
  std::string task;
  std::vector<std::string> derivativesIn;  // --derivatives-in: where the preprocessed runs are
  std::string space;                       // --space: which of their spaces
  bool listRuns = false;
  std::vector<std::string> runOptions;
};

bool parseBidsAppLine(const std::vector<std::string>& args, BidsAppLine& line,
                      std::string& reason) {
  if (args.size() < 4) {
    reason =
        "usage: mzhost bids BIDS_DIR OUT_DIR participant|group [--participant-label L ...] "
        "[--task NAME] [--derivatives-in DIR ...] [--space LABEL] [run options]";
    return false;
  }
  line.bidsDir = args[1];
  line.outDir = args[2];
  line.level = args[3];
  if (line.level != "participant" && line.level != "group") {
    reason = "the analysis level is participant or group, not '" + line.level + "'";
    return false;
  }
  for (std::size_t i = 4; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--participant-label" || a == "--participant_label") {
      while (i + 1 < args.size() && args[i + 1].rfind("--", 0) != 0) {
        std::string label = args[++i];
        if (label.rfind("sub-", 0) == 0) label = label.substr(4);
        if (!validBidsLabel(label)) {
          reason = "--participant-label: '" + args[i] + "' is not a label (letters and digits)";
          return false;
        }
        line.participants.push_back(label);
      }
      if (line.participants.empty()) {
        reason = "--participant-label needs one label or more";
        return false;
      }
    } else if (a == "--task") {
      if (i + 1 >= args.size() || !validBidsLabel(args[i + 1])) {
        reason = "--task needs a task label of letters and digits";
        return false;
      }
      line.task = args[++i];
    } else if (a == "--derivatives-in" || a == "--space") {
      if (i + 1 >= args.size() || args[i + 1].empty()) {
        reason = a + (a == "--space" ? " needs a space label (MNI152NLin2009cAsym, T1w, ...)"
                                     : " needs the folder of a preprocessing pipeline's outputs");
        return false;
      }
      if (a == "--space" && !validBidsLabel(args[i + 1])) {
        reason = "--space: '" + args[i + 1] + "' is not a label (letters and digits)";
        return false;
      }
      if (a == "--space")
        line.space = args[++i];
      else
        line.derivativesIn.push_back(args[++i]);
    } else if (a == "--list-runs") {
      line.listRuns = true;
    } else if (a == "--vtc" || a == "--bold" || a == "--out" || a == "--derivatives" ||
               a == "--events-from") {
      reason = a + " is set for each run by mzhost bids itself";
      return false;
    } else if (a == "--info" || a == "--version" || a == "--help" || a == "-h" || a == "--trace" ||
               a == "--trace-times" || a == "--no-vmr") {
      // Each says something about one process or one plug-in, not about a run of the study.
      reason = a + " does not apply to the runs of mzhost bids; give it to mzhost alone";
      return false;
    } else if (a == "--report" || a == "--cleaned-run") {
      if (i + 1 < args.size() && args[i + 1].rfind("-", 0) != 0) {
        reason = a + " takes no file name in mzhost bids: each run's " +
                 (a == "--report" ? "report goes to *_desc-fcm_report.html"
                                  : "cleaned run goes to *_desc-cleaned_bold.nii.gz") +
                 " beside its derivatives in OUT_DIR";
        return false;
      }
      line.runOptions.push_back(a);
    } else {
      line.runOptions.push_back(a);
    }
  }
  return true;
}

bool wanted(const BidsAppLine& line, const BidsName& name) {
  const std::string* sub = name.entity("sub");
  if (sub == nullptr) return false;
  if (!line.participants.empty() && std::find(line.participants.begin(), line.participants.end(),
                                              *sub) == line.participants.end())
    return false;
  const std::string* task = name.entity("task");
  return line.task.empty() || (task != nullptr && *task == line.task);
}

// The files in the func folders of every participant, sorted, whose BIDS name ends in `ending`.
std::vector<std::pair<std::string, BidsName>> findInFuncFolders(
    const std::string& root, const BidsAppLine& line, const std::string& suffix,
    const std::vector<std::string>& exts) {
  std::vector<std::pair<std::string, BidsName>> found;
  std::error_code error;
  std::vector<fs::path> funcs;
  for (fs::directory_iterator s(root, error), end; !error && s != end; s.increment(error)) {
    const std::string sub = s->path().filename().string();
    if (sub.rfind("sub-", 0) != 0 || !s->is_directory(error)) continue;
    funcs.push_back(s->path() / "func");
    std::error_code e2;
    for (fs::directory_iterator t(s->path(), e2), end2; !e2 && t != end2; t.increment(e2))
      if (t->path().filename().string().rfind("ses-", 0) == 0) funcs.push_back(t->path() / "func");
  }
  for (const fs::path& func : funcs) {
    std::error_code e3;
    for (fs::directory_iterator f(func, e3), end; !e3 && f != end; f.increment(e3)) {
      BidsName name;
      std::string reason;
      if (!f->is_regular_file(e3) || !parseBidsName(f->path().string(), name, reason)) continue;
      if (name.suffix != suffix ||
          std::find(exts.begin(), exts.end(), name.extension) == exts.end() || !wanted(line, name))
        continue;
      found.emplace_back(f->path().string(), name);
    }
  }
  std::sort(found.begin(), found.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  return found;
}

// The child running now, and a signal that asked the parent to stop: SIGINT, SIGTERM and
// SIGHUP sent to the parent alone are passed on to the child, which removes its temporaries and
// ends; the parent waits for it and starts no other run.
volatile sig_atomic_t stopSignal = 0;
volatile pid_t runningChild = 0;

void forwardToChild(int signal) {
  stopSignal = signal;
  const pid_t child = runningChild;
  if (child > 0) ::kill(child, signal);
}

void forwardStopSignals() {
  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  action.sa_handler = forwardToChild;
  sigemptyset(&action.sa_mask);
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(signal, &action, nullptr);
}

// Ends the parent as the signal would have, once its child is gone.
[[noreturn]] void endBySignal() {
  const int signal = stopSignal;
  print::error(std::string("stopped by ") +
               (signal == SIGINT    ? "SIGINT"
                : signal == SIGTERM ? "SIGTERM"
                                    : "SIGHUP") +
               "; the run under way was stopped and no further run was started");
  std::fflush(nullptr);
  ::signal(signal, SIG_DFL);
  ::raise(signal);
  _exit(128 + signal);
}

int runChild(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  std::string self = "/proc/self/exe";
  argv.push_back(const_cast<char*>("mzhost"));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::fflush(nullptr);
  const pid_t child = fork();
  if (child < 0) return kHostError;
  if (child == 0) {
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) ::signal(signal, SIG_DFL);
    execv(self.c_str(), argv.data());
    _exit(127);
  }
  runningChild = child;
  if (stopSignal != 0) ::kill(child, stopSignal);  // a signal that came while it started
  int status = 0;
  while (waitpid(child, &status, 0) < 0)
    if (errno != EINTR) {
      runningChild = 0;
      return kHostError;
    }
  runningChild = 0;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Every participant asked for by label must have a run (or, at the group level, derivatives):
// a label that matches nothing is a typing error, not a participant to pass over.
bool everyLabelFound(const BidsAppLine& line,
                     const std::vector<std::pair<std::string, BidsName>>& found,
                     const std::string& where, const char* what) {
  for (const std::string& label : line.participants) {
    const bool any = std::any_of(found.begin(), found.end(), [&label](const auto& f) {
      const std::string* sub = f.second.entity("sub");
      return sub != nullptr && *sub == label;
    });
    if (any) continue;
    std::error_code error;
    const bool folder = fs::is_directory(fs::path(where) / ("sub-" + label), error);
    print::error("--participant-label " + label + ": " +
                 (folder ? std::string("sub-") + label + " in '" + where + "' has no " + what +
                               (line.task.empty() ? "" : " of task '" + line.task + "'")
                         : "no participant sub-" + label + " in '" + where + "'"));
    return false;
  }
  return true;
}

// The command line of the child for one run.
std::vector<std::string> childArguments(const BidsAppLine& line, const std::string& run) {
  std::vector<std::string> args = {"--bold", run, "--derivatives", line.outDir, "--batch"};
  if (!line.derivativesIn.empty()) args.insert(args.end(), {"--events-from", line.bidsDir});
  args.insert(args.end(), line.runOptions.begin(), line.runOptions.end());
  return args;
}

std::string linkTo(const std::string& file, const std::string& fromFolder) {
  std::error_code error;
  const fs::path relative =
      fs::relative(fs::absolute(file, error), fs::absolute(fromFolder, error), error);
  return error ? file : relative.generic_string();
}

// One participant's runs in a page, or the study's participants: the derivatives found on disk.
struct IndexedRun {
  std::string participant, name;                           // name: the run's derivative stem
  std::vector<std::pair<std::string, std::string>> files;  // (what, path), each one existing
};

std::vector<IndexedRun> indexedRuns(const BidsAppLine& line) {
  BidsAppLine everyone = line;
  everyone.participants.clear();
  std::vector<IndexedRun> runs;
  for (const auto& [path, name] : findInFuncFolders(line.outDir, everyone, "probseg", {".json"})) {
    const std::string* desc = name.entity("desc");
    if (desc == nullptr || *desc != "fcm") continue;
    std::ifstream in(path);
    const nlohmann::json sidecar = nlohmann::json::parse(in, nullptr, false);
    IndexedRun run;
    run.participant = *name.entity("sub");
    run.name = fs::path(path).filename().string();
    run.name = run.name.substr(0, run.name.size() - std::string("_probseg.json").size());
    const char* order[][2] = {
        {"report", "report"},           {"probseg", "memberships"}, {"dseg", "labels"},
        {"dseg_table", "label table"},  {"timeseries", "centres"},  {"mask", "computed mask"},
        {"cleaned_run", "cleaned run"}, {"voxels", "voxel table"}};
    std::error_code error;
    if (sidecar.is_object() && sidecar.contains("outputs") && sidecar["outputs"].is_object())
      for (const auto& [key, what] : order) {
        const auto it = sidecar["outputs"].find(key);
        if (it != sidecar["outputs"].end() && it->is_string() &&
            fs::is_regular_file(it->get<std::string>(), error))
          run.files.emplace_back(what, it->get<std::string>());
      }
    run.files.emplace_back("choices", path);
    runs.push_back(std::move(run));
  }
  return runs;
}

std::string indexPage(const std::string& title, const std::string& body) {
  return "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><title>" +
         escapeHtml(title) +
         "</title><style>body{font-family:sans-serif;margin:2em}td,th{padding:0.2em "
         "0.8em;text-align:left}</style></head><body><h1>" +
         escapeHtml(title) + "</h1>\n" + body + "</body></html>\n";
}

// OUT_DIR/sub-<L>.html for each participant (its runs, a link to each output) and
// OUT_DIR/index.html (the participants, and the group report when there is one), made anew from
// the derivatives on disk, so that they cover runs of earlier invocations too.
bool writeIndexPages(const BidsAppLine& line, std::string& reason) {
  const std::vector<IndexedRun> runs = indexedRuns(line);
  std::vector<std::string> participants;
  for (const IndexedRun& r : runs)
    if (std::find(participants.begin(), participants.end(), r.participant) == participants.end())
      participants.push_back(r.participant);
  OutputSet outputs;
  std::string study = "<table><tr><th>Participant</th><th>Runs</th></tr>\n";
  for (const std::string& p : participants) {
    std::string body = "<p><a href=\"index.html\">All participants</a></p>\n";
    int count = 0;
    for (const IndexedRun& r : runs) {
      if (r.participant != p) continue;
      ++count;
      body += "<h2>" + escapeHtml(r.name) + "</h2>\n<ul>\n";
      for (const auto& [what, file] : r.files)
        body += "<li><a href=\"" + escapeHtml(linkTo(file, line.outDir)) + "\">" +
                escapeHtml(what) + "</a></li>\n";
      body += "</ul>\n";
    }
    const std::string page = "sub-" + p + ".html";
    if (!outputs.writeText(line.outDir + "/" + page,
                           indexPage("sub-" + p + ": fuzzy c-means clusters", body),
                           OutputUse::File, reason))
      return false;
    study += "<tr><td><a href=\"" + escapeHtml(page) + "\">sub-" + escapeHtml(p) + "</a></td><td>" +
             std::to_string(count) + "</td></tr>\n";
  }
  study += "</table>\n";
  std::error_code error;
  if (fs::is_regular_file(line.outDir + "/group/report.html", error))
    study += "<p><a href=\"group/report.html\">The group report</a></p>\n";
  return outputs.writeText(line.outDir + "/index.html",
                           indexPage("Fuzzy c-means clusters of the study", study), OutputUse::File,
                           reason) &&
         outputs.commit(reason);
}

int participantLevel(const BidsAppLine& line, const std::string& version) {
  // Volume runs, and surface runs: CIFTI-2 grayordinates (space-fsLR_den-91k) and GIFTI
  // hemispheres (hemi-L_space-fsaverage5).
  const auto runs = findInFuncFolders(line.bidsDir, line, "bold",
                                      {".nii.gz", ".nii", ".dtseries.nii", ".func.gii"});
  if (!everyLabelFound(line, runs, line.bidsDir, "run")) return kHostError;
  if (runs.empty()) {
    print::error("no run (sub-*/func/*_bold.nii[.gz], .dtseries.nii or .func.gii) in '" +
                 line.bidsDir + "'" +
                 (line.participants.empty() ? "" : " for the participants asked for") +
                 (line.task.empty() ? "" : " of task '" + line.task + "'"));
    return kHostError;
  }
  // The run each child clusters: the raw run, or its one preprocessed run in --derivatives-in
  // (every raw run must have one: a run left out without a word would be a hidden loss).
  std::vector<std::pair<std::string, BidsName>> clustered;
  for (const auto& [path, name] : runs) {
    if (line.derivativesIn.empty()) {
      clustered.emplace_back(path, name);
      continue;
    }
    std::string preprocessed, reason;
    BidsName parsed;
    if (!findPreprocessedRun(name, line.derivativesIn, line.space, preprocessed, reason) ||
        !parseBidsName(preprocessed, parsed, reason)) {
      print::error(reason);
      return kHostError;
    }
    clustered.emplace_back(preprocessed, parsed);
  }
  // Two runs that would write one set of derivatives are refused before any work.
  std::map<std::string, std::string> runOfProbseg;
  for (const auto& [path, name] : clustered) {
    std::string why;
    if (!checkDerivativeNamesApart(line.outDir, name, "fcm", why)) {
      print::error(why);
      return kHostError;
    }
    const std::string probseg =
        runDerivativePaths(derivativeNames(line.outDir, name, "fcm")).probseg;
    const auto [known, added] = runOfProbseg.emplace(probseg, path);
    if (!added) {
      print::error("'" + known->second + "' and '" + path + "' would have the same derivatives ('" +
                   probseg + "'); give them names that tell them apart");
      return kHostError;
    }
  }
  if (line.listRuns) {
    for (const auto& [path, name] : clustered)
      std::printf(
          "%s\t%s\n", path.c_str(),
          runDerivativePaths(derivativeNames(line.outDir, name, "fcm"), surfaceFormatOfName(path))
              .probseg.c_str());
    return 0;
  }
  // The run options are checked once here, as each run would read them, before any run.
  CommandLine check;
  std::string reason;
  if (!parseCommandLine(childArguments(line, clustered.front().first), check, reason)) {
    print::error(reason + " (see mzhost --help)");
    return kHostError;
  }
  // Written only once every run is known, so that a refused study leaves nothing behind.
  if (!writeDatasetDescription(line.outDir, version, reason)) {
    print::error(reason);
    return kHostError;
  }
  forwardStopSignals();
  int worst = 0;
  for (const auto& [path, name] : clustered) {
    if (stopSignal != 0) break;
    const int status = runChild(childArguments(line, path));
    if (stopSignal != 0) break;
    print::note(
        "run '" + path + "': " +
        (status == 0 ? std::string("done") : "ended with status " + std::to_string(status)));
    worst = std::max(worst, status);
  }
  if (stopSignal != 0) endBySignal();
  if (!writeIndexPages(line, reason)) {
    print::error(reason);
    return kHostError;
  }
  print::note("wrote the index of the study's runs to '" + line.outDir + "/index.html'");
  return worst;
}

// The stem of the group's derivatives: the entities every run shares but the participant's
// and session's, then desc-fcm ("task-faces_space-MNI152NLin2009cAsym_desc-fcm").
std::string groupStem(const std::vector<BidsName>& names) {
  std::vector<std::pair<std::string, std::string>> shared;
  if (!names.empty())
    for (const auto& [key, label] : names[0].entities) {
      if (key == "sub" || key == "ses" || key == "desc") continue;
      bool everywhere = true;
      for (const BidsName& n : names) {
        const std::string* have = n.entity(key);
        everywhere = everywhere && have != nullptr && *have == label;
      }
      if (everywhere) shared.emplace_back(key, label);
    }
  shared.emplace_back("desc", "fcm");
  std::string stem = bidsFileName(shared, "", "");
  stem.pop_back();
  return stem;
}

// STEM_probseg.nii.gz (one float32 volume per reference cluster) and its sidecar STEM_probseg.json.
bool writeGroupMaps(const std::string& stem, const std::vector<ParticipantRun>& runs,
                    const GroupMatching& matching, const GroupMaps& maps, OutputSet& outputs,
                    std::string& reason) {
  if (const SurfaceSpace* surface = surfaceOf(maps.space)) {
    // Maps on a surface: the reference run's format, one map per reference cluster.
    std::vector<const float*> values;
    std::vector<std::string> names;
    for (std::size_t i = 0; i < maps.mean.size(); ++i) {
      values.push_back(maps.mean[i].data());
      names.push_back("reference cluster " + std::to_string(i + 1));
    }
    const std::string image = stem + "_probseg" + surfaceMapsEnding(surface->format);
    std::string bytes, why;
    if (!surfaceScalarsFile(maps.space, values, names, bytes, why)) {
      reason = cannotWrite(image, why);
      return false;
    }
    return outputs.writeText(image, bytes, OutputUse::File, reason) &&
           outputs.writeText(stem + "_probseg.json", groupMapsSidecar(runs, matching, maps),
                             OutputUse::File, reason);
  }
  const std::string image = stem + "_probseg.nii.gz";
  ImageVolumes volumes;
  volumes.description = "group mean fuzzy c-means membership per matched cluster";
  volumes.calMin = 0;
  volumes.calMax = 1;
  for (const std::vector<float>& v : maps.mean) volumes.volumes.push_back(v.data());
  std::string writePath, why;
  if (!outputs.begin(image, OutputUse::File, writePath, reason)) return false;
  if (!writeVolumesNifti(writePath, true, maps.space, volumes, why)) {
    reason = cannotWrite(image, why);
    return false;
  }
  return outputs.writeText(stem + "_probseg.json", groupMapsSidecar(runs, matching, maps),
                           OutputUse::File, reason);
}

int groupLevel(const BidsAppLine& line) {
  const auto sidecars = findInFuncFolders(line.outDir, line, "probseg", {".json"});
  if (!everyLabelFound(line, sidecars, line.outDir, "derivatives")) return kHostError;
  std::vector<ParticipantRun> runs;
  std::vector<BidsName> names;
  for (const auto& [path, name] : sidecars) {
    const std::string* desc = name.entity("desc");
    if (desc == nullptr || !isDerivativeDesc(*desc, "fcm")) continue;
    names.push_back(name);
    ParticipantRun run;
    std::string reason;
    if (!readParticipantRun(path, *name.entity("sub"), run, reason)) {
      print::error(reason);
      return kHostError;
    }
    for (const std::string& w : run.warnings) print::warning("sub-" + run.participant + ": " + w);
    runs.push_back(std::move(run));
  }
  if (runs.empty()) {
    print::error("no participant's derivatives (sub-*/func/*_desc-fcm_probseg.json) in '" +
                 line.outDir + "'; run the participant level first");
    return kHostError;
  }
  const GroupMatching matching = matchClusters(runs);
  for (const std::string& l : matching.leftOut) print::warning(l);
  const std::string folder = line.outDir + "/group";
  std::error_code error;
  fs::create_directories(folder, error);
  const std::string report = folder + "/report.html";
  // Where the runs share a space, the group's mean membership maps, a derivative of their own.
  const GroupMaps maps = groupMeanMaps(runs, matching);
  if (!maps.made) print::note("no mean membership map for the group: " + maps.reason);
  const std::string mapsStem = folder + "/" + groupStem(names);
  // Every file is put in place together, or none is.
  OutputSet outputs;
  std::string reason;
  if (maps.made && !writeGroupMaps(mapsStem, runs, matching, maps, outputs, reason)) {
    print::error(reason);
    return kHostError;
  }
  if (error ||
      !outputs.writeText(folder + "/matching.tsv", groupMatchingTsv(runs, matching),
                         OutputUse::File, reason) ||
      !outputs.writeText(folder + "/group.json", groupJson(runs, matching), OutputUse::File,
                         reason) ||
      !outputs.writeText(report, groupReportHtml(runs, matching, &maps), OutputUse::File, reason) ||
      !outputs.commit(reason)) {
    print::error("cannot write the group report in '" + folder + "'");
    return kHostError;
  }
  print::note(
      "wrote the group report of " + std::to_string(runs.size()) + " runs to '" + report + "'" +
      (maps.made ? " and the mean maps '" + mapsStem + "_probseg" +
                       (maps.space.surface ? surfaceMapsEnding(surfaceOf(maps.space)->format)
                                           : ".nii.gz") +
                       "'"
                 : ""));
  if (!writeIndexPages(line, reason)) {
    print::error(reason);
    return kHostError;
  }
  return 0;
}

}  // namespace

int runBidsApp(const std::vector<std::string>& args, const std::string& version) {
  BidsAppLine line;
  std::string reason;
  if (!parseBidsAppLine(args, line, reason)) {
    print::error(reason);
    return kHostError;
  }
  std::error_code error;
  if (!fs::is_directory(line.bidsDir, error)) {
    print::error("cannot read '" + line.bidsDir + "': not a folder");
    return kHostError;
  }
  // The derivatives never go into the data set itself, nor into one of its subjects (BIDS
  // keeps them apart, under derivatives/ or elsewhere).
  if (!checkDerivativesFolder(line.outDir, line.bidsDir, "the output folder '" + line.outDir + "'",
                              reason)) {
    print::error(reason);
    return kHostError;
  }
  for (const std::string& dir : line.derivativesIn) {
    if (!fs::is_directory(dir, error)) {
      print::error("--derivatives-in: cannot read '" + dir + "': not a folder");
      return kHostError;
    }
    if (fs::exists(line.outDir, error) && fs::equivalent(dir, line.outDir, error)) {
      print::error("the output folder '" + line.outDir + "' is the --derivatives-in folder; " +
                   "give another (for example BIDS_DIR/derivatives/fcm)");
      return kHostError;
    }
  }
  if (line.level == "participant") return participantLevel(line, version);
  return groupLevel(line);
}

}  // namespace mzhost
