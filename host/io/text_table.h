// The one reader of tab-separated tables (events files, confounds tables), and the two things
// every table reader says alike: what a number is, and how a cell is quoted in a message.
//
// readTextTable reads `path` through readTextLines (input_file.h), so a table is a regular
// file of at most 64 MB with lines of at most 1 MB, a UTF-8 byte-order mark is skipped and
// "\n", "\r\n" and a lone "\r" all end a line. Blank lines (nothing but blanks and tabs) are
// passed over; the first other line is the header, every later one a row, handed to `eachRow`
// in order as soon as it is split (so that a table of many small cells is never held as cells
// at once); `eachRow` returns false, with the reason set, to stop the reading. Cells are split
// at tabs; with `trimCells`, blanks at either end of a cell are dropped. False with `reason`
// ("cannot read 'FILE': ...") when the file cannot be read or `eachRow` stopped; an empty
// table is not an error here (each reader says what it needs).
//
// isPlainDecimal: an optional sign, digits with an optional decimal point (a digit on at
// least one side) and an optional exponent ("1.5", "-.5", "2e1"). Hexadecimal, "inf", "nan",
// blanks and a dangling exponent are not numbers, though strtod would take them.
// parsePlainDecimal: such a number whose value is finite.
//
// quotedCell: the cell in single quotes as a message shows it, at most about 80 bytes: a
// longer cell is cut (never inside a UTF-8 sequence) and says how long it was, and control
// bytes are shown as '?', so that a hostile cell can neither flood nor steer a terminal.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace mzhost {

struct TextTable {
  std::string path;
  std::size_t lines = 0;       // in the file, blank ones included
  std::size_t headerLine = 0;  // 0: the file holds no line that is not blank
  std::vector<std::string> header;
};

struct TextRow {
  std::size_t line = 0;  // its 1-based line number in the file
  std::vector<std::string> cells;
};

// Called with the header already read into the table.
using TextRowVisitor =
    std::function<bool(const TextTable& table, const TextRow& row, std::string& reason)>;

bool readTextTable(const std::string& path, bool trimCells, TextTable& table,
                   const TextRowVisitor& eachRow, std::string& reason);

bool isPlainDecimal(const std::string& text);
bool parsePlainDecimal(const std::string& text, double& value);

constexpr std::size_t kQuotedCellBytes = 72;  // what a message shows of a longer cell
std::string quotedCell(const std::string& cell);

}  // namespace mzhost
