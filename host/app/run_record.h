// What a run's JSON sidecar and report record beyond its choices: where the result came from
// (software, command line, date, inputs) and how the clustering ran (seeds, fuzzifier, starts,
// voxels set aside, degenerate findings), so that a run can be judged and repeated.
//
// startRunRecord is called once when mzhost starts, with its arguments and its own name and
// version ("mzhost 1.2.0"); it keeps the start time. The functions below only format: nothing here
// fails or prints.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <utility>
#include <vector>

#include "cli.h"
#include "map_output.h"
#include "plugin_extensions.h"
#include "validity.h"

namespace mzhost {

void startRunRecord(const std::vector<std::string>& arguments, const std::string& software);

// The start time as UTC ISO 8601, "2026-12-18T22:10:05Z".
std::string runStartedUtc();

// The command line as one text a POSIX shell reads back to the same arguments.
std::string shellCommandLine(const std::vector<std::string>& arguments);

// An input file as found on disk: its size in bytes and modification time (UTC ISO 8601);
// `found` false when it cannot be examined.
struct InputFileFacts {
  std::string role, path;
  bool found = false;
  long long bytes = 0;
  std::string modifiedUtc;
};
InputFileFacts examineInput(const std::string& role, const std::string& path);

// The sidecar's "provenance" value: software and plug-in versions, the command line (as a list
// and as one text), the start time and each named input.
nlohmann::ordered_json provenanceJson(const std::string& pluginVersion,
                                      const std::vector<InputFileFacts>& inputs);

// The sidecar's "clustering" value: the seed's source, the first and the kept seed, the
// fuzzifier (its choice, value and estimate), the starts, the voxels set aside.
nlohmann::ordered_json clusteringJson(const CommandLine& line, const ClusteringRunSummary& summary,
                                      const std::vector<ClusteringStart>& starts);

// The same provenance as (label, text) rows for the report.
std::vector<std::pair<std::string, std::string>> provenanceRows(
    const std::string& pluginVersion, const std::vector<InputFileFacts>& inputs);

// The inputs a description names (run, mask, events) and the plug-in, as found on disk.
std::vector<InputFileFacts> examineInputs(const RunDescription& description,
                                          const std::string& pluginPath);

// The members above and "degenerate", appended to a description.
void addRunRecord(RunDescription& description, const CommandLine& line,
                  const std::string& pluginVersion, const std::string& pluginPath,
                  const ClusteringRunSummary* summary, const std::vector<ClusteringStart>& starts,
                  const DegenerateFindings& findings);

}  // namespace mzhost
