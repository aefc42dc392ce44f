// mzhost: plays the host application for the clustering plug-in on the command line. It reads
// the run (NIfTI) and the protocol before the plug-in starts, so that an unreadable input ends
// the host with status 2 and one clear line, then loads the plug-in, answers its dialogs from
// the options and writes the saved maps as NIfTI with their centre time courses and choices.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cli.h"
#include "events.h"
#include "host_state.h"
#include "interactive.h"
#include "map_output.h"
#include "nifti_io.h"
#include "plugin_loader.h"
#include "print.h"
#include "progress.h"
#include "sweep.h"

namespace {

using namespace mzhost;

constexpr int kCompleted = 0;
constexpr int kEndedEarly = 1;
constexpr int kHostError = 2;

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
    double tr = 0;
    if (line.trSeconds) {
      tr = *line.trSeconds;
    } else if (run != nullptr && run->trSeconds > 0) {
      tr = run->trSeconds;
      if (run->trUnitAssumed)
        print::warning("'" + runPath + "' gives no time unit; its TR is taken as " +
                       std::to_string(tr) + " s (give --tr to change it)");
    } else {
      reason = "cannot read '" + path + "': its onsets are in seconds and '" + runPath +
               "' gives no TR; give --tr SECONDS";
      return false;
    }
    ok = readEventsTsv(path, tr, nrOfVolumes, protocol, notes, reason);
  } else {
    ok = readProtocolText(path, nrOfVolumes, protocol, notes, reason);
  }
  for (const std::string& note : notes) print::warning(note);
  return ok;
}

int showInfo(LoadedPlugin& plugin) {
  const PluginIdentity& id = plugin.identity();
  std::printf("name: %s\n", id.name.c_str());
  std::printf("description: %s\n", id.description.c_str());
  std::printf("author: %s\n", id.author.c_str());
  std::printf("version: %s\n", id.version.c_str());
  std::fflush(stdout);
  if (!plugin.initPlugin()) {
    print::error("the plug-in refused to start in this host");
    return kEndedEarly;
  }
  return kCompleted;
}

// mzhost's version, then the plug-in's, read from the library it would load.
int showVersion(const CommandLine& line) {
  std::printf("mzhost %s\n", MZHOST_VERSION);
  std::fflush(stdout);
  const std::string pluginPath = line.pluginPath.empty() ? defaultPluginPath() : line.pluginPath;
  std::string reason;
  std::unique_ptr<LoadedPlugin> plugin = LoadedPlugin::open(pluginPath, reason);
  if (!plugin) {
    print::error("cannot load the plug-in '" + pluginPath + "': " + reason);
    return kHostError;
  }
  std::printf("plug-in %s (%s)\n", plugin->identity().version.c_str(), pluginPath.c_str());
  return kCompleted;
}

