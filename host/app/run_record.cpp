#include "run_record.h"

#include <sys/stat.h>

#include <cctype>
#include <cstdio>
#include <ctime>

namespace mzhost {

namespace {

std::vector<std::string> startArguments;
std::string softwareName = "mzhost";
std::time_t startTime = 0;

std::string utcText(std::time_t t) {
  std::tm parts{};
  gmtime_r(&t, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return text;
}

// A word the shell reads as itself: left bare when it holds only safe characters, otherwise
// in single quotes with each quote written as '\''.
std::string shellWord(const std::string& word) {
  bool safe = !word.empty();
  for (unsigned char c : word)
    if (!(std::isalnum(c) ||
          std::string("-_./=:,+@%").find(static_cast<char>(c)) != std::string::npos))
      safe = false;
  if (safe) return word;
  std::string quoted = "'";
  for (char c : word) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

std::string seedSource(const CommandLine& line) {
  return line.seed ? "\"--seed\"" : "\"calendar time\"";
}

std::string fuzzifierChoice(const CommandLine& line) {
  if (line.fuzzifierAuto) return "\"auto\"";
  return line.fuzzifier ? "\"--fuzzifier\"" : "\"default\"";
}

}  // namespace

void startRunRecord(const std::vector<std::string>& arguments, const std::string& software) {
  startArguments = arguments;
  softwareName = software;
  startTime = std::time(nullptr);
}

std::string runStartedUtc() { return utcText(startTime); }

std::string shellCommandLine(const std::vector<std::string>& arguments) {
  std::string text;
  for (const std::string& a : arguments) text += (text.empty() ? "" : " ") + shellWord(a);
  return text;
}

InputFileFacts examineInput(const std::string& role, const std::string& path) {
  InputFileFacts facts;
  facts.role = role;
  facts.path = path;
  struct stat st;
  if (path.empty() || ::stat(path.c_str(), &st) != 0) return facts;
  facts.found = true;
  facts.bytes = static_cast<long long>(st.st_size);
  facts.modifiedUtc = utcText(st.st_mtime);
  return facts;
}

std::string provenanceJson(const std::string& pluginVersion,
                           const std::vector<InputFileFacts>& inputs) {
  std::string j = "{\"software\": " + jsonString(softwareName) +
                  ", \"plugin_version\": " + jsonString(pluginVersion) + ", \"arguments\": [";
  for (std::size_t i = 0; i < startArguments.size(); ++i)
    j += (i > 0 ? ", " : "") + jsonString(startArguments[i]);
  j += "], \"command_line\": " + jsonString(shellCommandLine(startArguments)) +
       ", \"started_utc\": " + jsonString(runStartedUtc()) + ", \"inputs\": [";
  bool first = true;
  for (const InputFileFacts& f : inputs) {
    if (f.path.empty()) continue;
    j += std::string(first ? "" : ", ") + "{\"role\": " + jsonString(f.role) +
         ", \"path\": " + jsonString(f.path);
    if (f.found)
      j += ", \"bytes\": " + std::to_string(f.bytes) +
           ", \"modified_utc\": " + jsonString(f.modifiedUtc);
    else
      j += ", \"bytes\": null, \"modified_utc\": null";
    j += "}";
    first = false;
  }
  return j + "]}";
}

std::string clusteringJson(const CommandLine& line, const ClusteringRunSummary& s,
                           const std::vector<ClusteringStart>& starts) {
  std::string j =
      "{\"seed_source\": " + seedSource(line) + ", \"first_seed\": " + std::to_string(s.firstSeed) +
      ", \"kept_seed\": " + std::to_string(s.seed) + ", \"fuzzifier\": " + jsonNumber(s.fuzzifier) +
      ", \"fuzzifier_choice\": " + fuzzifierChoice(line) +
      ", \"fuzzifier_estimate\": " + jsonNumber(s.fuzzifierEstimate) +
      ", \"restarts\": " + std::to_string(s.restarts) +
      ", \"kept_start\": " + std::to_string(s.keptStart) + ", \"starts\": [";
  for (std::size_t k = 0; k < starts.size(); ++k)
    j += std::string(k > 0 ? ", " : "") + "{\"seed\": " + std::to_string(starts[k].seed) +
         ", \"iterations\": " + std::to_string(starts[k].iterations) +
         ", \"objective\": " + jsonNumber(starts[k].objective) + "}";
  j += "], \"set_aside_voxels\": " + std::to_string(s.setAsideVoxels) +
       ", \"data_spread\": " + jsonNumber(s.dataSpread) + "}";
  return j;
}

std::vector<InputFileFacts> examineInputs(const RunDescription& d, const std::string& pluginPath) {
  // "--mask epi" names no file: the mask is computed from the run (the preparation says so).
  return {examineInput("vtc", d.vtcPath),
          examineInput("mask", d.maskPath == "epi" ? "" : d.maskPath),
          examineInput("events", d.protocolPath), examineInput("plugin", pluginPath)};
}

std::vector<std::pair<std::string, std::string>> provenanceRows(
    const std::string& pluginVersion, const std::vector<InputFileFacts>& inputs) {
  std::vector<std::pair<std::string, std::string>> rows = {
      {"Software", softwareName + ", plug-in " + pluginVersion},
      {"Command line", shellCommandLine(startArguments)},
      {"Started (UTC)", runStartedUtc()}};
  for (const InputFileFacts& f : inputs) {
    if (f.path.empty()) continue;
    rows.emplace_back(
        "Input (" + f.role + ")",
        f.path + (f.found ? ", " + std::to_string(f.bytes) + " bytes, modified " + f.modifiedUtc
                          : ", not found"));
  }
  return rows;
}

void addRunRecord(RunDescription& d, const CommandLine& line, const std::string& pluginVersion,
                  const std::string& pluginPath, const ClusteringRunSummary* summary,
                  const std::vector<ClusteringStart>& starts, const DegenerateFindings& findings) {
  const std::vector<InputFileFacts> inputs = examineInputs(d, pluginPath);
  d.extraMembers.emplace_back("provenance", provenanceJson(pluginVersion, inputs));
  if (summary != nullptr)
    d.extraMembers.emplace_back("clustering", clusteringJson(line, *summary, starts));
  d.extraMembers.emplace_back("degenerate", degenerateJson(findings));
}

}  // namespace mzhost
