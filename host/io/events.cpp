#include "events.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>

namespace mzhost {

namespace {

const char* const kNotAvailable = "n/a";

std::string trim(const std::string& text) {
  const char* blanks = " \t\r\n\f\v";
  const std::size_t first = text.find_first_not_of(blanks);
  if (first == std::string::npos) return "";
  const std::size_t last = text.find_last_not_of(blanks);
  return text.substr(first, last - first + 1);
}

std::vector<std::string> splitTabs(const std::string& line) {
  std::vector<std::string> fields;
  std::size_t start = 0;
  for (;;) {
    const std::size_t tab = line.find('\t', start);
    fields.push_back(trim(line.substr(start, tab == std::string::npos ? tab : tab - start)));
    if (tab == std::string::npos) break;
    start = tab + 1;
  }
  return fields;
}

// A finite decimal number filling the whole text.
bool parseNumber(const std::string& text, double& value) {
  if (text.empty()) return false;
  char* end = nullptr;
  errno = 0;
  value = std::strtod(text.c_str(), &end);
  return end == text.c_str() + text.size() && errno == 0 && std::isfinite(value);
}

bool parseInteger(const std::string& text, long long& value) {
  if (text.empty()) return false;
  char* end = nullptr;
  errno = 0;
  value = std::strtoll(text.c_str(), &end, 10);
  return end == text.c_str() + text.size() && errno == 0;
}

bool openText(const std::string& path, std::ifstream& in, std::string& reason) {
  errno = 0;
  in.open(path, std::ios::binary);
  if (!in) {
    reason = "cannot read '" + path +
             "': " + (errno != 0 ? std::strerror(errno) : std::string("cannot open the file"));
    return false;
  }
  return true;
}

std::string problemAt(const std::string& path, int line, const std::string& problem) {
  return "cannot read '" + path + "': line " + std::to_string(line) + ": " + problem;
}

// Collects start volumes per condition in order of first appearance, then sorts each and drops
// those outside the run.
class ProtocolBuilder {
 public:
  void add(const std::string& name, long long startVolume) {
    auto found = index_.find(name);
    std::size_t i;
    if (found == index_.end()) {
      i = starts_.size();
      index_.emplace(name, i);
      names_.push_back(name);
      starts_.emplace_back();
    } else {
      i = found->second;
    }
    starts_[i].push_back(startVolume);
    ++events_;
  }
  std::size_t events() const { return events_; }

  void finish(const std::string& path, int nrOfVolumes, ProtocolDocument& protocol,
              std::vector<std::string>& notes) {
    protocol.conditions.clear();
    for (std::size_t i = 0; i < names_.size(); ++i) {
      std::vector<long long>& s = starts_[i];
      std::stable_sort(s.begin(), s.end());
      ProtocolCondition condition;
      condition.name = names_[i];
      std::size_t dropped = 0;
      for (long long v : s) {
        if (v >= 1 && v <= nrOfVolumes)
          condition.intervalStarts.push_back(static_cast<std::int32_t>(v));
        else
          ++dropped;
      }
      if (dropped > 0)
        notes.push_back("'" + path + "': " + std::to_string(dropped) + " event" +
                        (dropped == 1 ? "" : "s") + " of condition '" + names_[i] +
                        "' start outside volumes 1.." + std::to_string(nrOfVolumes) + " and " +
                        (dropped == 1 ? "is" : "are") + " left out");
      protocol.conditions.push_back(std::move(condition));
    }
  }

