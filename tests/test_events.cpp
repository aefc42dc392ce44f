// The protocol readers: BIDS events files (onsets in seconds through the TR) and the host's own
// protocol text in volumes, with their rounding, ordering, "n/a" and error rules.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "events.h"
#include "input_file.h"
#include "support/test_files.h"

namespace {

using mzhost::ProtocolDocument;
using Starts = std::vector<std::int32_t>;

// Feeds small hand-written files to two protocol readers and checks what they hand back. Each
// fixture test writes its text into a fresh directory and passes the path to readEventsTsv, with a
// TR, or to readProtocolText, which needs none because its numbers are volumes already. Both
// readers take the run's length in volumes and report through three outputs: the conditions with
// sorted start volumes, notes on events left out, and a reason when they return false. The format
// test and the two plain tests cover the helpers around the readers: telling the formats apart,
// turning an onset into a volume, and looking up a condition by name or number.
class Events : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = test_files::makeTempDir("mz_events_"); }
  void TearDown() override { test_files::removeTree(dir_); }

  // Returns the full path, not just the name, because the readers quote the path they were given
  // and the tests compare their messages against it.
  std::string write(const std::string& name, const std::string& text) {
    const std::string path = dir_ + "/" + name;
    test_files::writeFile(path, text);
    return path;
  }

  // Also serves as an input itself: the refusal test passes the directory where a file is
  // expected.
  std::string dir_;
};

// round(onset / TR) + 1, halves up: closed form.
TEST(StartVolume, RoundsOnsetsToTheNearestVolumeCountedFromOne) {
  struct Case {
    double onset, tr;
    long long volume;
  };
  // The halves show the direction of rounding: 3 / 2 = 1.5 goes up to 2, giving volume 3, and -1 /
  // 2 = -0.5 goes up to 0, giving volume 1, where rounding away from zero would give 0. The result
  // is not clamped to the run: -1.1 / 2 = -0.55 rounds to -1 and gives volume 0, which is left to
  // the reader to drop.
  const Case cases[] = {
      {0, 2, 1},  {2, 2, 2},    {3, 2, 3},     {2.9, 2, 2}, {3.1, 2, 3},
      {-1, 2, 1}, {-1.1, 2, 0}, {45, 1.5, 31}, {0.5, 1, 2}, {10.25, 0.5, 22},
  };
  for (const Case& c : cases)
    EXPECT_EQ(mzhost::startVolumeOfOnset(c.onset, c.tr), c.volume) << c.onset << " / " << c.tr;
}

TEST_F(Events, ConditionsInOrderOfFirstAppearanceWithSortedStarts) {
  // Rows are out of time order on purpose. At TR 2 the houses onsets 10, 30 and 0 become volumes
  // 6, 16 and 1, and the faces onsets 4 and 20 become 3 and 11. Houses comes first because its row
  // does, although faces has the earlier name and houses the earliest onset only in the last row.
  // That last row follows a blank line and ends in CRLF.
  const std::string path = write("events.tsv",
                                 "onset\tduration\ttrial_type\tresponse_time\n"
                                 "10\t2\thouses\t0.5\n"
                                 "4\t2\tfaces\tn/a\n"
                                 "30.0\tn/a\thouses\t0.4\n"
                                 "20\t2\tfaces\t0.6\n"
                                 "\n"
                                 "0\t2\thouses\t0.7\r\n");
  ProtocolDocument protocol;
  std::vector<std::string> notes;
  std::string reason;
  ASSERT_TRUE(mzhost::readEventsTsv(path, 2.0, 100, protocol, notes, reason)) << reason;
  ASSERT_EQ(protocol.conditions.size(), 2u);
  EXPECT_EQ(protocol.conditions[0].name, "houses");
  EXPECT_EQ(protocol.conditions[0].intervalStarts, (Starts{1, 6, 16}));
  EXPECT_EQ(protocol.conditions[1].name, "faces");
  EXPECT_EQ(protocol.conditions[1].intervalStarts, (Starts{3, 11}));
  // An "n/a" duration or an "n/a" in an extra column neither drops the row nor earns a note, and
  // the blank line is passed over silently.
  EXPECT_TRUE(notes.empty());
}

