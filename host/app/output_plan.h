// The files one mzhost invocation reads and writes, known from its options before any work.
//
// plannedOutputs lists every output the options name: the maps, centres and choices of --out
// (one set per number of clusters of a sweep) or the run's derivatives (derivatives.h), the
// cleaned run, the report, the trace and the
// plug-in's voxel table, which goes beside the maps (voxelTablePath). namedInputs lists every
// file the run reads: the run and its sidecar, the mask, the events, the confounds table, the
// files the --bold look-ups found and the plug-in. checkPlannedOutputs refuses, with one
// line, an --out that names a folder or an existing file that is not a regular file, a target
// that checkOutputTarget refuses, an output that is one of the inputs (by name, or by device
// and inode through symlinks), and two outputs that name one file.
#pragma once

#include <string>
#include <vector>

#include "atomic_write.h"
#include "cli.h"

namespace mzhost {

struct PlannedOutput {
  std::string path;
  std::string option;  // the option that names it ("--out"), for the messages
  OutputUse use;
};

// "Clustering.vox" in the folder of --out's maps, or in the working folder without --out.
std::string voxelTablePath(const CommandLine& line);

std::vector<std::string> namedInputs(const CommandLine& line);
std::vector<PlannedOutput> plannedOutputs(const CommandLine& line);

bool checkPlannedOutputs(const CommandLine& line, std::string& reason);

// Whether two output names denote one file: the same existing file, or the same name in the
// same folder once the folder's path is resolved.
bool sameTarget(const std::string& a, const std::string& b);

}  // namespace mzhost
