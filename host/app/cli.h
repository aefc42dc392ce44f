// The command line of mzhost.
//
// parseCommandLine reads the options (also as --option=value); on a bad option it returns false
// with a one-line reason and leaves the rest to the caller (exit status 2). The options are one
// table in cli.cpp (name, forms, help, how each is applied; option_table.h), from which --help
// and the man page's option list are made (help.h). Values are checked for their form here (a
// number where a number belongs), and against a range where the table gives one; otherwise
// whether a number lies in the range a dialog offers is the host's dialog rule (the nearest
// allowed value, a warning). The answers the command line gives to the plug-in's dialogs are in
// dialog_answers.h.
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

// The highest number of clusters a sweep (--clusters A-B) may reach: each number is a run of
// its own with outputs of its own, all planned before the first, so a range is bounded before
// anything is planned (numbers above the run's used voxels are skipped, sweep.h).
constexpr int kLargestSweepTop = 10000;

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
  std::optional<int> pcaSolver;     // --pca-solver: kPcaSolverSvdcmp or kPcaSolverCovariance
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
  // The study options (bids_options.h): --bold names a BIDS run whose companions are looked up;
  // cleaning before the plug-in sees the run; BIDS derivatives; the cleaned run written out.
  bool bids = false;
  CleaningChoices cleaning;
  std::string derivativesDir;
  std::string eventsFromDir;  // --events-from: the raw data set beside a derivatives run
  std::string sidecarPath;    // --bold: the run's sidecar the look-up found (its own or inherited)
  // The files the BIDS look-ups found (sidecars, events, masks, confounds): inputs of the run.
  std::vector<std::string> foundInputs;
  std::string cleanedRunPath;
  // --report and --cleaned-run given without a name: with --derivatives they take their BIDS
  // names beside the run's other derivatives (bids_options.h).
  bool reportInDerivatives = false, cleanedRunInDerivatives = false;
  // With --derivatives: the plug-in's voxel table, rewritten as a TSV of the used voxels' grid
  // coordinates under a BIDS name (empty: Clustering.vox beside the maps).
  std::string derivativeVoxelTable;
  std::string epiMaskOutPath;  // with --mask epi and --derivatives: the computed mask's name
  std::string eventOption;     // the last option of event-related averaging given, if any
};

bool parseCommandLine(const std::vector<std::string>& args, CommandLine& line, std::string& reason);

}  // namespace mzhost