TEST_F(Events, ColumnsInAnyOrderAndOneConditionWithoutTrialType) {
  // Columns are found by their header names, so swapping them must not swap the values: onset 6 at
  // TR 1.5 is 4 volumes in, which is volume 5. Reading the first column instead would give 1 /
  // 1.5, volume 2, for both rows.
  const std::string path = write("plain.tsv",
                                 "duration\tonset\n"
                                 "1\t6\n"
                                 "1\t0\n");
  ProtocolDocument protocol;
  std::vector<std::string> notes;
  std::string reason;
  ASSERT_TRUE(mzhost::readEventsTsv(path, 1.5, 50, protocol, notes, reason)) << reason;
  ASSERT_EQ(protocol.conditions.size(), 1u);
  // The name given to the single condition when the file has no trial_type column.
  EXPECT_EQ(protocol.conditions[0].name, "events");
  EXPECT_EQ(protocol.conditions[0].intervalStarts, (Starts{1, 5}));
}

TEST_F(Events, NotAvailableRowsAndEventsOutsideTheRunAreLeftOutWithANote) {
  // Only the third row survives: 8 / 2 + 1 = 5. Onset -10 gives volume -4 and onset 500 gives 251,
  // both outside 1..100.
  const std::string path = write("gaps.tsv",
                                 "onset\tduration\ttrial_type\n"
                                 "n/a\t2\tfaces\n"
                                 "8\t2\tn/a\n"
                                 "8\t2\tfaces\n"
                                 "-10\t2\tfaces\n"
                                 "500\t2\tfaces\n");
  ProtocolDocument protocol;
  std::vector<std::string> notes;
  std::string reason;
  ASSERT_TRUE(mzhost::readEventsTsv(path, 2.0, 100, protocol, notes, reason)) << reason;
  ASSERT_EQ(protocol.conditions.size(), 1u);
  EXPECT_EQ(protocol.conditions[0].intervalStarts, (Starts{5}));
  // Five rows, four of them dropped, yet three notes: the two events outside the run share one
  // note that carries their count and condition.
  ASSERT_EQ(notes.size(), 3u);
  EXPECT_NE(notes[0].find("onset n/a"), std::string::npos) << notes[0];
  EXPECT_NE(notes[1].find("trial_type n/a"), std::string::npos) << notes[1];
  EXPECT_NE(notes[2].find("2 events of condition 'faces' start outside volumes 1..100"),
            std::string::npos)
      << notes[2];
}

TEST_F(Events, UnusableFilesAreNamedWithTheirProblem) {
  struct Case {
    const char* name;
    const char* text;
    const char* problem;
  };
  const Case cases[] = {
      {"no_onset.tsv", "duration\ttrial_type\n2\tfaces\n", "no column 'onset'"},
      {"no_duration.tsv", "onset\ttrial_type\n2\tfaces\n", "no column 'duration'"},
      {"bad_onset.tsv", "onset\tduration\n4\t2\nsoon\t2\n", "line 3: onset 'soon' is not a number"},
      {"bad_duration.tsv", "onset\tduration\n4\tlong\n", "line 2: duration 'long'"},
      {"short_row.tsv", "onset\tduration\ttrial_type\n4\t2\n", "line 2: 2 columns"},
      {"empty.tsv", "", "empty file"},
      {"only_na.tsv", "onset\tduration\nn/a\t1\n", "no event"},
  };
  for (const Case& c : cases) {
    const std::string path = write(c.name, c.text);
    ProtocolDocument protocol;
    std::vector<std::string> notes;
    std::string reason;
    EXPECT_FALSE(mzhost::readEventsTsv(path, 2.0, 100, protocol, notes, reason)) << c.name;
    // Searching backwards from position 0 can match only at the start, so this checks that the
    // message begins with the path.
    EXPECT_EQ(reason.rfind("cannot read '" + path + "': ", 0), 0u) << reason;
    EXPECT_NE(reason.find(c.problem), std::string::npos) << reason;
  }
  ProtocolDocument protocol;
  std::vector<std::string> notes;
  std::string reason;
  EXPECT_FALSE(mzhost::readEventsTsv(dir_ + "/missing.tsv", 2.0, 100, protocol, notes, reason));
  EXPECT_NE(reason.find("No such file or directory"), std::string::npos) << reason;
  // The file itself is readable, so the zero TR, by which onsets would be divided, is the one
  // thing left to refuse.
  const std::string fine = write("fine.tsv", "onset\tduration\n4\t2\n");
  EXPECT_FALSE(mzhost::readEventsTsv(fine, 0.0, 100, protocol, notes, reason));
  EXPECT_NE(reason.find("positive TR"), std::string::npos) << reason;
}

