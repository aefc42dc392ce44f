#include "sweep.h"

#include <cstdio>
#include <string>
#include <vector>

#include "bids_options.h"
#include "nifti_io.h"
#include "output_plan.h"
#include "print.h"
#include "repetition_time.h"
#include "run_record.h"
#include "text.h"
#include "validity.h"

namespace mzhost {

namespace {

// What the run was given, for advice on a degenerate result that names only what is left to try.
DegenerateContext degenerateContext(const CommandLine& line, int clusters) {
  DegenerateContext given;
  given.fuzzifierAuto = line.fuzzifierAuto;
  given.fuzzifier = line.fuzzifier;
  given.pca = line.pca != PcaChoice::None;
  given.restarts = line.restarts.value_or(1);
  given.clusters = clusters;
  return given;
}

// After a completed run, the host's own lines about it: the fuzzifier when it was chosen, the
// voxels set aside, and each degenerate finding. Returns the findings. `partition` is the
// summary of the run's maps, made once for all that needs it (a log per membership).
DegenerateFindings judgeRun(const CommandLine& line, const LoadedPlugin& plugin,
                            const PartitionSummary& partition) {
  ClusteringRunSummary summary;
  const bool haveSummary = plugin.lastRunSummary(summary);
  DegenerateFindings findings = checkDegenerate(partition, haveSummary ? &summary : nullptr);
  findings.advice = degenerateAdvice(degenerateContext(line, partition.clusters));
  if (haveSummary && line.fuzzifierAuto)
    print::note("fuzzifier " + significant(summary.fuzzifier, 4) + " (the estimate " +
                significant(summary.fuzzifierEstimate, 4) + " for " +
                std::to_string(summary.usedVoxels) + " voxels in " +
                std::to_string(summary.dimensions) + " dimensions" +
                (summary.fuzzifierEstimate > summary.fuzzifier ? ", held to 3" : "") + ")");
  else if (haveSummary && line.fuzzifier)
    print::note("fuzzifier " + significant(summary.fuzzifier, 4));
  if (haveSummary && summary.setAsideVoxels > 0)
    print::warning(std::to_string(summary.setAsideVoxels) +
                   (summary.setAsideVoxels == 1 ? " voxel was" : " voxels were") +
                   " left out: the time course prepared from '" + line.vtcPath +
                   "' is not finite there (values too large for a float's square); they hold 0 "
                   "in the maps");
  for (const std::string& warning : degenerateWarnings(findings)) print::warning(warning);
  return findings;
}

// What the report needs of a completed run, from the host as the run left it.
void recordRun(const CommandLine& line, const CommandLineAnswers& answers,
               const LoadedPlugin& plugin, std::size_t savesBefore,
               const DegenerateFindings& findings, const PartitionSummary& partition,
               ReportData& report) {
  const HostState& state = hostState();
  ReportRun run;
  run.description = answers.description();
  run.description.maskLoaded = state.mask.has_value();
  const RunDescription& d = run.description;
  const ProtocolCondition* condition = nullptr;
  if (state.protocol && d.condition >= 1 &&
      d.condition <= static_cast<int>(state.protocol->conditions.size()))
    condition = &state.protocol->conditions[d.condition - 1];
  if (condition != nullptr) run.description.conditionName = condition->name;
  ClusteringRunSummary summary;
  if (plugin.lastRunSummary(summary)) run.description.summary = summary;
  run.maps = state.maps;
  if (state.savedMapPaths.size() > savesBefore)
    run.savedMaps = mapOutputPaths(state.savedMapPaths.back(),
                                   state.vtc && imageSpaceOf(state.vtc->origin) &&
                                           imageSpaceOf(state.vtc->origin)->surface
                                       ? surfaceOf(*imageSpaceOf(state.vtc->origin))->format
                                       : SurfaceFormat::None)
                        .maps;
  run.partition = partition;
  run.degenerate = findings;

  if (report.runs.empty()) {
    report.grid = state.maps.grid;
    if (state.vtc) {
      report.meanImage = meanOverTime(*state.vtc);
      report.grid = state.vtc->grid;
      report.volumes = record::getInt32(state.vtc->header.data(), vtc_header::NrOfVolumes);
      // The TR the events were placed with (repetition_time.h); 0, not known, where none can
      // be taken. Its warnings were said when the events were read.
      const ImageSpace* space = imageSpaceOf(state.vtc->origin);
      double transform[12];
      if (space != nullptr && voxelToWorld(*space, transform))
        report.orientation = orientationOf(transform);
      // A surface run has points, not slices: the report shows no montage.
      if (space != nullptr && space->surface) {
        report.surface = true;
        report.surfaceParts = surfaceOf(*space)->structures;
        report.surfaceKind =
            surfaceOf(*space)->format == SurfaceFormat::Cifti ? "grayordinates" : "vertices";
      }
      std::vector<std::string> warnings;
      std::string problem;
      if (space != nullptr)
        report.trSeconds = runRepetitionTime(state.vtc->path, *space, line.trSeconds, warnings,
                                             problem, runSidecarPath(line, state.vtc->path));
      else if (line.trSeconds)
        report.trSeconds = *line.trSeconds;
    }
    if (condition != nullptr && !d.protocolPath.empty())
      report.onsets.assign(condition->intervalStarts.begin(), condition->intervalStarts.end());
  }
  report.runs.push_back(std::move(run));
}

}  // namespace

std::string sweepMapsName(const std::string& requested, int clusters, SurfaceFormat format) {
  if (requested.empty()) return "";
  const MapOutputPaths paths = mapOutputPaths(requested, format);
  const std::string ending = format != SurfaceFormat::None ? surfaceMapsEnding(format)
                             : paths.compressed            ? ".nii.gz"
                                                           : ".nii";
  const std::string stem = paths.maps.substr(0, paths.maps.size() - ending.size());
  return stem + "_C" + std::to_string(clusters) + ending;
}

bool runClusterings(const CommandLine& line, LoadedPlugin& plugin, CommandLineAnswers& answers,
                    const bool& stop, ReportData& report) {
  const bool wantReport = !line.reportPath.empty();
  if (!line.clustersLast || !line.clusters) {
    const std::size_t saves = hostState().savedMapPaths.size();
    const bool completed = plugin.execute();
    if (!completed || answers.refusal()) return false;
    if (stop) return true;  // the maps could not be written: nothing more to say of the run
    const PartitionSummary partition = summarisePartition(hostState().maps);
    const DegenerateFindings findings = judgeRun(line, plugin, partition);
    if (wantReport) recordRun(line, answers, plugin, saves, findings, partition, report);
    return true;
  }

  const int first = *line.clusters, last = *line.clustersLast;
  // The plug-in may cluster the later counts alongside the first; withdrawn on every way out.
  struct Announcement {
    const LoadedPlugin& plugin;
    ~Announcement() { plugin.announceSweep(0, 0); }
  } announcement{plugin};
  plugin.announceSweep(first, last);
  report.sweep = true;
  report.sweepFirst = first;
  report.sweepLast = last;
  long long usedVoxels = -1;  // known after the first run
  int favoured = 0;           // by the partition coefficient, among runs not degenerate
  double bestCoefficient = -1;
  for (long long c = first; c <= last; ++c) {
    if (usedVoxels >= 0 && c > usedVoxels) {
      print::warning("the run has " + std::to_string(usedVoxels) + " used voxels: C = " +
                     std::to_string(c) + " to " + std::to_string(last) + " are skipped");
      for (; c <= last; ++c) report.skippedClusters.push_back(static_cast<int>(c));
      break;
    }
    const int clusters = static_cast<int>(c);
    answers.answerRun(clusters,
                      sweepMapsName(line.outPath, clusters, surfaceFormatOfName(line.vtcPath)));
    print::note("clustering into " + std::to_string(clusters) + " clusters (" +
                std::to_string(c - first + 1) + " of " + std::to_string(last - first + 1) + ")");
    const std::size_t saves = hostState().savedMapPaths.size();
    if (!plugin.execute() || answers.refusal()) return false;
    if (stop) return true;
    const PartitionSummary partition = summarisePartition(hostState().maps);
    const DegenerateFindings findings = judgeRun(line, plugin, partition);
    const double pc = partition.partitionCoefficient;
    if (!findings.any() && pc > bestCoefficient) {
      bestCoefficient = pc;
      favoured = clusters;
    }
    if (wantReport) recordRun(line, answers, plugin, saves, findings, partition, report);
    ClusteringRunSummary summary;
    if (plugin.lastRunSummary(summary)) usedVoxels = summary.usedVoxels;
  }
  if (favoured > 0)
    print::note("the partition coefficient favours C = " + std::to_string(favoured) +
                " (degenerate runs left out)");
  else
    print::warning(std::string("every run of the sweep is degenerate: no number of clusters is "
                               "favoured; ") +
                   degenerateAdvice(degenerateContext(line, 0)));
  return true;
}

bool writeRequestedReport(const CommandLine& line, const ReportData& report, OutputSet& outputs,
                          const std::string& pluginVersion, const std::string& pluginPath) {
  if (line.reportPath.empty()) return true;
  if (report.runs.empty()) {
    print::warning("no report: no clustering run completed");
    return true;
  }
  // The inputs as named on the command line and as the dialogs were answered.
  const RunDescription& d = report.runs.front().description;
  std::vector<std::string> inputs = namedInputs(line);
  inputs.insert(inputs.end(), {line.tracePath, d.vtcPath, d.maskPath, d.protocolPath});
  std::string reason;
  ReportData withProvenance = report;
  withProvenance.provenance = provenanceRows(pluginVersion, examineInputs(d, pluginPath));
  if (!writeReport(line.reportPath, withProvenance, inputs, outputs, reason)) {
    print::error(reason);
    return false;
  }
  outputs.announce("wrote the report to '" + line.reportPath + "'");
  return true;
}

}  // namespace mzhost
