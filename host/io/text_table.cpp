#include "text_table.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "input_file.h"
#include "text.h"

namespace mzhost {

namespace {

bool blank(const std::string& line) { return line.find_first_not_of(" \t") == std::string::npos; }

std::vector<std::string> splitTabs(const std::string& line, bool trimCells) {
  std::vector<std::string> cells;
  std::size_t start = 0;
  for (;;) {
    const std::size_t tab = line.find('\t', start);
    std::string cell = line.substr(start, tab == std::string::npos ? tab : tab - start);
    cells.push_back(trimCells ? trimmed(cell) : std::move(cell));
    if (tab == std::string::npos) return cells;
    start = tab + 1;
  }
}

}  // namespace

bool readTextTable(const std::string& path, bool trimCells, TextTable& table,
                   const TextRowVisitor& eachRow, std::string& reason) {
  table = TextTable();
  table.path = path;
  std::vector<std::string> lines;
  if (!readTextLines(path, lines, reason)) return false;
  table.lines = lines.size();
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (blank(lines[i])) continue;
    TextRow row{i + 1, splitTabs(lines[i], trimCells)};
    std::string().swap(lines[i]);  // split now: its text is not needed again
    if (table.headerLine == 0) {
      table.headerLine = row.line;
      table.header = std::move(row.cells);
    } else if (!eachRow(table, row, reason)) {
      return false;
    }
  }
  return true;
}

bool isPlainDecimal(const std::string& text) {
  std::size_t i = 0;
  const std::size_t n = text.size();
  auto digits = [&] {
    const std::size_t from = i;
    while (i < n && text[i] >= '0' && text[i] <= '9') ++i;
    return i - from;
  };
  if (i < n && (text[i] == '+' || text[i] == '-')) ++i;
  std::size_t mantissa = digits();
  if (i < n && text[i] == '.') {
    ++i;
    mantissa += digits();
  }
  if (mantissa == 0) return false;
  if (i < n && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < n && (text[i] == '+' || text[i] == '-')) ++i;
    if (digits() == 0) return false;
  }
  return i == n;
}

// Its value is strtod's: the host never sets a locale, so the decimal point is '.'.
bool parsePlainDecimal(const std::string& text, double& value) {
  if (!isPlainDecimal(text)) return false;
  errno = 0;
  value = std::strtod(text.c_str(), nullptr);
  return errno == 0 && std::isfinite(value);
}

std::string quotedCell(const std::string& cell) {
  // Up to 80 bytes are shown whole; a longer cell shows its first kQuotedCellBytes.
  const bool cut = cell.size() > kQuotedCellBytes + 8;
  std::size_t shown = cut ? kQuotedCellBytes : cell.size();
  // Back off to the start of a UTF-8 sequence, so the cut leaves no broken character.
  while (cut && shown > 0 && (static_cast<unsigned char>(cell[shown]) & 0xC0) == 0x80) --shown;
  std::string out = "'";
  for (std::size_t i = 0; i < shown; ++i) {
    const unsigned char c = static_cast<unsigned char>(cell[i]);
    out += c < 0x20 || c == 0x7f ? '?' : static_cast<char>(c);
  }
  out += cut ? "...' (" + std::to_string(cell.size()) + " bytes)" : "'";
  return out;
}

}  // namespace mzhost