// Onsets and durations are decimal numbers only: what strtod takes beyond them (hexadecimal,
// infinities, not-a-number) and what it takes in part ("1e" as 1) are the row's error.
TEST_F(Events, OnlyDecimalNumbersAreOnsets) {
  struct Case {
    const char* onset;
    // The marker is exactly -1, not any negative value: the case "-2" has to be read.
    double seconds;  // -1: refused
  };
  // The refused forms include a number too large for a double (1e400), a decimal comma and a digit
  // outside ASCII. The accepted ones allow a sign, a bare point on either side of the digits and
  // either case of the exponent letter.
  const Case cases[] = {
      {"10", 10},     {"+10", 10},    {"-2", -2},    {"10.", 10},   {".5", 0.5}, {"1e1", 10},
      {"2.5E+1", 25}, {"250e-1", 25}, {"0x10", -1},  {"0X1p4", -1}, {"inf", -1}, {"-Infinity", -1},
      {"nan", -1},    {"NAN(1)", -1}, {"1e", -1},    {"1e+", -1},   {".", -1},   {"+", -1},
      {"1.5.2", -1},  {"1,5", -1},    {"1e400", -1}, {"١", -1},
  };
  for (const Case& c : cases) {
    // TR 0.5 s: the start volume 2 * onset + 1 tells the value read.
    const std::string path =
        write("events.tsv", std::string("onset\tduration\n") + c.onset + "\t1\n");
    ProtocolDocument protocol;
    std::vector<std::string> notes;
    std::string reason;
    const bool read = mzhost::readEventsTsv(path, 0.5, 1000, protocol, notes, reason);
    // Onset -2 gives volume -3, outside the run, and the call still succeeds: an event dropped for
    // its position is not an error. With no start left to compare, the branches below check
    // nothing more for it.
    EXPECT_EQ(read, c.seconds != -1) << c.onset << ": " << reason;
    if (!read) {
      EXPECT_NE(reason.find(std::string("line 2: onset '") + c.onset + "' is not a number"),
                std::string::npos)
          << reason;
    } else if (c.seconds >= 0) {
      ASSERT_EQ(protocol.conditions.size(), 1u) << c.onset;
      EXPECT_EQ(protocol.conditions[0].intervalStarts,
                (Starts{static_cast<std::int32_t>(2 * c.seconds + 1)}))
          << c.onset;
    }
  }
}

