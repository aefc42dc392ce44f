#include "events.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>

#include "input_file.h"
#include "text.h"
#include "text_table.h"

namespace mzhost {

namespace {

const char* const kNotAvailable = "n/a";

// A finite plain decimal number filling the whole text (text_table.h).
bool parseNumber(const std::string& text, double& value) { return parsePlainDecimal(text, value); }

// The end pointer must reach the end of the text, which refuses "12a" and "1.5"; errno catches
// values too large for a long long. `value` is overwritten even when the result is false.
bool parseInteger(const std::string& text, long long& value) {
  if (text.empty()) return false;
  char* end = nullptr;
  errno = 0;
  value = std::strtoll(text.c_str(), &end, 10);
  return end == text.c_str() + text.size() && errno == 0;
}

std::string problemAt(const std::string& path, std::size_t line, const std::string& problem) {
  return cannotRead(path, "line " + std::to_string(line) + ": " + problem);
}

// Collects start volumes per condition in order of first appearance, then sorts each and drops
// those outside the run.
class ProtocolBuilder {
 public:
  // A new name takes the next free slot in both vectors, a known one reuses its slot. The same
  // volume given twice is stored twice.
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
                        (dropped == 1 ? "" : "s") + " of condition " + quotedCell(names_[i]) +
                        " start outside volumes 1.." + std::to_string(nrOfVolumes) + " and " +
                        (dropped == 1 ? "is" : "are") + " left out");
      protocol.conditions.push_back(std::move(condition));
    }
  }

 private:
  // Maps a name to its position in names_ and starts_, which grow together and must stay the same
  // length. The map sorts by name, so the order of first appearance lives in names_.
  std::map<std::string, std::size_t> index_;
  std::vector<std::string> names_;
  std::vector<std::vector<long long>> starts_;
  // Counts every add(), including volumes finish() will drop.
  std::size_t events_ = 0;
};

}  // namespace

long long startVolumeOfOnset(double onsetSeconds, double trSeconds) {
  // With a TR of 2 s, an onset at 3 s gives floor(1.5 + 0.5) = 2 and so volume 3; 2.9 s gives
  // floor(1.95) = 1 and volume 2.
  const double volumes = std::floor(onsetSeconds / trSeconds + 0.5);
  // Casting a double that does not fit is undefined, so extreme values become sentinels that
  // finish() drops as outside the run. The negated comparisons also catch NaN, which ends up as
  // LLONG_MIN.
  if (!(volumes > static_cast<double>(INT_MIN)) || !(volumes < static_cast<double>(INT_MAX)))
    return volumes > 0 ? LLONG_MAX : LLONG_MIN;
  return static_cast<long long>(volumes) + 1;
}

namespace {

// The columns an events file's header line names.
struct EventColumns {
  // Zero-based positions in the header line; -1 means the column is absent.
  int onset = -1, duration = -1, type = -1;
  std::size_t count = 0;   // columns in the header line
  std::size_t needed = 0;  // a row must have at least this many
};

// The columns of the table's header line; false with the reason when there is none or a
// column is missing.
bool readEventColumns(const TextTable& table, EventColumns& columns, std::string& reason) {
  const std::string& path = table.path;
  const std::vector<std::string>& names = table.header;
  if (table.headerLine == 0) {
    reason =
        cannotRead(path, table.lines == 0 ? "empty file, an events file needs a header line"
                                          : "only blank lines, an events file needs a header line");
    return false;
  }
  auto columnOf = [&](const char* name) -> int {
    auto it = std::find(names.begin(), names.end(), name);
    return it == names.end() ? -1 : static_cast<int>(it - names.begin());
  };
  columns.onset = columnOf("onset");
  columns.duration = columnOf("duration");
  columns.type = columnOf("trial_type");
  columns.count = names.size();
  for (const auto& [column, name] : {std::pair<int, const char*>{columns.onset, "onset"},
                                     std::pair<int, const char*>{columns.duration, "duration"}}) {
    if (column < 0) {
      reason = cannotRead(path, std::string("no column '") + name + "' in the header line");
      return false;
    }
  }
  columns.needed =
      static_cast<std::size_t>(std::max({columns.onset, columns.duration, columns.type})) + 1;
  return true;
}

// What one row of an events file gives.
enum class RowOutcome { Event, SkippedOnset, SkippedType, Error };

RowOutcome readEventRow(const std::string& path, std::size_t lineNumber,
                        const std::vector<std::string>& fields, const EventColumns& columns,
                        std::string& type, double& onset, std::string& reason) {
  if (fields.size() < columns.needed) {
    reason = problemAt(path, lineNumber,
                       std::to_string(fields.size()) + " columns, the header names " +
                           std::to_string(columns.count));
    return RowOutcome::Error;
  }
  const std::string& onsetText = fields[columns.onset];
  const std::string& durationText = fields[columns.duration];
  double duration = 0;
  if (durationText != kNotAvailable && !parseNumber(durationText, duration)) {
    reason =
        problemAt(path, lineNumber, "duration " + quotedCell(durationText) + " is not a number");
    return RowOutcome::Error;
  }
  if (onsetText == kNotAvailable) return RowOutcome::SkippedOnset;
  if (!parseNumber(onsetText, onset)) {
    reason = problemAt(path, lineNumber, "onset " + quotedCell(onsetText) + " is not a number");
    return RowOutcome::Error;
  }
  type = "events";
  if (columns.type >= 0) {
    type = fields[columns.type];
    if (type == kNotAvailable || type.empty()) return RowOutcome::SkippedType;
  }
  return RowOutcome::Event;
}

// The events of a protocol text line "NAME: V1 V2 ...", added to `builder`.
bool readProtocolLine(const std::string& path, std::size_t lineNumber, const std::string& text,
                      ProtocolBuilder& builder, std::string& reason) {
  // Volumes hold no colon, so the last one ends the name.
  const std::size_t colon = text.rfind(':');
  if (colon == std::string::npos) {
    // A comma-separated events table (a spreadsheet's export) is the likely mistake here.
    const bool csv =
        (path.size() >= 4 && lowered(path.substr(path.size() - 4)) == ".csv") ||
        (text.find(',') != std::string::npos && lowered(text).find("onset") != std::string::npos);
    reason = problemAt(path, lineNumber,
                       csv ? "events must be a tab-separated file (.tsv) with columns onset and "
                             "duration (and trial_type), not comma-separated; or a protocol "
                             "text of lines 'NAME: VOLUME ...'"
                           : "expected 'NAME: VOLUME ...'");
    return false;
  }
  const std::string name = trimmed(text.substr(0, colon));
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
      reason = problemAt(path, lineNumber, "volume " + quotedCell(word) + " is not a whole number");
      return false;
    }
    builder.add(name, volume);
    any = true;
  }
  if (!any) {
    reason = problemAt(path, lineNumber, "condition " + quotedCell(name) + " lists no volume");
    return false;
  }
  return true;
}

}  // namespace

