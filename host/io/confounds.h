// BIDS confounds tables (`*_desc-confounds_timeseries.tsv`): one header line of column names,
// then one tab-separated row per volume of the run, each cell a number or "n/a".
//
// readConfoundsTsv reads the whole table; "n/a" cells become NaN. selectConfounds picks the
// columns that `patterns` name (an exact name or a shell pattern such as "trans_*" or
// "a_comp_cor_0[0-5]", each of which must match at least one column; the columns come in the
// order of the patterns, those one pattern matches in table order, each column once) and checks
// them against the run: the table must have one row per volume of the run as stored (before any
// volume is skipped), and a cell may be "n/a" only in the first `skippedVolumes` rows, which are
// dropped from the result. Both return false with `reason` one line naming the file and the
// problem.
//
// The table is read by the one table reader (text_table.h), with its bounds: a regular file of
// at most 64 MB, lines of at most 1 MB, a byte-order mark skipped, any line end; a cell is a
// plain decimal number (no hexadecimal, inf or nan) or "n/a", and a message quotes at most
// about 80 bytes of it.
#pragma once

#include <string>
#include <vector>

namespace mzhost {

struct ConfoundsTable {
  std::string path;
  std::vector<std::string> names;
  std::vector<std::vector<double>> columns;  // columns[c][row]
  int rows() const { return columns.empty() ? 0 : static_cast<int>(columns[0].size()); }
};

bool readConfoundsTsv(const std::string& path, ConfoundsTable& table, std::string& reason);

struct SelectedConfounds {
  std::vector<std::string> names;
  std::vector<std::vector<double>> columns;  // the kept rows only
};

bool selectConfounds(const ConfoundsTable& table, const std::vector<std::string>& patterns,
                     int runVolumes, int skippedVolumes, SelectedConfounds& selected,
                     std::string& reason);

}  // namespace mzhost