 private:
  std::map<std::string, std::size_t> index_;
  std::vector<std::string> names_;
  std::vector<std::vector<long long>> starts_;
  std::size_t events_ = 0;
};

}  // namespace

long long startVolumeOfOnset(double onsetSeconds, double trSeconds) {
  const double volumes = std::floor(onsetSeconds / trSeconds + 0.5);
  if (!(volumes > static_cast<double>(INT_MIN)) || !(volumes < static_cast<double>(INT_MAX)))
    return volumes > 0 ? LLONG_MAX : LLONG_MIN;
  return static_cast<long long>(volumes) + 1;
}

bool readEventsTsv(const std::string& path, double trSeconds, int nrOfVolumes,
                   ProtocolDocument& protocol, std::vector<std::string>& notes,
                   std::string& reason) {
  if (!(trSeconds > 0) || !std::isfinite(trSeconds)) {
    reason = "cannot read '" + path + "': onsets in seconds need a positive TR";
    return false;
  }
  std::ifstream in;
  if (!openText(path, in, reason)) return false;

  std::string line;
  int lineNumber = 0;
  std::vector<std::string> columns;
  while (std::getline(in, line)) {
    ++lineNumber;
    if (trim(line).empty()) continue;
    columns = splitTabs(line);
    break;
  }
  if (columns.empty()) {
    reason = "cannot read '" + path + "': empty file, an events file needs a header line";
    return false;
  }
  auto columnOf = [&](const char* name) -> int {
    auto it = std::find(columns.begin(), columns.end(), name);
    return it == columns.end() ? -1 : static_cast<int>(it - columns.begin());
  };
  const int onsetColumn = columnOf("onset");
  const int durationColumn = columnOf("duration");
  const int typeColumn = columnOf("trial_type");
  for (const auto& [column, name] : {std::pair<int, const char*>{onsetColumn, "onset"},
                                     std::pair<int, const char*>{durationColumn, "duration"}}) {
    if (column < 0) {
      reason = "cannot read '" + path + "': no column '" + name + "' in the header line";
      return false;
    }
  }
  const std::size_t needed =
      static_cast<std::size_t>(std::max({onsetColumn, durationColumn, typeColumn})) + 1;

  ProtocolBuilder builder;
  std::size_t skippedOnset = 0, skippedType = 0;
  while (std::getline(in, line)) {
    ++lineNumber;
    if (trim(line).empty()) continue;
    const std::vector<std::string> fields = splitTabs(line);
    if (fields.size() < needed) {
      reason = problemAt(path, lineNumber,
                         std::to_string(fields.size()) + " columns, the header names " +
                             std::to_string(columns.size()));
      return false;
    }
    const std::string& onsetText = fields[onsetColumn];
    const std::string& durationText = fields[durationColumn];
    double onset = 0, duration = 0;
    if (durationText != kNotAvailable && !parseNumber(durationText, duration)) {
      reason = problemAt(path, lineNumber, "duration '" + durationText + "' is not a number");
      return false;
    }
    if (onsetText == kNotAvailable) {
      ++skippedOnset;
      continue;
    }
    if (!parseNumber(onsetText, onset)) {
      reason = problemAt(path, lineNumber, "onset '" + onsetText + "' is not a number");
      return false;
    }
    std::string type = "events";
    if (typeColumn >= 0) {
      type = fields[typeColumn];
      if (type == kNotAvailable || type.empty()) {
        ++skippedType;
        continue;
      }
    }
    builder.add(type, startVolumeOfOnset(onset, trSeconds));
  }
  if (in.bad()) {
    reason = "cannot read '" + path + "': read error";
    return false;
  }
  if (builder.events() == 0) {
    reason = "cannot read '" + path + "': no event with an onset and a condition";
    return false;
  }
  if (skippedOnset > 0)
    notes.push_back("'" + path + "': " + std::to_string(skippedOnset) +
                    " row(s) with onset n/a skipped");
  if (skippedType > 0)
    notes.push_back("'" + path + "': " + std::to_string(skippedType) +
                    " row(s) with trial_type n/a skipped");
  builder.finish(path, nrOfVolumes, protocol, notes);
  return true;
}

bool readProtocolText(const std::string& path, int nrOfVolumes, ProtocolDocument& protocol,
                      std::vector<std::string>& notes, std::string& reason) {
  std::ifstream in;
  if (!openText(path, in, reason)) return false;
  ProtocolBuilder builder;
  std::string line;
  int lineNumber = 0;
  while (std::getline(in, line)) {
    ++lineNumber;
    const std::string text = trim(line);
    if (text.empty() || text[0] == '#') continue;
    // Volumes hold no colon, so the last one ends the name.
    const std::size_t colon = text.rfind(':');
    if (colon == std::string::npos) {
      reason = problemAt(path, lineNumber, "expected 'NAME: VOLUME ...'");
      return false;
    }
    const std::string name = trim(text.substr(0, colon));
    if (name.empty()) {
      reason = problemAt(path, lineNumber, "a condition needs a name before the colon");
      return false;
    }
    std::string rest = text.substr(colon + 1);
    std::replace(rest.begin(), rest.end(), ',', ' ');
    std::replace(rest.begin(), rest.end(), '\t', ' ');
    std::size_t start = 0;
    bool any = false;
    while (start < rest.size()) {
      const std::size_t blank = rest.find(' ', start);
      const std::string word =
          rest.substr(start, blank == std::string::npos ? std::string::npos : blank - start);
      start = blank == std::string::npos ? rest.size() : blank + 1;
      if (word.empty()) continue;
      long long volume = 0;
      if (!parseInteger(word, volume)) {
        reason = problemAt(path, lineNumber, "volume '" + word + "' is not a whole number");
        return false;
      }
      builder.add(name, volume);
      any = true;
    }
    if (!any) {
      reason = problemAt(path, lineNumber, "condition '" + name + "' lists no volume");
      return false;
    }
  }
  if (in.bad()) {
    reason = "cannot read '" + path + "': read error";
    return false;
  }
  if (builder.events() == 0) {
    reason = "cannot read '" + path + "': no condition in the protocol";
    return false;
  }
  builder.finish(path, nrOfVolumes, protocol, notes);
  return true;
}

bool looksLikeEventsTsv(const std::string& path) {
  const std::string suffix = ".tsv";
  if (path.size() >= suffix.size() &&
      path.compare(path.size() - suffix.size(), suffix.size(), suffix) == 0)
    return true;
  std::ifstream in(path, std::ios::binary);
  std::string line;
  while (std::getline(in, line)) {
    if (trim(line).empty()) continue;
    const std::vector<std::string> columns = splitTabs(line);
    return std::find(columns.begin(), columns.end(), "onset") != columns.end();
  }
  return false;
}

std::optional<int> conditionNumber(const ProtocolDocument& protocol, const std::string& choice) {
  for (std::size_t i = 0; i < protocol.conditions.size(); ++i)
    if (protocol.conditions[i].name == choice) return static_cast<int>(i) + 1;
  long long number = 0;
  if (!parseInteger(trim(choice), number)) return std::nullopt;
  return static_cast<int>(std::clamp<long long>(number, INT_MIN + 1LL, INT_MAX));
}

}  // namespace mzhost