bool readEventsTsv(const std::string& path, double trSeconds, int nrOfVolumes,
                   ProtocolDocument& protocol, std::vector<std::string>& notes,
                   std::string& reason) {
  if (!(trSeconds > 0) || !std::isfinite(trSeconds)) {
    reason = cannotRead(path, "onsets in seconds need a positive TR");
    return false;
  }
  TextTable table;
  EventColumns columns;
  ProtocolBuilder builder;
  std::size_t skippedOnset = 0, skippedType = 0;
  bool headerChecked = false;
  auto eachRow = [&](const TextTable& t, const TextRow& row, std::string& why) {
    if (!headerChecked && !readEventColumns(t, columns, why)) return false;
    headerChecked = true;
    std::string type;
    double onset = 0;
    switch (readEventRow(path, row.line, row.cells, columns, type, onset, why)) {
      case RowOutcome::Error:
        return false;
      case RowOutcome::SkippedOnset:
        ++skippedOnset;
        break;
      case RowOutcome::SkippedType:
        ++skippedType;
        break;
      case RowOutcome::Event:
        builder.add(type, startVolumeOfOnset(onset, trSeconds));
        break;
    }
    return true;
  };
  if (!readTextTable(path, true, table, eachRow, reason)) return false;
  if (!headerChecked && !readEventColumns(table, columns, reason)) return false;
  if (builder.events() == 0) {
    reason = cannotRead(path, "no event with an onset and a condition");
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
  std::vector<std::string> lines;
  if (!readTextLines(path, lines, reason)) return false;
  ProtocolBuilder builder;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string text = trimmed(lines[i]);
    // The '#' test looks at the trimmed text, not the raw line.
    if (text.empty() || text[0] == '#') continue;
    if (!readProtocolLine(path, i + 1, text, builder, reason)) return false;
  }
  if (builder.events() == 0) {
    reason = cannotRead(path, "no condition in the protocol");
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
  TextTable table;
  std::string ignored;
  if (!readTextTable(
          path, true, table, [](const TextTable&, const TextRow&, std::string&) { return false; },
          ignored) &&
      table.headerLine == 0)
    return false;
  return std::find(table.header.begin(), table.header.end(), "onset") != table.header.end();
}

std::optional<int> conditionNumber(const ProtocolDocument& protocol, const std::string& choice) {
  // Names go first, so a condition called "2" is found by name even if it is not the second.
  for (std::size_t i = 0; i < protocol.conditions.size(); ++i)
    if (protocol.conditions[i].name == choice) return static_cast<int>(i) + 1;
  long long number = 0;
  if (!parseInteger(trimmed(choice), number)) return std::nullopt;
  // Clamping keeps the narrowing from wrapping: 5000000000 becomes INT_MAX.
  return static_cast<int>(std::clamp<long long>(number, INT_MIN + 1LL, INT_MAX));
}

}  // namespace mzhost