int run(const CommandLine& line) {
  // Inputs first: a run that cannot start with its files ends here.
  std::optional<VtcDocument> preloadedRun;
  std::shared_ptr<const ImageSpace> runSpace;
  std::optional<ProtocolDocument> preloadedProtocol;
  std::optional<int> condition;
  if (!line.vtcPath.empty()) {
    VtcDocument vtc;
    std::string reason;
    if (!readRunNifti(line.vtcPath, vtc, reason)) {
      print::error(reason);
      return kHostError;
    }
    runSpace = *std::any_cast<std::shared_ptr<const ImageSpace>>(&vtc.origin);
    preloadedRun = std::move(vtc);
  }
  if (!line.eventsPath.empty()) {
    std::string reason;
    if (runSpace) {
      ProtocolDocument protocol;
      if (!readProtocol(line.eventsPath, line, runSpace.get(), line.vtcPath, runSpace->nt, protocol,
                        reason)) {
        print::error(reason);
        return kHostError;
      }
      if (line.condition) {
        condition = conditionNumber(protocol, *line.condition);
        if (!condition) {
          print::error("no condition '" + *line.condition + "' in '" + line.eventsPath +
                       "' (its conditions: " + listConditions(protocol) + ")");
          return kHostError;
        }
      }
      preloadedProtocol = std::move(protocol);
    } else if (std::FILE* f = std::fopen(line.eventsPath.c_str(), "rb")) {
      std::fclose(f);  // no run to place the events in: the plug-in stops before asking
    } else {
      print::error("cannot read '" + line.eventsPath + "': " + std::strerror(errno));
      return kHostError;
    }
  }

  std::FILE* traceFile = nullptr;
  if (!line.tracePath.empty()) {
    traceFile = std::fopen(line.tracePath.c_str(), "w");
    if (traceFile == nullptr) {
      print::error("cannot write '" + line.tracePath + "': " + std::strerror(errno));
      return kHostError;
    }
  }
  struct CloseTrace {
    std::FILE* f;
    ~CloseTrace() {
      if (f != nullptr) std::fclose(f);
    }
  } closeTrace{traceFile};

  const std::string pluginPath = line.pluginPath.empty() ? defaultPluginPath() : line.pluginPath;
  std::string reason;
  std::unique_ptr<LoadedPlugin> plugin = LoadedPlugin::open(pluginPath, reason);
  if (!plugin) {
    print::error("cannot load the plug-in '" + pluginPath + "': " + reason);
    return kHostError;
  }

  resetHostState();
  HostState& host = hostState();
  host.version = line.hostVersion;
  if (line.noVmr) host.vmr.reset();
  host.trace.setFile(traceFile);
  // The status line on standard error while the plug-in is busy; the log lines, the host's
  // own lines and the questions step aside for it.
  ProgressOptions progressOptions;
  progressOptions.enabled = progressWanted(2);
  ProgressLine progress(progressOptions);
  host.logSink = [&progress](const std::string& text) {
    progress.logLine(text, [&text] {
      std::fputs(text.c_str(), stdout);
      std::fputc('\n', stdout);
      std::fflush(stdout);
    });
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

  auto answers = std::make_shared<CommandLineAnswers>(line, condition);
  if (askPerson(line.batch, 0, 2)) {
    auto person = std::make_shared<TerminalAnswers>(stdin, stderr);
    person->setAroundQuestions([&progress] { progress.pause(); },
                               [&progress] { progress.resume(); });
    answers->askPersonFirst(person);
  }
  host.dialogs.addSource(answers);

  host.loadVtc = [&](const std::string& path, VtcDocument& vtc, std::string& why) {
    if (preloadedRun && path == line.vtcPath) {
      vtc = std::move(*preloadedRun);
      preloadedRun.reset();
      return true;
    }
    if (!readRunNifti(path, vtc, why)) {
      why = problemOnly(why, path);
      return false;
    }
    return true;
  };
  host.loadMask = [&](const std::string& path, MaskDocument& mask, std::string& why) {
    const ImageSpace* space = host.vtc ? imageSpaceOf(host.vtc->origin) : nullptr;
    if (space == nullptr) {
      why = "no NIfTI run is linked to check its grid against";
      return false;
    }
    if (!readMaskNifti(path, *space, mask, why)) {
      why = problemOnly(why, path);
      return false;
    }
    return true;
  };
  host.loadProtocol = [&](const std::string& path, ProtocolDocument& protocol, std::string& why) {
    if (preloadedProtocol && path == line.eventsPath) {
      protocol = *preloadedProtocol;
      return true;
    }
    const ImageSpace* space = host.vtc ? imageSpaceOf(host.vtc->origin) : nullptr;
    const int volumes =
        host.vtc ? record::getInt32(host.vtc->header.data(), vtc_header::NrOfVolumes) : 0;
    if (!readProtocol(path, line, space, host.vtc ? host.vtc->path : "", volumes, protocol, why)) {
      why = problemOnly(why, path);
      return false;
    }
    return true;
  };

  bool saveFailed = false;
  host.saveMaps = [&](const std::string& path, const HostState& state, std::string& why) {
    const ImageSpace* space = state.vtc ? imageSpaceOf(state.vtc->origin) : nullptr;
    if (space == nullptr) {
      why = "the linked run is not a NIfTI image";
      saveFailed = true;
      return false;
    }
    RunDescription description = answers->description();
    description.maskLoaded = state.mask.has_value();
    if (state.protocol && description.condition >= 1 &&
        description.condition <= static_cast<int>(state.protocol->conditions.size()))
      description.conditionName = state.protocol->conditions[description.condition - 1].name;
    ClusteringRunSummary summary;
    if (plugin->lastRunSummary(summary)) description.summary = summary;
    const std::vector<std::string> inputs = {description.vtcPath, description.maskPath,
                                             description.protocolPath, line.tracePath};
    MapOutputPaths written;
    if (!writeMapOutputs(path, *space, state.maps, description, inputs, written, why)) {
      saveFailed = true;
      return false;
    }
    print::note("wrote the maps to '" + written.maps + "', the centre time courses to '" +
                written.centres + "' and the run's choices to '" + written.sidecar + "'");
    return true;
  };

  if (line.seed && !plugin->setSeed(*line.seed))
    print::warning("the plug-in takes no seed; --seed is ignored");

  if (!plugin->initPlugin()) {
    print::error("the plug-in refused to start in this host");
    return kEndedEarly;
  }
  ReportData report;
  const bool completed = runClusterings(line, *plugin, *answers, saveFailed, report);
  if (saveFailed) return kHostError;
  if (!writeRequestedReport(line, report)) return kHostError;
  return completed ? kCompleted : kEndedEarly;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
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
  if (line.version) return showVersion(line);
  if (line.info) {
    const std::string pluginPath = line.pluginPath.empty() ? defaultPluginPath() : line.pluginPath;
    std::unique_ptr<LoadedPlugin> plugin = LoadedPlugin::open(pluginPath, reason);
    if (!plugin) {
      print::error("cannot load the plug-in '" + pluginPath + "': " + reason);
      return kHostError;
    }
    resetHostState();
    hostState().version = line.hostVersion;
    hostState().logSink = [](const std::string& text) {
      std::fputs(text.c_str(), stdout);
      std::fputc('\n', stdout);
      std::fflush(stdout);
    };
    return showInfo(*plugin);
  }
  return run(line);
}
