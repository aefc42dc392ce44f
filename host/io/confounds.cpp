#include "confounds.h"

#include <fnmatch.h>

#include <cmath>
#include <limits>

#include "input_file.h"
#include "text_table.h"

namespace mzhost {

namespace {

bool parseCell(const std::string& cell, double& value) {
  if (cell == "n/a") {
    value = std::numeric_limits<double>::quiet_NaN();
    return true;
  }
  return parsePlainDecimal(cell, value);
}

}  // namespace

bool readConfoundsTsv(const std::string& path, ConfoundsTable& table, std::string& reason) {
  table = ConfoundsTable();
  table.path = path;
  TextTable text;
  bool headerChecked = false;
  auto checkHeader = [&](const TextTable& t, std::string& why) {
    headerChecked = true;
    if (t.headerLine == 0) {
      why = cannotRead(path, t.lines == 0 ? "empty file, a confounds table needs a header line"
                                          : "only blank lines, a confounds table needs a "
                                            "header line");
      return false;
    }
    table.names = t.header;
    for (const std::string& name : table.names)
      if (name.empty()) {
        why = cannotRead(path, "the header line has an empty column name");
        return false;
      }
    table.columns.assign(table.names.size(), {});
    return true;
  };
  auto eachRow = [&](const TextTable& t, const TextRow& row, std::string& why) {
    if (!headerChecked && !checkHeader(t, why)) return false;
    const std::vector<std::string>& cells = row.cells;
    if (cells.size() != table.names.size()) {
      why = cannotRead(path, "line " + std::to_string(row.line) + " has " +
                                 std::to_string(cells.size()) + " cells, the header " +
                                 std::to_string(table.names.size()));
      return false;
    }
    for (std::size_t c = 0; c < cells.size(); ++c) {
      double value;
      if (!parseCell(cells[c], value)) {
        why = cannotRead(path, "line " + std::to_string(row.line) + ", column " +
                                   quotedCell(table.names[c]) + ": " + quotedCell(cells[c]) +
                                   " is neither a number nor n/a");
        return false;
      }
      table.columns[c].push_back(value);
    }
    return true;
  };
  if (!readTextTable(path, false, text, eachRow, reason)) return false;
  return headerChecked || checkHeader(text, reason);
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
  // The user's order, then the table's among the columns one pattern matches, each column
  // once: the cleaning takes its regressors in this order, and of two collinear ones sets
  // aside the later.
  std::vector<bool> chosen(table.names.size(), false);
  std::vector<std::size_t> order;
  for (const std::string& pattern : patterns) {
    bool matched = false;
    for (std::size_t c = 0; c < table.names.size(); ++c)
      if (fnmatch(pattern.c_str(), table.names[c].c_str(), 0) == 0) {
        matched = true;
        if (!chosen[c]) order.push_back(c);
        chosen[c] = true;
      }
    if (!matched) {
      reason = "no column of '" + table.path + "' is named " + quotedCell(pattern);
      return false;
    }
  }
  for (std::size_t c : order) {
    const std::vector<double>& column = table.columns[c];
    for (int row = skippedVolumes; row < runVolumes; ++row)
      if (std::isnan(column[row])) {
        reason = "'" + table.path + "', column " + quotedCell(table.names[c]) + ": n/a at volume " +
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
