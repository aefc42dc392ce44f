// The clustering runs of one mzhost invocation and their report.
//
// runClusterings runs the loaded plug-in once, or, for --clusters A-B, once per number of
// clusters C from A to B in this process: each run answers the plug-in's own question for the
// number of clusters with C and its save dialog with sweepMapsName(--out, C); every other answer
// is the same, and a seed set on the plug-in holds for every run. After the first run, the
// numbers above its count of used voxels are skipped (the dialog would clamp them to the same
// run), with a warning. The sweep stops at the first run that ends early, or when `stop` has
// become true (the maps of a run could not be written). Returns whether every run completed.
// When the command line asks for a report, each completed run is recorded in `report`, with the
// run's mean image, grid, TR and the averaged condition's onsets taken from the first.
//
// writeRequestedReport writes `report`, with the provenance rows (run_record.h), to --report into
// `outputs` (nothing without it, or when no run completed: a warning says so) and announces where;
// false after printing the error line.
#pragma once

#include <string>

#include "cli.h"
#include "dialog_answers.h"
#include "plugin_loader.h"
#include "report.h"

namespace mzhost {

// "maps.nii.gz" -> "maps_C3.nii.gz", "maps.nii" -> "maps_C3.nii", "maps" -> "maps_C3.nii.gz";
// "" stays "" (the maps are not saved).
// For a surface run (`format`) the name keeps the run's ending: maps_C3.dscalar.nii.
std::string sweepMapsName(const std::string& requested, int clusters,
                          SurfaceFormat format = SurfaceFormat::None);

bool runClusterings(const CommandLine& line, LoadedPlugin& plugin, CommandLineAnswers& answers,
                    const bool& stop, ReportData& report);

bool writeRequestedReport(const CommandLine& line, const ReportData& report, OutputSet& outputs,
                          const std::string& pluginVersion, const std::string& pluginPath);

}  // namespace mzhost
