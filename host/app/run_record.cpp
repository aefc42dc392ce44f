#include "run_record.h"

#include <sys/stat.h>

#include <cctype>
#include <cstdio>
#include <ctime>
#include <nlohmann/json.hpp>

#include "json_write.h"

namespace mzhost {

namespace {

std::vector<std::string> startArguments;
std::string softwareName = "mzhost";
// Until startRunRecord() sets it, 0 is formatted as 1970-01-01T00:00:00Z.
std::time_t startTime = 0;

// Serves both the start time and the files' modification times, so the two can be compared as
// text. The result has 20 characters for four-digit years, well inside the buffer.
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
  // An empty word counts as unsafe and becomes '', since a bare empty word would vanish from the
  // command line.
  bool safe = !word.empty();
  for (unsigned char c : word)
    if (!(std::isalnum(c) ||
          std::string("-_./=:,+@%").find(static_cast<char>(c)) != std::string::npos))
      safe = false;
  if (safe) return word;
  std::string quoted = "'";
  // A quote cannot be escaped inside single quotes, so each one closes the quoted part, adds an
  // escaped quote and opens a new part: it's becomes 'it'\''s'.
  for (char c : word) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

std::string seedSource(const CommandLine& line) { return line.seed ? "--seed" : "calendar time"; }

std::string fuzzifierChoice(const CommandLine& line) {
  if (line.fuzzifierAuto) return "auto";
  return line.fuzzifier ? "--fuzzifier" : "default";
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
  // shellWord() never returns an empty text, so text is empty only before the first argument and
  // the blanks fall between words alone.
  for (const std::string& a : arguments) text += (text.empty() ? "" : " ") + shellWord(a);
  return text;
}

InputFileFacts examineInput(const std::string& role, const std::string& path) {
  InputFileFacts facts;
  facts.role = role;
  facts.path = path;
  struct stat st;
  // On an empty path or a failed stat the facts keep their role and path with found false. stat
  // follows symlinks, so size and time are those of the target.
  if (path.empty() || ::stat(path.c_str(), &st) != 0) return facts;
  facts.found = true;
  facts.bytes = static_cast<long long>(st.st_size);
  facts.modifiedUtc = utcText(st.st_mtime);
  return facts;
}

nlohmann::ordered_json provenanceJson(const std::string& pluginVersion,
                                      const std::vector<InputFileFacts>& inputs) {
  using Json = nlohmann::ordered_json;
  Json files = Json::array();
  for (const InputFileFacts& f : inputs) {
    if (f.path.empty()) continue;
    files.push_back({{"role", f.role},
                     {"path", f.path},
                     {"bytes", f.found ? Json(f.bytes) : Json(nullptr)},
                     {"modified_utc", f.found ? Json(f.modifiedUtc) : Json(nullptr)}});
  }
  return {{"software", softwareName},       {"plugin_version", pluginVersion},
          {"arguments", startArguments},    {"command_line", shellCommandLine(startArguments)},
          {"started_utc", runStartedUtc()}, {"inputs", files}};
}

nlohmann::ordered_json clusteringJson(const CommandLine& line, const ClusteringRunSummary& s,
                                      const std::vector<ClusteringStart>& starts) {
  using Json = nlohmann::ordered_json;
  Json tried = Json::array();
  for (const ClusteringStart& start : starts)
    tried.push_back({{"seed", start.seed},
                     {"iterations", start.iterations},
                     {"objective", jsonNumber(start.objective)}});
  return {{"seed_source", seedSource(line)},
          {"first_seed", s.firstSeed},
          {"kept_seed", s.seed},
          {"fuzzifier", jsonNumber(s.fuzzifier)},
          {"fuzzifier_choice", fuzzifierChoice(line)},
          {"fuzzifier_estimate", jsonNumber(s.fuzzifierEstimate)},
          {"restarts", s.restarts},
          {"kept_start", s.keptStart},
          {"starts", tried},
          {"set_aside_voxels", s.setAsideVoxels},
          {"data_spread", jsonNumber(s.dataSpread)}};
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
  setSidecarMember(d, "provenance", provenanceJson(pluginVersion, inputs));
  if (summary != nullptr) setSidecarMember(d, "clustering", clusteringJson(line, *summary, starts));
  setSidecarMember(d, "degenerate", degenerateJson(findings));
}

}  // namespace mzhost
