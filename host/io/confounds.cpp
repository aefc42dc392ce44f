/*
 * Reads a tab-separated table into columns of doubles and picks out the columns and rows a fit may
 * use. readConfoundsTsv rejects any row whose cell count differs from the header's, so all columns
 * end up equally long, which ConfoundsTable::rows and selectConfounds rely on. A missing cell
 * travels between the two as NaN, and selectConfounds decides whether it matters, since it knows
 * which rows are skipped and which columns are wanted.
 */
#include "confounds.h"

#include <fnmatch.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>

namespace mzhost {

namespace {

std::string cannotRead(const std::string& path, const std::string& problem) {
  return "cannot read '" + path + "': " + problem;
}

// Gives one cell more than there are tabs, keeping empty ones: two tabs in a row yield an empty
// cell between them, and an empty line yields a single empty cell.
std::vector<std::string> splitTabs(const std::string& line) {
  std::vector<std::string> cells;
  std::size_t start = 0;
  for (;;) {
    const std::size_t tab = line.find('\t', start);
    cells.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
    if (tab == std::string::npos) return cells;
    start = tab + 1;
  }
}

bool parseCell(const std::string& cell, double& value) {
  if (cell == "n/a") {
    value = std::numeric_limits<double>::quiet_NaN();
    return true;
  }
  // Without this test an empty cell would pass as 0: strtod consumes nothing, and its end pointer
  // then equals the end of the cell.
  if (cell.empty()) return false;
  char* end = nullptr;
  // strtod sets errno on a range error but does not clear it on success, so an old value would
  // reject a good cell.
  errno = 0;
  value = std::strtod(cell.c_str(), &end);
  // The whole cell must be consumed, so "1.5x" fails. strtod also accepts "nan" and "inf";
  // isfinite turns them away, which leaves "n/a" as the only source of NaN in the table.
  return end == cell.c_str() + cell.size() && errno == 0 && std::isfinite(value);
}

}  // namespace

bool readConfoundsTsv(const std::string& path, ConfoundsTable& table, std::string& reason) {
  table = ConfoundsTable();
  table.path = path;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    reason = cannotRead(path, std::strerror(errno));
    return false;
  }
  std::string line;
  if (!std::getline(in, line)) {
    reason = cannotRead(path, "empty file, a confounds table needs a header line");
    return false;
  }
  // Files with CRLF line ends would otherwise leave a '\r' on the last column name, and no plain
  // pattern would match it.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  table.names = splitTabs(line);
  for (const std::string& name : table.names)
    if (name.empty()) {
      reason = cannotRead(path, "the header line has an empty column name");
      return false;
    }
  table.columns.assign(table.names.size(), {});
  int lineNumber = 1;
  while (std::getline(in, line)) {
    ++lineNumber;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // Blank lines add no row but are counted, so the line numbers in messages match the file.
    if (line.empty()) continue;
    const std::vector<std::string> cells = splitTabs(line);
    if (cells.size() != table.names.size()) {
      reason = cannotRead(path, "line " + std::to_string(lineNumber) + " has " +
                                    std::to_string(cells.size()) + " cells, the header " +
                                    std::to_string(table.names.size()));
      return false;
    }
    for (std::size_t c = 0; c < cells.size(); ++c) {
      double value;
      if (!parseCell(cells[c], value)) {
        reason =
            cannotRead(path, "line " + std::to_string(lineNumber) + ", column '" + table.names[c] +
                                 "': '" + cells[c] + "' is neither a number nor n/a");
        return false;
      }
      table.columns[c].push_back(value);
    }
  }
  return true;
}

bool selectConfounds(const ConfoundsTable& table, const std::vector<std::string>& patterns,
                     int runVolumes, int skippedVolumes, SelectedConfounds& selected,
                     std::string& reason) {
  selected = SelectedConfounds();
  if (table.rows() != runVolumes) {
    reason = "'" + table.path + "' has " + std::to_string(table.rows()) + " rows, the run has " +
             std::to_string(runVolumes) + " volumes";
    return false;
  }
  // Flags keep overlapping patterns from selecting a column twice: "trans_*" and "trans_x" both
  // mark trans_x, and it is copied once below.
  std::vector<bool> chosen(table.names.size(), false);
  for (const std::string& pattern : patterns) {
    bool matched = false;
    for (std::size_t c = 0; c < table.names.size(); ++c)
      if (fnmatch(pattern.c_str(), table.names[c].c_str(), 0) == 0) chosen[c] = matched = true;
    if (!matched) {
      reason = "no column of '" + table.path + "' is named '" + pattern + "'";
      return false;
    }
  }
  for (std::size_t c = 0; c < table.names.size(); ++c) {
    if (!chosen[c]) continue;
    const std::vector<double>& column = table.columns[c];
    // Skipped rows are not examined. Volumes are reported from 1, so an n/a in row 0 is volume 1,
    // and skipping 1 volume gets past it.
    for (int row = skippedVolumes; row < runVolumes; ++row)
      if (std::isnan(column[row])) {
        reason = "'" + table.path + "', column '" + table.names[c] + "': n/a at volume " +
                 std::to_string(row + 1) + ", which is not skipped (give --skip-volumes " +
                 std::to_string(row + 1) + " or leave the column out)";
        return false;
      }
    selected.names.push_back(table.names[c]);
    selected.columns.emplace_back(column.begin() + skippedVolumes, column.end());
  }
  return true;
}

}  // namespace mzhost
