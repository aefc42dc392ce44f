// The one reader of tab-separated tables: its line ends, byte-order mark and bounds, what a
// number is, and how a cell is quoted in a message. The confounds and events readers built on
// it are tested in test_cleaning.cpp and test_events.cpp, and as mzhost sees them in
// test_bad_inputs.cpp.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "confounds.h"
#include "input_file.h"
#include "support/test_files.h"
#include "text_table.h"

namespace {

using mzhost::TextRow;
using mzhost::TextTable;

struct Read {
  bool ok = false;
  TextTable table;
  std::vector<TextRow> rows;
  std::string reason;
};

Read readTable(const std::string& path, bool trim = false) {
  Read r;
  r.ok = mzhost::readTextTable(
      path, trim, r.table,
      [&r](const TextTable&, const TextRow& row, std::string&) {
        r.rows.push_back(row);
        return true;
      },
      r.reason);
  return r;
}

// Every way a line may end reads as the same table; a byte-order mark is not part of the
// first column's name, and blank lines are passed over.
TEST(TextTable, LineEndsAndByteOrderMarkReadAlike) {
  test_files::TempDir dir("text_table");
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"LF", "a\tb\n1\t2\n3\t4\n"},
      {"CRLF", "a\tb\r\n1\t2\r\n3\t4\r\n"},
      {"CR", "a\tb\r1\t2\r3\t4\r"},
      {"BOM and LF, no last line end",
       "\xEF\xBB\xBF"
       "a\tb\n1\t2\n3\t4"},
      {"blank lines between", "\n \t\na\tb\n\n1\t2\n  \n3\t4\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test_files::writeFile(dir.file("t.tsv"), c.bytes);
    const Read r = readTable(dir.file("t.tsv"));
    ASSERT_TRUE(r.ok) << r.reason;
    EXPECT_EQ(r.table.header, (std::vector<std::string>{"a", "b"}));
    ASSERT_EQ(r.rows.size(), 2u);
    EXPECT_EQ(r.rows[0].cells, (std::vector<std::string>{"1", "2"}));
    EXPECT_EQ(r.rows[1].cells, (std::vector<std::string>{"3", "4"}));
  }
}

TEST(TextTable, RowsKeepTheirLineNumbersAndCellsAreTrimmedOnlyWhenAsked) {
  test_files::TempDir dir("text_table");
  test_files::writeFile(dir.file("t.tsv"), "\nname\tvalue \n\n x \t 1\n");
  for (bool trim : {false, true}) {
    const Read r = readTable(dir.file("t.tsv"), trim);
    ASSERT_TRUE(r.ok) << r.reason;
    EXPECT_EQ(r.table.headerLine, 2u);
    ASSERT_EQ(r.rows.size(), 1u);
    EXPECT_EQ(r.rows[0].line, 4u);
    EXPECT_EQ(r.rows[0].cells[0], trim ? "x" : " x ");
    EXPECT_EQ(r.table.header[1], trim ? "value" : "value ");
  }
}

// What the reader refuses before it reads: anything but a regular file, and files or lines
// beyond the bounds. A visitor's refusal stops the reading with its reason.
TEST(TextTable, RefusesWhatIsNotABoundedRegularFile) {
  test_files::TempDir dir("text_table");
  test_files::writeFile(dir.file("long_line.tsv"),
                        "a\n" + std::string(mzhost::kTextLineLimit + 1, '1') + "\n");
  const struct {
    std::string path;
    const char* problem;
  } cases[] = {
      {"/dev/zero", "it is a device, not a regular file"},
      {dir.path(), "it is a folder, not a file"},
      {dir.file("missing.tsv"), "No such file or directory"},
      {dir.file("long_line.tsv"), "line 2 is longer than the 1 MB a line may hold"},
  };
  for (const auto& c : cases) {
    const Read r = readTable(c.path);
    EXPECT_FALSE(r.ok) << c.path;
    EXPECT_EQ(r.reason, "cannot read '" + c.path + "': " + c.problem);
  }
  test_files::writeFile(dir.file("t.tsv"), "a\n1\n2\n3\n");
  TextTable table;
  std::string reason;
  int seen = 0;
  EXPECT_FALSE(mzhost::readTextTable(
      dir.file("t.tsv"), false, table,
      [&seen](const TextTable&, const TextRow& row, std::string& why) {
        ++seen;
        why = "stopped at line " + std::to_string(row.line);
        return row.line < 3;
      },
      reason));
  EXPECT_EQ(seen, 2);
  EXPECT_EQ(reason, "stopped at line 3");
}