// Text as other systems write it: a UTF-8 byte-order mark, CR-only or CRLF line ends.
TEST_F(Events, ByteOrderMarkAndEveryLineEndReadAlike) {
  const std::string events = "onset\tduration\ttrial_type\n4\t2\tfaces\n10\t2\thouses\n";
  const std::string protocol = "faces: 3\nhouses: 6\n";
  // Builds four versions of a text: as given, with a byte-order mark, with CR alone, and with both
  // a mark and CRLF. The mark sits directly before the first header or condition name, so a reader
  // that kept it would not recognise "onset" or would return a name other than "faces".
  auto variants = [](const std::string& text) {
    std::string cr = text, crlf;
    std::replace(cr.begin(), cr.end(), '\n', '\r');
    for (char c : text) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    return std::vector<std::string>{text, "\xEF\xBB\xBF" + text, cr, "\xEF\xBB\xBF" + crlf};
  };
  for (const std::string& text : variants(events)) {
    ProtocolDocument read;
    std::vector<std::string> notes;
    std::string reason;
    ASSERT_TRUE(mzhost::readEventsTsv(write("e.tsv", text), 2.0, 100, read, notes, reason))
        << reason;
    ASSERT_EQ(read.conditions.size(), 2u);
    EXPECT_EQ(read.conditions[0].name, "faces");
    EXPECT_EQ(read.conditions[1].intervalStarts, (Starts{6}));
    // Uses a .txt name because .tsv is accepted by name alone; here the header has to be
    // recognised through the mark and the line ends.
    EXPECT_TRUE(mzhost::looksLikeEventsTsv(write("e.txt", text)));
  }
  for (const std::string& text : variants(protocol)) {
    ProtocolDocument read;
    std::vector<std::string> notes;
    std::string reason;
    ASSERT_TRUE(mzhost::readProtocolText(write("p.prt", text), 100, read, notes, reason)) << reason;
    ASSERT_EQ(read.conditions.size(), 2u);
    EXPECT_EQ(read.conditions[0].name, "faces");
    EXPECT_EQ(read.conditions[1].name, "houses");
    EXPECT_EQ(read.conditions[1].intervalStarts, (Starts{6}));
  }
}

// A text input is bounded: one line and the whole file. The large file is sparse, so it costs
// no disk space; it is refused by its size before it is read.
TEST_F(Events, OverlongLinesAndFilesAreRefused) {
  const std::string longLine = write(
      "long.tsv", "onset\tduration\n" + std::string(mzhost::kTextLineLimit + 1, '1') + "\t1\n");
  const std::string large = write("large.tsv", "onset\tduration\n");
  // Growing the file by truncate puts it one byte over the limit. This is asserted because without
  // the growth the file would be a small one with only a header, refused for another reason.
  ASSERT_EQ(::truncate(large.c_str(), static_cast<off_t>(mzhost::kTextFileLimit) + 1), 0);
  struct Case {
    std::string path;
    const char* problem;
  };
  // Both readers must give the same whole message for each path, so the checks below compare for
  // equality instead of searching for a part.
  const Case cases[] = {
      {longLine, "line 2 is longer than the 1 MB a line may hold"},
      {large, "larger than the 64 MB a text input may hold"},
      {dir_, "it is a folder, not a file"},
      {"/dev/null", "it is a device, not a regular file"},
  };
  for (const Case& c : cases) {
    ProtocolDocument protocol;
    std::vector<std::string> notes;
    std::string reason;
    EXPECT_FALSE(mzhost::readEventsTsv(c.path, 2.0, 100, protocol, notes, reason)) << c.path;
    EXPECT_EQ(reason, "cannot read '" + c.path + "': " + c.problem);
    EXPECT_FALSE(mzhost::readProtocolText(c.path, 100, protocol, notes, reason)) << c.path;
    EXPECT_EQ(reason, "cannot read '" + c.path + "': " + c.problem);
  }
}

