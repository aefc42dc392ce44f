#include "run.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "bids_app.h"
#include "bids_options.h"
#include "cli.h"
#include "derivatives.h"
#include "dialog_answers.h"
#include "events.h"
#include "exit_status.h"
#include "help.h"
#include "host_state.h"
#include "input_file.h"
#include "interactive.h"
#include "label_image.h"
#include "map_output.h"
#include "nifti_io.h"
#include "output_plan.h"
#include "plugin_loader.h"
#include "print.h"
#include "progress.h"
#include "repetition_time.h"
#include "run_checks.h"
#include "run_record.h"
#include "sweep.h"
#include "text.h"
#include "validity.h"

namespace {

using namespace mzhost;

// A reader's reason names the file; inside a host warning that names it already, only the
// problem is said.
std::string problemOnly(const std::string& reason, const std::string& path) {
  const std::string prefix = "cannot read '" + path + "': ";
  return reason.compare(0, prefix.size(), prefix) == 0 ? reason.substr(prefix.size()) : reason;
}

std::string listConditions(const ProtocolDocument& protocol) {
  std::string names;
  for (const ProtocolCondition& c : protocol.conditions)
    names += (names.empty() ? "" : ", ") + c.name;
  return names;
}

// Reads a protocol in either format; the TR is needed only for onsets in seconds.
bool readProtocol(const std::string& path, const CommandLine& line, const ImageSpace* run,
                  const std::string& runPath, int nrOfVolumes, ProtocolDocument& protocol,
                  std::string& reason) {
  std::vector<std::string> notes;
  bool ok;
  if (looksLikeEventsTsv(path)) {
    std::string problem = "'" + runPath + "' gives no TR; give --tr SECONDS";
    double tr = line.trSeconds.value_or(0);
    if (run != nullptr)
      tr = runRepetitionTime(runPath, *run, line.trSeconds, notes, problem,
                             runSidecarPath(line, runPath));
    if (tr <= 0) {
      for (const std::string& note : notes) print::warning(note);
      reason = "cannot read '" + path + "': its onsets are in seconds and " + problem;
      return false;
    }
    ok = readEventsTsv(path, tr, nrOfVolumes, protocol, notes, reason);
  } else {
    ok = readProtocolText(path, nrOfVolumes, protocol, notes, reason);
  }
  for (const std::string& note : notes) print::warning(note);
  return ok;
}

// The plug-in the options name, or the one built beside mzhost; null after saying why.
std::unique_ptr<LoadedPlugin> openPluginOrSay(const CommandLine& line) {
  const std::string path = line.pluginPath.empty() ? defaultPluginPath() : line.pluginPath;
  std::string reason;
  std::unique_ptr<LoadedPlugin> plugin = LoadedPlugin::open(path, reason);
  if (!plugin) print::error("cannot load the plug-in '" + path + "': " + reason);
  return plugin;
}

void printLogLine(const std::string& text) {
  std::fputs(text.c_str(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

int showInfo(const CommandLine& line) {
  std::unique_ptr<LoadedPlugin> plugin = openPluginOrSay(line);
  if (!plugin) return kHostError;
  resetHostState();
  hostState().version = line.hostVersion;
  hostState().logSink = printLogLine;
  const PluginIdentity& id = plugin->identity();
  std::printf("name: %s\n", id.name.c_str());
  std::printf("description: %s\n", plainTextOfHtml(id.description).c_str());
  std::printf("author: %s\n", plainTextOfHtml(id.author).c_str());
  std::printf("version: %s\n", id.version.c_str());
  std::fflush(stdout);
  if (!plugin->initPlugin()) {
    print::error("the plug-in refused to start in this host");
    return kEndedEarly;
  }
  return kCompleted;
}

// mzhost's version, then the plug-in's, read from the library it would load.
int showVersion(const CommandLine& line) {
  std::printf("mzhost %s\n", MZHOST_VERSION);
  std::fflush(stdout);
  std::unique_ptr<LoadedPlugin> plugin = openPluginOrSay(line);
  if (!plugin) return kHostError;
  std::printf("plug-in %s (%s)\n", plugin->identity().version.c_str(), plugin->path().c_str());
  return kCompleted;
}

// What the host read before the plug-in starts: the run, its space, the mask, the protocol and
// the condition the options name. The plug-in's first request for each takes the read document.
struct RunInputs {
  std::optional<VtcDocument> run;
  std::shared_ptr<const ImageSpace> space;
  std::optional<MaskDocument> mask;
  std::optional<ProtocolDocument> protocol;
  std::optional<int> condition;
  // A run named at the terminal, read there to check it (and so read once).
  std::optional<VtcDocument> typedRun;
};

// What a reader worked around, one warning line each.
void warnAbout(const std::any& origin) {
  if (const ImageSpace* space = imageSpaceOf(origin))
    for (const std::string& line : space->warnings) print::warning(line);
}

// Reads the inputs the options name; false after printing the one line that says why. Without
// a run, the plug-in stops before it asks for the mask or the protocol: their files need only
// be readable regular files.
bool readInputs(const CommandLine& line, RunInputs& in) {
  std::string reason;
  if (!line.vtcPath.empty()) {
    VtcDocument vtc;
    if (!readRunNifti(line.vtcPath, vtc, reason)) {
      print::error(reason);
      return false;
    }
    warnAbout(vtc.origin);
    in.space = *std::any_cast<std::shared_ptr<const ImageSpace>>(&vtc.origin);
    in.run = std::move(vtc);
  }
  // "epi": a mask computed from the run itself (epi_mask.h).
  if (!line.maskPath.empty() && line.maskPath != "epi") {
    MaskDocument mask;
    if (in.space ? !readMaskNifti(line.maskPath, *in.space, mask, reason)
                 : !checkInputFile(line.maskPath, reason)) {
      print::error(reason);
      return false;
    }
    warnAbout(mask.origin);
    if (in.space) in.mask = std::move(mask);
  }
  if (line.eventsPath.empty()) return true;
  if (!in.space) {
    if (checkInputFile(line.eventsPath, reason)) return true;
    print::error(reason);
    return false;
  }
  ProtocolDocument protocol;
  if (!readProtocol(line.eventsPath, line, in.space.get(), line.vtcPath, in.space->nt, protocol,
                    reason)) {
    print::error(reason);
    return false;
  }
  if (line.condition) {
    in.condition = conditionNumber(protocol, *line.condition);
    if (!in.condition) {
      print::error("no condition '" + *line.condition + "' in '" + line.eventsPath +
                   "' (its conditions: " + listConditions(protocol) + ")");
      return false;
    }
  }
  in.protocol = std::move(protocol);
  return true;
}

// The trace file, closed when the run ends.
struct TraceFile {
  std::string path;  // what the user named
  std::FILE* file = nullptr;
  ~TraceFile() { close(); }
  // Closes the file; false when a line or the close failed, with the reason.
  bool close(std::string* reason = nullptr) {
    if (file == nullptr) return true;
    int error = hostState().trace.writeError();
    hostState().trace.setFile(nullptr);
    errno = 0;
    if (std::fclose(file) != 0 && error == 0) error = errno != 0 ? errno : EIO;
    file = nullptr;
    if (error != 0 && reason != nullptr) *reason = cannotWrite(path, std::strerror(error));
    return error == 0;
  }
};

// Opens --trace (nothing without it) as one of the outputs; false after saying why.
bool openTrace(const CommandLine& line, OutputSet& outputs, TraceFile& trace) {
  if (line.tracePath.empty()) return true;
  std::string writePath, reason;
  trace.path = line.tracePath;
  if (outputs.begin(line.tracePath, OutputUse::Stream, writePath, reason)) {
    trace.file = openForAppending(writePath);
    if (trace.file != nullptr) return true;
    reason = cannotWrite(line.tracePath, std::strerror(errno));
  }
  print::error(reason);
  return false;
}

// A fresh host for the options, whose log lines, busy cursor, warnings and messages go through
// the status line: the log on standard output, the host's own lines on standard error.
void setUpHost(const CommandLine& line, std::FILE* trace, ProgressLine& progress) {
  resetHostState();
  HostState& host = hostState();
  host.version = line.hostVersion;
  if (line.noVmr) host.vmr.reset();
  host.trace.setFile(trace);
  host.trace.setTimestamps(line.traceTimes);
  host.logSink = [&progress](const std::string& text) {
    progress.logLine(text, [&text] { printLogLine(text); });
  };
  host.busySink = [&progress](bool shown) {
    if (shown)
      progress.busyShown();
    else
      progress.busyStopped();
  };
  host.warningSink = [&progress](const std::string& text) {
    progress.aside([&text] { print::warning(text); });
  };
  host.messageSink = [&progress](const std::string& text) {
    progress.aside([&text] { print::note(text); });
  };
  host.saveErrorSink = [&progress](const std::string& text) {
    progress.aside([&text] { print::error(text); });
  };
}

// The plug-in's voxel table goes to a temporary beside the maps, renamed with the other
// outputs (so never written through a symlink); a plug-in without the extension writes it into
// the working folder itself.
bool redirectVoxelTable(const CommandLine& line, const LoadedPlugin& plugin, OutputSet& outputs,
                        std::string& temporary) {
  std::string reason;
  if (!outputs.begin(voxelTablePath(line), OutputUse::File, temporary, reason)) {
    print::error(reason);
    return false;
  }
  plugin.setVoxelTablePath(temporary);
  return true;
}

// The plug-in's voxel table (its count, then one line of x y z per used voxel) as a table BIDS
// tools read: a header naming the columns, then the 1-based grid coordinates, tab-separated,
// in the order of the used voxels.
bool rewriteVoxelTableAsTsv(const std::string& path, const std::string& target,
                            std::string& reason) {
  std::FILE* in = std::fopen(path.c_str(), "r");
  if (in == nullptr) {
    reason = cannotWrite(target, std::strerror(errno));
    return false;
  }
  std::string text = "x\ty\tz\n";
  long count = 0, x = 0, y = 0, z = 0;
  if (std::fscanf(in, "%ld", &count) == 1)
    while (std::fscanf(in, "%ld %ld %ld", &x, &y, &z) == 3)
      text += std::to_string(x) + "\t" + std::to_string(y) + "\t" + std::to_string(z) + "\n";
  std::fclose(in);
  std::FILE* out = std::fopen(path.c_str(), "w");
  const bool ok = out != nullptr && std::fwrite(text.data(), 1, text.size(), out) == text.size();
  if ((out != nullptr && std::fclose(out) != 0) || !ok) {
    reason = cannotWrite(target, std::strerror(errno != 0 ? errno : EIO));
    return false;
  }
  return true;
}

// Renames the outputs into place (the voxel table only when a run wrote it) and says where
// they went; false after saying why not.
bool commitOutputs(const CommandLine& line, OutputSet& outputs, TraceFile& trace,
                   const std::string& voxelTable) {
  std::string reason;
  if (!trace.close(&reason)) {
    print::error(reason);
    return false;
  }
  struct stat st;
  if (::stat(voxelTable.c_str(), &st) == 0 && st.st_size == 0) {
    outputs.drop(voxelTablePath(line));
  } else if (!line.derivativeVoxelTable.empty() &&
             !rewriteVoxelTableAsTsv(voxelTable, line.derivativeVoxelTable, reason)) {
    print::error(reason);
    return false;
  }
  if (!outputs.commit(reason)) {
    print::error(reason);
    return false;
  }
  for (const std::string& text : outputs.announcements()) print::note(text);
  return true;
}

// The answers of the command line, and of the person at the terminal when there is one.
std::shared_ptr<CommandLineAnswers> answerDialogs(const CommandLine& line, RunInputs& in,
                                                  ProgressLine& progress) {
  auto answers = std::make_shared<CommandLineAnswers>(line, in.condition);
  if (askPerson(line.batch, 0, 2)) {
    auto person = std::make_shared<TerminalAnswers>(stdin, stderr);
    // A file typed for the run that is not a run, or for the mask that does not fit the linked
    // run, is refused there and asked again.
    person->setFileCheck([&in](const DialogRequest& r, const std::string& path) {
      if (r.prompt == prompts::kMaskFile) {
        const HostState& host = hostState();
        const ImageSpace* space = host.vtc ? imageSpaceOf(host.vtc->origin) : nullptr;
        MaskDocument mask;
        std::string why;
        if (space != nullptr && !readMaskNifti(path, *space, mask, why)) return why;
        return std::string();
      }
      if (r.prompt != prompts::kVtcFile) return std::string();
      VtcDocument vtc;
      std::string why;
      if (!readRunNifti(path, vtc, why)) return why;
      vtc.path = path;
      in.typedRun = std::move(vtc);
      return std::string();
    });
    person->setAroundQuestions([&progress] { progress.pause(); },
                               [&progress] { progress.resume(); });
    answers->askPersonFirst(person);
  }
  hostState().dialogs.addSource(answers);
  return answers;
}

// The host's loaders for one invocation: the documents read before the start for the files the
// options name, the NIfTI and protocol readers for any other file the plug-in asks for.
class RunLoaders {
 public:
  RunLoaders(const CommandLine& line, RunInputs& inputs, const StudyRun& study)
      : line_(line), in_(inputs), study_(study) {}
  RunLoaders(const RunLoaders&) = delete;
  RunLoaders& operator=(const RunLoaders&) = delete;
  // No call of the host reaches a loader that has ended.
  ~RunLoaders() {
    HostState& host = hostState();
    host.loadVtc = nullptr;
    host.relinkKeepsVtc = nullptr;
    host.loadMask = nullptr;
    host.loadProtocol = nullptr;
  }

  // Makes these the host's loaders; they must outlive every session of the invocation.
  void connect(HostState& host) {
    host.loadVtc = [this](const std::string& path, VtcDocument& vtc, std::string& why) {
      return loadRun(path, vtc, why);
    };
    host.relinkKeepsVtc = [this](const std::string& path) { return keepsLinkedRun(path); };
    host.loadMask = [this](const std::string& path, MaskDocument& mask, std::string& why) {
      return loadMask(path, mask, why);
    };
    host.loadProtocol = [this](const std::string& path, ProtocolDocument& protocol,
                               std::string& why) { return loadProtocol(path, protocol, why); };
  }

 private:
  const CommandLine& line_;
  RunInputs& in_;
  const StudyRun& study_;

  bool loadRun(const std::string& path, VtcDocument& vtc, std::string& why) {
    if (in_.run && path == line_.vtcPath) {
      vtc = std::move(*in_.run);
      in_.run.reset();
      return true;
    }
    if (in_.typedRun && path == in_.typedRun->path) {
      vtc = std::move(*in_.typedRun);
      in_.typedRun.reset();
      warnAbout(vtc.origin);
      return true;
    }
    if (readRunNifti(path, vtc, why)) {
      if (path != line_.vtcPath)
        warnAbout(vtc.origin);  // that one was warned about when first read
      return true;
    }
    why = problemOnly(why, path);
    return false;
  }

  // The run the options name is read once: every later session of a sweep links it unchanged
  // (a run read for this invocation and not linked yet goes first).
  bool keepsLinkedRun(const std::string& path) const { return path == line_.vtcPath && !in_.run; }

  bool loadMask(const std::string& path, MaskDocument& mask, std::string& why) {
    if (study_.epiMask && path == line_.maskPath) {
      mask = *study_.epiMask;
      return true;
    }
    if (in_.mask && path == line_.maskPath) {  // kept for every run of a sweep
      mask = *in_.mask;
      return true;
    }
    const HostState& host = hostState();
    const ImageSpace* space = host.vtc ? imageSpaceOf(host.vtc->origin) : nullptr;
    if (space == nullptr) {
      why = "no NIfTI run is linked to check its grid against";
      return false;
    }
    if (readMaskNifti(path, *space, mask, why)) {
      warnAbout(mask.origin);
      return true;
    }
    why = problemOnly(why, path);
    return false;
  }

  bool loadProtocol(const std::string& path, ProtocolDocument& protocol, std::string& why) {
    if (in_.protocol && path == line_.eventsPath) {
      protocol = *in_.protocol;
      return true;
    }
    const HostState& host = hostState();
    const ImageSpace* space = host.vtc ? imageSpaceOf(host.vtc->origin) : nullptr;
    const int volumes =
        host.vtc ? record::getInt32(host.vtc->header.data(), vtc_header::NrOfVolumes) : 0;
    if (readProtocol(path, line_, space, host.vtc ? host.vtc->path : "", volumes, protocol, why))
      return true;
    why = problemOnly(why, path);
    return false;
  }
};

// The run's choices as answered, with what the host and the plug-in know after the run.
RunDescription describeRun(const CommandLine& line, const CommandLineAnswers& answers,
                           const HostState& state, const LoadedPlugin& plugin) {
  RunDescription description = answers.description();
  description.maskLoaded = state.mask.has_value();
  if (const ImageSpace* space = state.vtc ? imageSpaceOf(state.vtc->origin) : nullptr) {
    description.nonFiniteVoxels = space->nonFiniteVoxels;
    // A surface run says what its points are: the format, their number, the brain models.
    if (const SurfaceSpace* surface = surfaceOf(*space)) {
      nlohmann::ordered_json points = {
          {"format", surface->format == SurfaceFormat::Cifti ? "CIFTI-2" : "GIFTI"},
          {"points", surface->points}};
      if (!surface->structures.empty()) points["brain_models"] = surface->structures;
      setSidecarMember(description, "surface", points);
    }
  }
  if (state.protocol && description.condition >= 1 &&
      description.condition <= static_cast<int>(state.protocol->conditions.size()))
    description.conditionName = state.protocol->conditions[description.condition - 1].name;
  // The TR the run used, and where it came from, as the events reader and the cleaning find it.
  if (const ImageSpace* space = state.vtc ? imageSpaceOf(state.vtc->origin) : nullptr) {
    std::vector<std::string> warnings;
    std::string problem, source;
    const double tr = runRepetitionTime(state.vtc->path, *space, line.trSeconds, warnings, problem,
                                        line.sidecarPath, &source);
    nlohmann::ordered_json record;
    record["seconds"] = tr > 0 ? nlohmann::ordered_json(tr) : nlohmann::ordered_json(nullptr);
    record["source"] = tr > 0 ? source : "none: " + problem;
    setSidecarMember(description, "repetition_time", record);
  }
  ClusteringRunSummary summary;
  if (plugin.lastRunSummary(summary)) description.summary = summary;
  description.probabilities = line.probabilities;
  addRunRecord(
      description, line, plugin.identity().version, plugin.path(),
      description.summary ? &summary : nullptr, plugin.lastStarts(),
      checkDegenerate(summarisePartition(state.maps), description.summary ? &summary : nullptr));
  return description;
}

// The host's saver for one invocation: the maps, centres and choices beside the name the save
// dialog got. failed() tells when they could not be written (the sweep then stops and the host
// ends with status 2).
class MapsSaver {
 public:
  MapsSaver(const CommandLine& line, const LoadedPlugin& plugin, const CommandLineAnswers& answers,
            OutputSet& outputs, const StudyRun& study)
      : line_(line), plugin_(plugin), answers_(answers), outputs_(outputs), study_(study) {}
  MapsSaver(const MapsSaver&) = delete;
  MapsSaver& operator=(const MapsSaver&) = delete;

  // Makes this the host's saver; it must outlive every session of the invocation.
  void connect(HostState& host) {
    host.saveMaps = [this](const std::string& path, const HostState& state, std::string& why) {
      failed_ = !save(path, state, why) || failed_;
      return !failed_;
    };
  }
  // True once a save failed; the sweep watches it to stop.
  const bool& failed() const { return failed_; }
  // No call of the host reaches a saver that has ended.
  ~MapsSaver() { hostState().saveMaps = nullptr; }

 private:
  const CommandLine& line_;
  const LoadedPlugin& plugin_;
  const CommandLineAnswers& answers_;
  OutputSet& outputs_;
  const StudyRun& study_;
  bool failed_ = false;
  bool maskWritten_ = false;

  bool save(const std::string& path, const HostState& state, std::string& why) {
    const ImageSpace* space = state.vtc ? imageSpaceOf(state.vtc->origin) : nullptr;
    if (space == nullptr) {
      why = "the linked run is not a NIfTI image";
      return false;
    }
    const RunDescription description = describeRun(line_, answers_, state, plugin_);
    std::vector<std::string> inputs = namedInputs(line_);
    inputs.insert(inputs.end(),
                  {description.vtcPath, description.maskPath, description.protocolPath});
    if (study_.derivatives) {
      inputs.push_back(line_.cleaning.confoundsPath);
      return saveDerivatives(*study_.derivatives, *space, state.maps, description, inputs, line_,
                             study_, outputs_, why);
    }
    const SurfaceFormat format = space->surface ? surfaceOf(*space)->format : SurfaceFormat::None;
    if (!fitsAsTypedName(path, format, why)) return false;
    MapOutputPaths written;
    if (!writeMapOutputs(path, *space, state.maps, description, inputs, outputs_, written, why))
      return false;
    outputs_.announce("wrote the maps to '" + written.maps + "', the centre time courses to '" +
                      written.centres + "', the run's choices to '" + written.sidecar +
                      "' and the labels to '" + written.dseg + "'" +
                      (written.probseg.empty() ? "" : " (memberships: '" + written.probseg + "')"));
    // The mask computed from the run goes beside the maps once (a sweep's runs share it).
    if (study_.epiMask && !line_.epiMaskOutPath.empty() && !space->surface && !maskWritten_) {
      if (!checkNotAnInput(line_.epiMaskOutPath, inputs, why) ||
          !writeMaskImage(line_.epiMaskOutPath, *space, study_.epiMask->bytes,
                          "brain mask computed from the run's mean image", outputs_, why))
        return false;
      maskWritten_ = true;
      outputs_.announce("wrote the mask computed from the run to '" + line_.epiMaskOutPath + "'");
    }
    return true;
  }

  // A name typed at the terminal was not planned: it is checked here, as a target and against
  // the outputs begun so far.
  bool fitsAsTypedName(const std::string& path, SurfaceFormat format, std::string& why) const {
    for (const std::string& file : mapOutputPaths(path, format).all()) {
      if (!checkOutputTarget(file, OutputUse::File, line_.replaceReadOnly, why)) return false;
      for (const std::string& target : outputs_.targets())
        if (sameTarget(file, target)) {
          why = cannotWrite(file, "another output of this run has that name");
          return false;
        }
    }
    return true;
  }
};

// The one line for a run that the plug-in ended before its maps, with its real reason: no
// voxel used, no trial of the chosen condition inside the run, or else the plug-in's last log
// line that says something (a cancelled question leaves none).
std::string whyEndedEarly(const CommandLine& line, const CommandLineAnswers& answers) {
  const HostState& host = hostState();
  const std::string head = "the run ended before the clustering: ";
  if (host.conditionFetched && host.protocol &&
      *host.conditionFetched < static_cast<int>(host.protocol->conditions.size())) {
    // Past the condition's fetch nothing is asked: the plug-in found no trial to average.
    const ProtocolCondition& c = host.protocol->conditions[*host.conditionFetched];
    const RunDescription d = answers.description();
    const int T = host.vtc ? record::getInt32(host.vtc->header.data(), vtc_header::NrOfVolumes) : 0;
    if (c.intervalStarts.empty())
      return head + "condition '" + c.name + "' of '" + d.protocolPath +
             "' has no onset inside the run's " + std::to_string(T) +
             " volumes (check the TR and the onsets' unit)";
    return head + "no trial of condition '" + c.name + "' (" +
           std::to_string(c.intervalStarts.size()) + " onsets) has its window of " +
           std::to_string(d.pre) + " volumes before and " + std::to_string(d.post) +
           " after the onset inside the run's " + std::to_string(T) +
           " volumes; try a smaller --pre or --post";
  }
  const std::vector<std::string>& log = host.logLines;
  for (auto it = log.rbegin(); it != log.rend(); ++it) {
    const std::size_t text = it->find_first_not_of(" /");
    if (text == std::string::npos) continue;
    std::string said = it->substr(text);
    if (said.rfind("Plugin>", 0) == 0 || said.rfind("Plugin:", 0) == 0)
      said = said.substr(said.find_first_not_of(" ", 7));
    if (said == "Number of used VTC voxels: 0") {
      const std::string run = "'" + line.vtcPath + "'";
      const std::string mask = line.maskPath == "epi"
                                   ? "the mask computed from the run (--mask epi)"
                                   : "the mask '" + line.maskPath + "'";
      if (host.mask)
        return head + "no voxel was used: " + mask + " holds no voxel of " + run +
               " whose time course has a non-zero mean";
      return head + "no voxel was used: every voxel of " + run +
             " has a time course whose mean is exactly 0";
    }
    if (said.rfind("Running Fuzzy Clustering", 0) == 0 || said.rfind("Number of used", 0) == 0)
      break;
    return head + "the plug-in says \"" + said + "\"";
  }
  return head + "a question was cancelled (a file not named, or the end of input at the terminal)";
}

// --fuzzifier, --restarts, --pca-solver and --threads, handed to the plug-in; false after saying
// why.
bool applyClusteringChoices(const CommandLine& line, const LoadedPlugin& plugin) {
  if (line.fuzzifierAuto && !plugin.setFuzzifierAuto()) {
    print::error("the plug-in '" + plugin.path() +
                 "' takes no fuzzifier; --fuzzifier cannot apply");
    return false;
  }
  if (line.fuzzifier && !plugin.setFuzzifier(*line.fuzzifier)) {
    print::error("the plug-in '" + plugin.path() + "' does not take --fuzzifier " +
                 std::to_string(*line.fuzzifier));
    return false;
  }
  if (line.restarts && !plugin.setRestarts(*line.restarts)) {
    print::error("the plug-in '" + plugin.path() + "' does not take --restarts " +
                 std::to_string(*line.restarts));
    return false;
  }
  if (line.pcaSolver && !plugin.setPcaSolver(*line.pcaSolver)) {
    print::error("the plug-in '" + plugin.path() +
                 "' offers no choice of PCA solver; "
                 "--pca-solver cannot apply");
    return false;
  }
  if (line.threads && !plugin.setThreads(*line.threads)) {
    print::error("the plug-in '" + plugin.path() + "' does not take --threads " +
                 std::to_string(*line.threads));
    return false;
  }
  return true;
}

// The inputs read and prepared: the run, mask and protocol, with what the BIDS look-ups and the
// cleaning made of them (a cleaned run written out is one of `outputs`). False after saying why.
// A run whose first volumes stand out from the rest (not yet at steady state) makes a cluster
// of its own; the warning names the --skip-volumes that would leave them out.
void warnAboutNonSteadyStart(const CommandLine& line, const VtcDocument& run) {
  double z = 0;
  const int volumes = likelyNonSteadyVolumes(run, z);
  if (volumes <= line.cleaning.skipVolumes) return;
  print::warning(
      "the first " + (volumes == 1 ? std::string("volume") : std::to_string(volumes) + " volumes") +
      " of '" + line.vtcPath + "' stand out from the rest (mean signal " + significant(z, 3) +
      " robust standard deviations from the run's median at volume 1): likely not "
      "yet at steady state; give --skip-volumes " +
      std::to_string(volumes) + " to leave " + (volumes == 1 ? "it" : "them") + " out");
}

// Event-related averaging divides by each trial's baseline: on a run demeaned upstream those
// baselines are near zero or change sign, and the averages mean nothing.
void warnAboutBaselines(const CommandLine& line, const RunInputs& inputs, const StudyRun& study) {
  const ProtocolDocument& protocol = *inputs.protocol;
  if (protocol.conditions.empty()) return;
  const int condition =
      std::clamp(inputs.condition.value_or(2), 1, static_cast<int>(protocol.conditions.size()));
  const int pre = std::clamp(line.pre.value_or(2), 1, 10);
  const int post = std::clamp(line.post.value_or(8), 1, 20);
  const std::vector<unsigned char>* mask = study.epiMask ? &study.epiMask->bytes
                                           : inputs.mask ? &inputs.mask->bytes
                                                         : nullptr;
  const std::vector<int> starts(protocol.conditions[condition - 1].intervalStarts.begin(),
                                protocol.conditions[condition - 1].intervalStarts.end());
  const BaselineFindings f = examineBaselines(*inputs.run, mask, starts, pre, post);
  if (f.unstable == 0) return;
  print::warning("event-related averaging divides each trial by its baseline (the mean of its " +
                 std::to_string(pre + 1) + " volumes up to the onset), but in " +
                 std::to_string(f.unstable) + " of " + std::to_string(f.voxels) + " voxels of '" +
                 line.vtcPath +
                 "' a baseline is near zero or the baselines change sign between trials (was "
                 "the run demeaned?): their averages are not meaningful; cluster such a run "
                 "without --events, or give it before it was demeaned");
}

bool readAndPrepare(CommandLine& line, StudyRun& study, RunInputs& inputs, OutputSet& outputs) {
  if (!resolveBidsInputs(line, study)) return false;
  // --mask epi with --out: the computed mask beside the maps (with --derivatives it has its
  // BIDS name already), planned with the other outputs.
  if (line.maskPath == "epi" && line.epiMaskOutPath.empty() && !line.outPath.empty()) {
    const std::string maps = mapOutputPaths(line.outPath).maps;
    const std::size_t dot = maps.rfind(".nii");
    line.epiMaskOutPath = (dot == std::string::npos ? maps : maps.substr(0, dot)) + "_mask.nii.gz";
  }
  std::string reason;
  if (!checkPlannedOutputs(line, reason)) {  // every output, against every input, before any work
    print::error(reason);
    return false;
  }
  installSignalCleanup();
  if (line.threads) setReadingThreads(*line.threads);
  if (!readInputs(line, inputs)) return false;
  if (inputs.run) warnAboutNonSteadyStart(line, *inputs.run);
  if (inputs.run &&
      !prepareRun(line, *inputs.run, inputs.protocol ? &*inputs.protocol : nullptr, study, outputs))
    return false;
  if (inputs.run && inputs.protocol) warnAboutBaselines(line, inputs, study);
  return true;
}

// The plug-in's runs (one, or one per C of a sweep) in a host set up for this invocation: the
// status line, the dialog answers, the loaders and the saver. Returns the invocation's status
// before the outputs are committed.
int clusterWithPlugin(const CommandLine& line, const StudyRun& study, RunInputs& inputs,
                      LoadedPlugin& plugin, OutputSet& outputs, TraceFile& trace,
                      std::string& voxelTable) {
  ProgressOptions progressOptions;
  progressOptions.enabled = progressWanted(2);
  if (isatty(0) == 1) progressOptions.inputDescriptor = 0;
  ProgressLine progress(progressOptions);
  setUpHost(line, trace.file, progress);
  std::shared_ptr<CommandLineAnswers> answers = answerDialogs(line, inputs, progress);
  answers->setPreparation(preparationJson(line, study), preparationLines(line, study));
  RunLoaders loaders(line, inputs, study);
  loaders.connect(hostState());
  MapsSaver saver(line, plugin, *answers, outputs, study);
  saver.connect(hostState());
  if (!redirectVoxelTable(line, plugin, outputs, voxelTable)) return kHostError;

  if (line.seed && !plugin.setSeed(*line.seed))
    print::warning("the plug-in takes no seed; --seed is ignored");
  if (!applyClusteringChoices(line, plugin)) return kHostError;
  if (!plugin.initPlugin()) {
    print::error("the plug-in refused to start in this host");
    return kEndedEarly;
  }
  ReportData report;
  const bool completed = runClusterings(line, plugin, *answers, saver.failed(), report);
  if (answers->refusal()) {
    print::error(*answers->refusal() + "; nothing was written");
    return kHostError;
  }
  if (saver.failed() ||
      !writeRequestedReport(line, report, outputs, plugin.identity().version, plugin.path()))
    return kHostError;
  if (!completed) print::error(whyEndedEarly(line, *answers));
  return completed ? kCompleted : kEndedEarly;
}

// One invocation, as the reader follows it: plan and read, open the trace and the plug-in,
// cluster, and put every output in place.
int run(const CommandLine& given) {
  CommandLine line = given;
  StudyRun study;
  RunInputs inputs;
  OutputSet outputs;
  if (!readAndPrepare(line, study, inputs, outputs)) return kHostError;
  TraceFile trace;
  if (!openTrace(line, outputs, trace)) return kHostError;
  std::unique_ptr<LoadedPlugin> plugin = openPluginOrSay(line);
  if (!plugin) return kHostError;
  std::string voxelTable;
  const int status = clusterWithPlugin(line, study, inputs, *plugin, outputs, trace, voxelTable);
  if (status == kHostError) return kHostError;
  if (!commitOutputs(line, outputs, trace, voxelTable)) return kHostError;
  // A run that clustered but saved nothing (no --out in batch, or a save question cancelled)
  // says so: a silent success would hide that the maps are gone with the process.
  if (status == kCompleted && hostState().savedMapPaths.empty())
    print::warning(
        "no maps were written: the run clustered, but nothing named where to save "
        "them; give --out FILE.nii.gz (or --derivatives DIR with --bold)");
  return status;
}

}  // namespace

namespace mzhost {

int runMzhost(const std::vector<std::string>& argv) {
  std::vector<std::string> args(argv.begin() + (argv.empty() ? 0 : 1), argv.end());
  if (!args.empty() && args[0] == "bids") return runBidsApp(args, MZHOST_VERSION);
  startRunRecord(argv, std::string("mzhost ") + MZHOST_VERSION);
  CommandLine line;
  std::string reason;
  if (!parseCommandLine(args, line, reason)) {
    print::error(reason + " (see mzhost --help)");
    return kHostError;
  }
  if (line.help) {
    std::fputs(helpText().c_str(), stdout);
    return kCompleted;
  }
  // Nothing asked and no one to ask: the usage, as an error.
  if (args.empty() && !isatty(STDIN_FILENO)) {
    print::error(
        "no run named and no terminal to ask for one; usage: mzhost --vtc FILE "
        "[options] (see mzhost --help)");
    return kHostError;
  }
  if (line.version) return showVersion(line);
  if (line.info) return showInfo(line);
  return run(line);
}

}  // namespace mzhost
