// What the study options add to one run of mzhost, in the order the run takes them:
//
// resolveBidsInputs (before any input is read): for --bold, the run's name is read as BIDS and
// what the options leave open is looked up beside it: the sidecar (when --tr is not given; the
// TR is read from it where one is needed, and a look-up climbs no higher than the data set's
// root, bids.h), the events (when --events is not given), the brain mask for --mask auto and
// the confounds table for --confounds auto. Each finding is one note on standard error and a
// line of the run's record. With --derivatives the save name becomes the run's derivative
// name. An ambiguous look-up, a name that is not BIDS, or an "auto" without --bold is refused.
//
// prepareRun (after the run and its protocol are read, before the plug-in starts): drops the
// --skip-volumes leading volumes and moves the protocol's events with them, removes the
// regressors of --detrend, --high-pass and --confound in one fit (cleaning.h), computes the
// --mask epi mask, and writes --cleaned-run into `outputs` (a planned output, renamed into
// place with the others when the run succeeds). Every step is recorded for the sidecar and the
// report.
//
// Each returns false after printing the one line that says why (exit status 2).
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "bids.h"
#include "cleaning.h"
#include "cli.h"
#include "host_state.h"
#include "map_output.h"
#include "nifti_io.h"

namespace mzhost {

struct StudyRun {
  std::optional<BidsName> bold;                // the run's BIDS name, with --bold
  std::optional<DerivativeNames> derivatives;  // with --derivatives
  std::optional<MaskDocument> epiMask;         // with --mask epi
  CleaningSummary cleaning;
  bool cleaned = false;
  std::vector<std::pair<std::string, std::string>> found;  // (what, path) of each look-up
  // The protocol's start volumes as the plug-in gets them (after skipped volumes), by condition.
  std::vector<std::pair<std::string, std::vector<int>>> eventStarts;
};

bool resolveBidsInputs(CommandLine& line, StudyRun& study);

// The sidecar the TR of `runPath` comes from: the one the --bold look-up found for the run the
// options name, else "" (the sidecar beside the run, repetition_time.h).
std::string runSidecarPath(const CommandLine& line, const std::string& runPath);

bool prepareRun(CommandLine& line, VtcDocument& run, ProtocolDocument* protocol, StudyRun& study,
                OutputSet& outputs);

// Writes the run's derivatives (derivatives.h) with a sidecar that holds the run's choices,
// its preparation and its validity figures, and the data set's description; false with `why`.
// With --mask epi the computed mask joins them under its own BIDS name.
bool saveDerivatives(const DerivativeNames& names, const ImageSpace& space, const NrVmpSet& maps,
                     const RunDescription& description, const std::vector<std::string>& inputs,
                     const CommandLine& line, const StudyRun& study, OutputSet& outputs,
                     std::string& why);

// The record of the preparation for the sidecar (a JSON object's text) and the report.
// The sidecar's "preparation" member: null for a run that took none of the study options (it
// keeps the sidecar it always had).
nlohmann::ordered_json preparationJson(const CommandLine& line, const StudyRun& study);
std::vector<std::pair<std::string, std::string>> preparationLines(const CommandLine& line,
                                                                  const StudyRun& study);

}  // namespace mzhost