TEST_F(Events, ProtocolTextInVolumes) {
  // Volumes may be separated by spaces, commas or tabs, and blanks around a name are trimmed. The
  // second faces line adds to the first condition instead of starting another, so 40, 5, 20 and 60
  // end up as one sorted list, with volume 0 dropped.
  const std::string path = write("run.prt",
                                 "# volumes from 1\n"
                                 "faces: 40 5, 20\n"
                                 "\n"
                                 "  houses : 12\t30\n"
                                 "faces: 60 0\n"
                                 "rest: 1 999\n");
  ProtocolDocument protocol;
  std::vector<std::string> notes;
  std::string reason;
  ASSERT_TRUE(mzhost::readProtocolText(path, 100, protocol, notes, reason)) << reason;
  ASSERT_EQ(protocol.conditions.size(), 3u);
  EXPECT_EQ(protocol.conditions[0].name, "faces");
  EXPECT_EQ(protocol.conditions[0].intervalStarts, (Starts{5, 20, 40, 60}));
  EXPECT_EQ(protocol.conditions[1].name, "houses");
  EXPECT_EQ(protocol.conditions[1].intervalStarts, (Starts{12, 30}));
  EXPECT_EQ(protocol.conditions[2].intervalStarts, (Starts{1}));
  EXPECT_EQ(notes.size(), 2u);  // volume 0 of faces, 999 of rest

  struct Case {
    const char* text;
    const char* problem;
  };
  const Case bad[] = {
      {"faces 1 2 3\n", "line 1: expected 'NAME: VOLUME ...'"},
      {"faces: 1 2.5\n", "volume '2.5' is not a whole number"},
      {": 4\n", "needs a name"},
      {"# nothing\n", "no condition"},
      {"faces:\n", "lists no volume"},
  };
  // The document and notes still hold the results of the good file, so only the return value and
  // the reason are checked here.
  for (const Case& c : bad) {
    const std::string file = write("bad.prt", c.text);
    EXPECT_FALSE(mzhost::readProtocolText(file, 100, protocol, notes, reason)) << c.text;
    EXPECT_NE(reason.find(c.problem), std::string::npos) << reason;
  }
}

TEST_F(Events, FormatIsToldByTheNameOrAnOnsetColumn) {
  // A blank line before the header does not hide it, and in the next case the column counts
  // wherever it stands, even under a .prt name. Words separated by spaces are not columns, so
  // "onset duration" is refused.
  EXPECT_TRUE(mzhost::looksLikeEventsTsv(write("a.txt", "\nonset\tduration\n1\t1\n")));
  EXPECT_TRUE(mzhost::looksLikeEventsTsv(write("b.prt", "trial_type\tonset\tduration\n")));
  EXPECT_FALSE(mzhost::looksLikeEventsTsv(write("c.prt", "faces: 1 2\n")));
  EXPECT_FALSE(mzhost::looksLikeEventsTsv(write("d.txt", "onset duration\n")));
  // A .tsv is an events file whatever it holds, so that its reader says what is missing.
  EXPECT_TRUE(mzhost::looksLikeEventsTsv(write("e.tsv", "faces: 1 2\n")));
  // The name decides without the file being there; with any other extension a file that cannot be
  // read gives false.
  EXPECT_TRUE(mzhost::looksLikeEventsTsv(dir_ + "/missing.tsv"));
  EXPECT_FALSE(mzhost::looksLikeEventsTsv(dir_ + "/missing.prt"));
}

TEST(ConditionChoice, ANamePicksItsNumberAndANumberPassesThrough) {
  ProtocolDocument protocol;
  // The third condition is named "7" so that name and number disagree: looking up "7" must give 3,
  // its position counted from 1.
  protocol.conditions = {{"faces", {1}}, {"houses", {2}}, {"7", {3}}};
  EXPECT_EQ(mzhost::conditionNumber(protocol, "faces"), 1);
  EXPECT_EQ(mzhost::conditionNumber(protocol, "houses"), 2);
  EXPECT_EQ(mzhost::conditionNumber(protocol, "7"), 3);  // the name wins over the number
  EXPECT_EQ(mzhost::conditionNumber(protocol, "2"), 2);
  EXPECT_EQ(mzhost::conditionNumber(protocol, "12"), 12);  // the dialog clamps it
  // Zero passes through like any other number, so a caller must tell "not found" by the empty
  // optional, not by a zero. Names match by exact case, which leaves "Faces" without a number.
  EXPECT_EQ(mzhost::conditionNumber(protocol, "0"), 0);
  EXPECT_FALSE(mzhost::conditionNumber(protocol, "Faces").has_value());
  EXPECT_FALSE(mzhost::conditionNumber(protocol, "").has_value());
}

}  // namespace
