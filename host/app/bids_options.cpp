#include "bids_options.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "atomic_write.h"
#include "confounds.h"
#include "derivatives.h"
#include "epi_mask.h"
#include "json_read.h"
#include "json_write.h"
#include "label_image.h"
#include "nifti_io.h"
#include "print.h"
#include "repetition_time.h"
#include "surface_io.h"
#include "text.h"
#include "validity.h"

namespace mzhost {

namespace {

bool lookUp(const BidsName& bold, const CompanionQuery& query, std::string& path) {
  std::string reason;
  if (findCompanion(bold, query, path, reason)) return true;
  print::error(reason);
  return false;
}

bool lookUpConfounds(const BidsName& bold, std::string& path) {
  for (const CompanionQuery& q : confoundsQueries()) {
    if (!lookUp(bold, q, path)) return false;
    if (!path.empty()) return true;
  }
  return true;
}

// Every file found is an input of the run: no output may replace it.
void say(CommandLine& line, StudyRun& study, const std::string& what, const std::string& path,
         const std::string& more = "") {
  study.found.emplace_back(what, path);
  line.foundInputs.push_back(path);
  print::note("found the " + what + " '" + path + "'" + more);
}

// The TR the cleaning uses, found as the events reader finds it (repetition_time.h): --tr (or
// the sidecar's), else the sidecar beside the run, else the header's unless it is implausible.
// 0 with `problem` when there is none. The warnings are said where the TR is needed and no
// events file says them already.
double cleaningTr(const CommandLine& line, const VtcDocument& run, bool needed,
                  std::string& problem) {
  const ImageSpace* space = imageSpaceOf(run.origin);
  if (space == nullptr) return line.trSeconds.value_or(0);
  std::vector<std::string> warnings;
  const double tr = runRepetitionTime(line.vtcPath, *space, line.trSeconds, warnings, problem,
                                      runSidecarPath(line, line.vtcPath));
  if (needed && line.eventsPath.empty())
    for (const std::string& w : warnings) print::warning(w);
  return tr;
}

// Writes the run as float32 NIfTI in its space, volumes in time order, to a temporary of
// `outputs` that is renamed over `path` with the run's other outputs; a surface run goes to its
// own format (surface_io.h), its series starting `skippedVolumes` steps later.
bool writeCleanedRun(const std::string& path, const VtcDocument& run, int skippedVolumes,
                     OutputSet& outputs, std::string& reason) {
  const ImageSpace* space = imageSpaceOf(run.origin);
  if (space == nullptr) {
    reason = cannotWrite(path, "the run is not a NIfTI image");
    return false;
  }
  const int T = record::getInt32(run.header.data(), vtc_header::NrOfVolumes);
  // A surface run's cleaned run is written in its own format, under a name of that format.
  if (const SurfaceSpace* surface = surfaceOf(*space)) {
    const char* ending = surface->format == SurfaceFormat::Cifti ? ".dtseries.nii" : ".func.gii";
    std::string bytes, why;
    if (path.size() < std::strlen(ending) ||
        path.compare(path.size() - std::strlen(ending), std::strlen(ending), ending) != 0) {
      reason = cannotWrite(path, std::string("the run is a surface run; name its cleaned run "
                                             "with the ending ") +
                                     ending);
      return false;
    }
    if (!surfaceSeriesFile(*space, run.floatSamples.data(), static_cast<std::size_t>(T),
                           skippedVolumes, bytes, why)) {
      reason = cannotWrite(path, why);
      return false;
    }
    return outputs.writeText(path, bytes, OutputUse::File, reason);
  }
  const std::size_t voxels = static_cast<std::size_t>(space->nx) * space->ny * space->nz;
  const bool floats =
      record::getInt32(run.header.data(), vtc_header::DataType) == vtc_header::kFloatData;
  std::vector<std::vector<float>> volumes(T, std::vector<float>(voxels));
  for (std::size_t g = 0; g < voxels; ++g)
    for (int t = 0; t < T; ++t)
      volumes[t][g] = floats ? run.floatSamples[g * T + t] : run.intSamples[g * T + t];
  ImageVolumes image;
  image.description = "the run as clustered, after skipping and cleaning";
  for (const auto& v : volumes) image.volumes.push_back(v.data());
  const std::size_t dot = path.size() >= 3 ? path.rfind(".gz") : std::string::npos;
  std::string writePath, why;
  if (!outputs.begin(path, OutputUse::File, writePath, reason)) return false;
  if (writeVolumesNifti(writePath, dot != std::string::npos && dot + 3 == path.size(), *space,
                        image, why))
    return true;
  // The reason names the final file, not the temporary.
  const std::string prefix = cannotWrite(writePath, "");
  reason = why.compare(0, prefix.size(), prefix) == 0 ? cannotWrite(path, why.substr(prefix.size()))
                                                      : why;
  return false;
}

}  // namespace

namespace {

// The sidecar's RepetitionTime, when --tr is not given.
// With --events-from, a run without a sidecar of its own takes the raw run's (`raw`).
bool lookUpRepetitionTime(const BidsName& bold, const BidsName* raw, CommandLine& line,
                          StudyRun& study) {
  std::string path, reason;
  if (line.trSeconds) return true;
  if (!lookUp(bold, sidecarQuery(), path)) return false;
  if (path.empty() && raw != nullptr && !lookUp(*raw, sidecarQuery(), path)) return false;
  if (path.empty()) return true;
  // The TR is taken from it where one is needed (repetition_time.h), with the checks every
  // sidecar gets; a sidecar that cannot give one is refused there, not here, where no TR may
  // be needed at all.
  line.sidecarPath = path;
  std::optional<double> tr;
  const bool usable = sidecarRepetitionTime(path, tr, reason) && (!tr || *tr <= kLongestTrSeconds);
  say(line, study, "sidecar", path,
      !usable ? " (it gives no usable RepetitionTime: needed only for onsets in seconds and "
                "--high-pass)"
      : tr    ? " (RepetitionTime " + significant(*tr, 6) + " s)"
              : " (no RepetitionTime)");
  return true;
}

// The events beside the run, when --events is not given: used for averaging only when an
// option of event-related averaging asks for it, so that a BIDS run is not averaged unasked.
// With --events-from they are looked up in the raw data set (`raw`) instead.
bool lookUpEvents(const BidsName& bold, const BidsName* raw, CommandLine& line, StudyRun& study) {
  std::string path;
  if (!line.eventsPath.empty()) return true;
  if (!lookUp(raw != nullptr ? *raw : bold, eventsQuery(), path)) return false;
  if (!path.empty() && !line.eventOption.empty()) {
    line.eventsPath = path;
    say(line, study, "events", path);
  } else if (!path.empty()) {
    say(line, study, "events", path,
        " (not averaged: give --condition NAME to average its onsets)");
  } else if (!line.eventOption.empty()) {
    print::error(line.eventOption + " belongs to event-related averaging and needs --events FILE " +
                 (raw != nullptr ? "(no events file was found for '" + line.vtcPath + "' in '" +
                                       raw->folder + "')"
                                 : "(no events file was found beside '" + line.vtcPath +
                                       "'; a run from a derivatives folder finds them in the "
                                       "raw data set with --events-from RAW_DIR)"));
    return false;
  }
  return true;
}

// --mask auto and --confounds auto: the one matching file beside the run, or exit 2.
bool lookUpAsked(const BidsName& bold, CommandLine& line, StudyRun& study) {
  std::string path;
  if (line.maskPath == "auto") {
    if (!lookUp(bold, brainMaskQuery(), path)) return false;
    if (path.empty()) {
      print::error("--mask auto: no *_desc-brain_mask.nii.gz for '" + line.vtcPath + "' beside it");
      return false;
    }
    line.maskPath = path;
    say(line, study, "brain mask", path);
  }
  if (line.cleaning.confoundsPath == "auto") {
    if (!lookUpConfounds(bold, path)) return false;
    if (path.empty()) {
      print::error("--confounds auto: no *_desc-confounds_timeseries.tsv for '" + line.vtcPath +
                   "' beside it");
      return false;
    }
    line.cleaning.confoundsPath = path;
    say(line, study, "confounds table", path);
  }
  return true;
}

// The data set a run belongs to: the folder with its description, else the folder above the
// run's subject folder (sub-01/func/...), else the run's own folder.
std::string dataSetRootOf(const BidsName& bold) {
  const std::string root = dataSetRootAbove(bold.folder);
  if (!root.empty()) return root;
  std::filesystem::path folder = std::filesystem::absolute(bold.folder).lexically_normal();
  for (std::filesystem::path p = folder; p.has_relative_path(); p = p.parent_path())
    if (p.filename().string().rfind("sub-", 0) == 0) return p.parent_path().string();
  return folder.string();
}

// The derivative names and their folder, made now: the outputs are checked before the run.
bool planDerivatives(const BidsName& bold, CommandLine& line, StudyRun& study) {
  if (line.derivativesDir.empty()) return true;
  if (line.clustersLast) {
    print::error("--derivatives takes one number of clusters, not a sweep");
    return false;
  }
  // Never into the data set the run comes from (nor into the raw one its events come from).
  std::string reason;
  for (const std::string& root : {dataSetRootOf(bold), line.eventsFromDir})
    if (!checkDerivativesFolder(line.derivativesDir, root,
                                "--derivatives '" + line.derivativesDir + "'", reason)) {
      print::error(reason);
      return false;
    }
  if (!checkDerivativeNamesApart(line.derivativesDir, bold, "fcm", reason)) {
    print::error(reason);
    return false;
  }
  study.derivatives = derivativeNames(line.derivativesDir, bold, "fcm");
  line.outPath = study.derivatives->path("probseg.nii.gz");
  // The run's other outputs beside its derivatives, under BIDS names of their own.
  if (line.reportInDerivatives) line.reportPath = study.derivatives->path("report.html");
  if (line.cleanedRunInDerivatives)
    line.cleanedRunPath = derivativeNames(line.derivativesDir, bold, "cleaned").path("bold.nii.gz");
  line.derivativeVoxelTable = study.derivatives->path("voxels.tsv");
  if (line.maskPath == "epi")
    line.epiMaskOutPath = derivativeNames(line.derivativesDir, bold, "epi").path("mask.nii.gz");
  std::error_code made;
  std::filesystem::create_directories(study.derivatives->folder, made);
  if (made) {
    print::error(cannotWrite(study.derivatives->folder, made.message()));
    return false;
  }
  return true;
}

// The confounds table's chosen columns, checked against the run's T volumes.
bool readChosenConfounds(const CleaningChoices& c, int T, SelectedConfounds& confounds) {
  if (c.confoundsPath.empty()) return true;
  if (c.confoundPatterns.empty()) {
    print::error("--confounds needs --confound NAME for the columns to regress out");
    return false;
  }
  ConfoundsTable table;
  std::string reason;
  if (!readConfoundsTsv(c.confoundsPath, table, reason) ||
      !selectConfounds(table, c.confoundPatterns, T, c.skipVolumes, confounds, reason)) {
    print::error(reason);
    return false;
  }
  return true;
}

// Drops the leading volumes, moves the events with them and records the starts.
void skipVolumes(const CleaningChoices& c, VtcDocument& run, ProtocolDocument* protocol,
                 StudyRun& study) {
  if (c.skipVolumes > 0) {
    skipLeadingVolumes(run, c.skipVolumes);
    if (protocol != nullptr) {
      std::vector<std::string> notes;
      shiftProtocol(*protocol, c.skipVolumes, notes);
      for (const std::string& n : notes) print::warning(n);
    }
  }
  if (protocol != nullptr)
    for (const ProtocolCondition& condition : protocol->conditions)
      study.eventStarts.emplace_back(
          condition.name,
          std::vector<int>(condition.intervalStarts.begin(), condition.intervalStarts.end()));
}

bool regressOut(const CommandLine& line, const SelectedConfounds& confounds, VtcDocument& run,
                StudyRun& study) {
  const CleaningChoices& c = line.cleaning;
  if (!c.regresses()) return true;
  std::string problem;
  const double tr = cleaningTr(line, run, c.highPassSeconds.has_value(), problem);
  if (c.highPassSeconds && !(tr > 0)) {
    print::error("--high-pass needs the TR: " + problem);
    return false;
  }
  const CleaningDesign design =
      cleaningDesign(study.cleaning.keptVolumes, tr, c.detrend, c.highPassSeconds, confounds);
  // A run shorter than half the cut-off period has no cosine slower than it: say so, rather
  // than let "--high-pass" seem to have filtered.
  if (c.highPassSeconds &&
      cosineDriftCount(study.cleaning.keptVolumes, tr, *c.highPassSeconds) == 0)
    print::warning("--high-pass " + significant(*c.highPassSeconds, 6) + ": '" + line.vtcPath +
                   "' spans " + significant(study.cleaning.keptVolumes * tr, 4) + " s (" +
                   std::to_string(study.cleaning.keptVolumes) + " volumes of " +
                   significant(tr, 4) + " s), less than half the cut-off period, so no drift " +
                   "is removed; give a shorter period (below " +
                   significant(2 * study.cleaning.keptVolumes * tr, 4) + " s) to filter this run");
  std::string reason;
  if (!removeDesign(design, run, study.cleaning, reason)) {
    print::error("cannot clean '" + line.vtcPath + "': " + reason);
    return false;
  }
  study.cleaned = true;
  std::string text = "removed " + std::to_string(design.names.size() - 1) +
                     " regressors and the mean in one least-squares fit from " +
                     std::to_string(study.cleaning.cleanedVoxels) + " voxels";
  if (!study.cleaning.setAside.empty()) {
    text += "; set aside as adding nothing to the regressors before them:";
    for (const std::string& name : study.cleaning.setAside) text += " " + name;
  }
  print::note(text);
  return true;
}

bool computeEpiMask(const CommandLine& line, const VtcDocument& run, StudyRun& study) {
  if (line.maskPath != "epi") return true;
  const ImageSpace* space = imageSpaceOf(run.origin);
  if (space == nullptr) {
    print::error("--mask epi needs a NIfTI run");
    return false;
  }
  // A surface run has no background around the brain to find a threshold in.
  if (space->surface) {
    print::error("--mask epi finds the brain in a volume; '" + line.vtcPath +
                 "' is a surface run: give --mask a file of its own points "
                 "(.dscalar.nii for CIFTI-2, .gii for GIFTI), or no mask");
    return false;
  }
  const EpiMask epi = epiMaskOfMean(runMeanImage(run), space->nx, space->ny, space->nz);
  MaskDocument mask;
  mask.bytes = epi.inside;
  mask.grid = {space->nx, space->ny, space->nz};
  study.epiMask = std::move(mask);
  if (epi.noBackground)
    print::warning("--mask epi: the mean image of '" + line.vtcPath +
                   "' shows no background peak (its field of view may hold only brain), so the "
                   "mask keeps all " +
                   std::to_string(epi.voxels) +
                   " voxels with a finite mean; give --mask FILE to restrict the run");
  else
    print::note("computed a brain mask of " + std::to_string(epi.voxels) +
                " voxels from the run (mean image above " + significant(epi.threshold, 6) + ")");
  return true;
}

}  // namespace

std::string runSidecarPath(const CommandLine& line, const std::string& runPath) {
  return runPath == line.vtcPath ? line.sidecarPath : "";
}

bool resolveBidsInputs(CommandLine& line, StudyRun& study) {
  if (!line.bids) {
    for (const std::string* v : {&line.maskPath, &line.cleaning.confoundsPath})
      if (*v == "auto") {
        print::error(std::string(v == &line.maskPath ? "--mask" : "--confounds") +
                     " auto needs the run named as BIDS with --bold");
        return false;
      }
    return true;
  }
  BidsName bold;
  std::string reason;
  if (!parseBidsName(line.vtcPath, bold, reason)) {
    print::error("--bold: " + reason + "; give it with --vtc instead");
    return false;
  }
  std::optional<BidsName> raw;
  if (!line.eventsFromDir.empty()) {
    raw = rawRunOf(bold, line.eventsFromDir, reason);
    if (!raw) {
      print::error(reason);
      return false;
    }
  }
  const BidsName* rawRun = raw ? &*raw : nullptr;
  if (!lookUpRepetitionTime(bold, rawRun, line, study) ||
      !lookUpEvents(bold, rawRun, line, study) || !lookUpAsked(bold, line, study) ||
      !planDerivatives(bold, line, study))
    return false;
  study.bold = bold;
  return true;
}

bool prepareRun(CommandLine& line, VtcDocument& run, ProtocolDocument* protocol, StudyRun& study,
                OutputSet& outputs) {
  const CleaningChoices& c = line.cleaning;
  const int T = record::getInt32(run.header.data(), vtc_header::NrOfVolumes);
  if (c.skipVolumes > 0 && c.skipVolumes > T - 2) {
    print::error("--skip-volumes " + std::to_string(c.skipVolumes) + " leaves fewer than 2 of '" +
                 line.vtcPath + "''s " + std::to_string(T) + " volumes");
    return false;
  }
  SelectedConfounds confounds;
  if (!readChosenConfounds(c, T, confounds)) return false;
  study.cleaning.skippedVolumes = c.skipVolumes;
  study.cleaning.keptVolumes = T - c.skipVolumes;
  skipVolumes(c, run, protocol, study);
  if (!regressOut(line, confounds, run, study) || !computeEpiMask(line, run, study)) return false;
  std::string reason;
  if (!line.cleanedRunPath.empty() &&
      !writeCleanedRun(line.cleanedRunPath, run, c.skipVolumes, outputs, reason)) {
    print::error(reason);
    return false;
  }
  return true;
}

bool saveDerivatives(const DerivativeNames& names, const ImageSpace& space, const NrVmpSet& maps,
                     const RunDescription& description, const std::vector<std::string>& inputs,
                     const CommandLine& line, const StudyRun& study, OutputSet& outputs,
                     std::string& why) {
  const RunDerivativePaths paths =
      runDerivativePaths(names, space.surface ? surfaceOf(space)->format : SurfaceFormat::None);
  MapOutputPaths named;
  named.maps = paths.probseg;
  named.centres = paths.timeseries;
  named.sidecar = paths.sidecar;
  nlohmann::ordered_json sidecar = runSidecar(description, maps, named);
  const PartitionSummary partition = summarisePartition(maps);
  sidecar["validity"] = {{"partition_coefficient", jsonNumber(partition.partitionCoefficient)},
                         {"partition_entropy", jsonNumber(partition.partitionEntropy)},
                         {"voxels", partition.voxels},
                         {"sizes", partition.sizes}};
  sidecar["outputs"] = {{"probseg", paths.probseg},
                        {"dseg", paths.dseg},
                        {"dseg_table", paths.dsegTable},
                        {"timeseries", paths.timeseries}};
  RunDerivativePaths written;
  if (study.epiMask && !line.epiMaskOutPath.empty())
    sidecar["outputs"]["mask"] = line.epiMaskOutPath;
  if (!line.reportPath.empty()) sidecar["outputs"]["report"] = line.reportPath;
  if (!line.cleanedRunPath.empty()) sidecar["outputs"]["cleaned_run"] = line.cleanedRunPath;
  if (!line.derivativeVoxelTable.empty()) sidecar["outputs"]["voxels"] = line.derivativeVoxelTable;
  if (!writeRunDerivatives(names, space, maps, jsonFileText(sidecar), inputs, outputs, written,
                           why))
    return false;
  if (study.epiMask && !line.epiMaskOutPath.empty() && !space.surface &&
      (!checkNotAnInput(line.epiMaskOutPath, inputs, why) ||
       !writeMaskImage(line.epiMaskOutPath, space, study.epiMask->bytes,
                       "brain mask computed from the run's mean image", outputs, why)))
    return false;
  if (!writeDatasetDescription(names.root, MZHOST_VERSION, outputs, why)) return false;
  outputs.announce("wrote the derivatives '" + written.probseg + "', '" + written.dseg +
                   "' (with " + "its table), '" + written.timeseries + "' and '" + written.sidecar +
                   "'");
  if (study.epiMask && !line.epiMaskOutPath.empty())
    outputs.announce("wrote the mask computed from the run to '" + line.epiMaskOutPath + "'");
  return true;
}

nlohmann::ordered_json preparationJson(const CommandLine& line, const StudyRun& study) {
  // A run that took none of the study options keeps the sidecar it always had.
  const CleaningChoices& c = line.cleaning;
  if (!line.bids && c.skipVolumes == 0 && !c.regresses() && c.confoundsPath.empty() &&
      !study.epiMask && line.cleanedRunPath.empty())
    return nullptr;
  nlohmann::ordered_json j;
  nlohmann::ordered_json found = nlohmann::ordered_json::object();
  for (const auto& [what, path] : study.found) found[what] = path;
  j["bids_lookups"] = found;
  j["skipped_volumes"] = line.cleaning.skipVolumes;
  j["detrend"] = line.cleaning.detrend;
  j["high_pass_seconds"] = line.cleaning.highPassSeconds
                               ? nlohmann::ordered_json(*line.cleaning.highPassSeconds)
                               : nlohmann::ordered_json(nullptr);
  j["confounds"] = line.cleaning.confoundsPath.empty()
                       ? nlohmann::ordered_json(nullptr)
                       : nlohmann::ordered_json(line.cleaning.confoundsPath);
  j["confound_columns"] = line.cleaning.confoundPatterns;
  if (study.cleaned) {
    j["cleaning"] = {
        {"method",
         "one least-squares fit per voxel in double precision: the design's columns "
         "orthogonalised in order (constant, trend, cosines, confounds) by Gram-Schmidt run "
         "twice, a column whose residual is at most 1e-7 of its norm set aside, each voxel "
         "projected off the basis; each voxel keeps its mean"},
        {"regressors", study.cleaning.regressors},
        {"rank", study.cleaning.rank},
        {"set_aside", study.cleaning.setAside},
        {"cleaned_voxels", study.cleaning.cleanedVoxels},
        {"untouched_voxels", study.cleaning.untouchedVoxels}};
  } else {
    j["cleaning"] = nullptr;
  }
  j["mask_computed_from_run"] = study.epiMask.has_value();
  nlohmann::ordered_json starts = nlohmann::ordered_json::object();
  for (const auto& [name, volumes] : study.eventStarts) starts[name] = volumes;
  j["event_start_volumes"] = starts;
  return j;
}

std::vector<std::pair<std::string, std::string>> preparationLines(const CommandLine& line,
                                                                  const StudyRun& study) {
  std::vector<std::pair<std::string, std::string>> lines;
  for (const auto& [what, path] : study.found) lines.emplace_back("Found " + what, path);
  const CleaningChoices& c = line.cleaning;
  if (c.skipVolumes > 0)
    lines.emplace_back("Skipped volumes",
                       "the first " + std::to_string(c.skipVolumes) + " (events moved with them)");
  if (study.cleaned) {
    std::string text;
    if (c.detrend) text += "linear trend; ";
    if (c.highPassSeconds)
      text += "cosine drift, periods above " + significant(*c.highPassSeconds, 6) + " s; ";
    if (!c.confoundPatterns.empty()) {
      text += "confounds";
      for (const std::string& p : c.confoundPatterns) text += " " + p;
      text += " of " + c.confoundsPath + "; ";
    }
    text += std::to_string(study.cleaning.regressors.size()) +
            " regressors with the constant, rank " + std::to_string(study.cleaning.rank) +
            ", one least-squares fit per voxel (Gram-Schmidt basis, double precision), mean kept";
    lines.emplace_back("Cleaning", text);
  }
  if (study.epiMask) lines.emplace_back("Mask computed", "from the run's mean image (--mask epi)");
  return lines;
}

}  // namespace mzhost
