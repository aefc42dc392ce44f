// Fuzzes the confounds reader, and through it the one table reader it shares with the events:
// the bytes as a confounds table, then a choice of its columns against a run of as many
// volumes as the table has rows (and one more). Either the table and the choice come back
// consistent (every column as long as the rows, every kept value a finite number, none of the
// skipped rows kept), or a one-line reason that quotes no more than a short piece of a cell.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "confounds.h"
#include "fuzz_input_file.h"

namespace {

void checkReason(const std::string& reason) {
  // The file's path, the line and column, and two quoted cells of at most about 80 bytes.
  if (reason.empty() || reason.find('\n') != std::string::npos || reason.size() > 600) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzzing::InputFolder& folder = fuzzing::InputFolder::get();
  const std::string path = folder.write("c.tsv", data, size);
  fuzzing::SilenceCheck silence;
  mzhost::ConfoundsTable table;
  std::string reason;
  if (!mzhost::readConfoundsTsv(path, table, reason)) {
    checkReason(reason);
    return 0;
  }
  if (table.columns.size() != table.names.size()) std::abort();
  for (const std::vector<double>& column : table.columns)
    if (static_cast<int>(column.size()) != table.rows()) std::abort();
  const int rows = table.rows();
  for (const std::vector<std::string>& patterns :
       {std::vector<std::string>{"*"}, std::vector<std::string>{"a*", "[0-9]*"}}) {
    for (int volumes : {rows, rows + 1}) {
      const int skip = rows > 2 ? 1 : 0;
      mzhost::SelectedConfounds selected;
      if (!mzhost::selectConfounds(table, patterns, volumes, skip, selected, reason)) {
        checkReason(reason);
        continue;
      }
      if (volumes != rows || selected.names.size() != selected.columns.size()) std::abort();
      for (const std::vector<double>& column : selected.columns) {
        if (static_cast<int>(column.size()) != rows - skip) std::abort();
        for (double v : column)
          if (!std::isfinite(v)) std::abort();
      }
    }
  }
  return 0;
}