// The numbers of a table are plain decimals; the rows that strtod would take otherwise are the
// ones that matter.
TEST(TextTable, PlainDecimalsOnly) {
  const struct {
    const char* text;
    bool number;
  } cases[] = {
      {"1", true},    {"-1.5", true},  {"+.5", true},  {"5.", true},     {"2e1", true},
      {"1E-3", true}, {"0x10", false}, {"inf", false}, {"nan", false},   {"1e", false},
      {" 1", false},  {"1 ", false},   {"", false},    {".", false},     {"-", false},
      {"1,5", false}, {"1e+", false},  {"INF", false}, {"1.2.3", false}, {"e5", false},
  };
  for (const auto& c : cases) EXPECT_EQ(mzhost::isPlainDecimal(c.text), c.number) << c.text;
  double value = 0;
  EXPECT_TRUE(mzhost::parsePlainDecimal("-2.5e1", value));
  EXPECT_EQ(value, -25.0);
  EXPECT_FALSE(mzhost::parsePlainDecimal("1e400", value));  // finite values only
}

TEST(TextTable, QuotedCellsAreShortAndPrintable) {
  EXPECT_EQ(mzhost::quotedCell("soon"), "'soon'");
  EXPECT_EQ(mzhost::quotedCell(std::string(80, 'x')), "'" + std::string(80, 'x') + "'");
  EXPECT_EQ(mzhost::quotedCell("a\x1b[2Jb"), "'a?[2Jb'");
  const std::string huge(900 * 1024, 'y');
  EXPECT_EQ(mzhost::quotedCell(huge),
            "'" + std::string(mzhost::kQuotedCellBytes, 'y') + "...' (921600 bytes)");
  // A cut never splits a character: after 71 bytes of 'x', byte 72 is the second of an "é".
  std::string accents(71, 'x');
  for (int i = 0; i < 10; ++i) accents += "\xC3\xA9";
  EXPECT_EQ(mzhost::quotedCell(accents), "'" + std::string(71, 'x') + "...' (91 bytes)");
}

// The confounds table through the table reader: what it took wrongly before (a CR-only file,
// a byte-order mark before the first name, a hexadecimal cell) and how it quotes a long cell.
TEST(TextTable, ConfoundsTablesReadAsEveryTable) {
  test_files::TempDir dir("text_table");
  const struct {
    const char* name;
    std::string bytes;
    bool ok;
    const char* problem;
  } cases[] = {
      {"CR line ends", "a\tb\r1\t2\r3\t4\r", true, ""},
      {"byte-order mark",
       "\xEF\xBB\xBF"
       "a\tb\n1\t2\n3\t4\n",
       true, ""},
      {"hexadecimal", "a\tb\n1\t0x10\n3\t4\n", false, "line 2, column 'b': '0x10' is neither"},
      {"infinity", "a\tb\n1\tinf\n3\t4\n", false, "'inf' is neither a number nor n/a"},
      {"only blank lines", "\n\n", false, "only blank lines, a confounds table needs"},
      {"long cell", "a\tb\n1\t" + std::string(5000, 'z') + "\n", false,
       "zzz...' (5000 bytes) is neither"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test_files::writeFile(dir.file("c.tsv"), c.bytes);
    mzhost::ConfoundsTable table;
    std::string reason;
    ASSERT_EQ(mzhost::readConfoundsTsv(dir.file("c.tsv"), table, reason), c.ok) << reason;
    if (c.ok) {
      EXPECT_EQ(table.names, (std::vector<std::string>{"a", "b"}));
      EXPECT_EQ(table.rows(), 2);
      EXPECT_EQ(table.columns[1][1], 4.0);
    } else {
      EXPECT_NE(reason.find(c.problem), std::string::npos) << reason;
      EXPECT_LT(reason.size(), 300u);
    }
  }
}

}  // namespace
