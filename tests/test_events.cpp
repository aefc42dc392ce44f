// The protocol readers: BIDS events files (onsets in seconds through the TR) and the host's own
// protocol text in volumes, with their rounding, ordering, "n/a" and error rules.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "events.h"
#include "support/test_files.h"

namespace {

using mzhost::ProtocolDocument;
using Starts = std::vector<std::int32_t>;

class Events : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = test_files::makeTempDir("mz_events_"); }
  void TearDown() override { test_files::removeTree(dir_); }

  std::string write(const std::string& name, const std::string& text) {
    const std::string path = dir_ + "/" + name;
    test_files::writeFile(path, text);
    return path;
  }

  std::string dir_;
};

// round(onset / TR) + 1, halves up: closed form.
TEST(StartVolume, RoundsOnsetsToTheNearestVolumeCountedFromOne) {
  struct Case {
    double onset, tr;
    long long volume;
  };
  const Case cases[] = {
      {0, 2, 1},  {2, 2, 2},    {3, 2, 3},     {2.9, 2, 2}, {3.1, 2, 3},
      {-1, 2, 1}, {-1.1, 2, 0}, {45, 1.5, 31}, {0.5, 1, 2}, {10.25, 0.5, 22},
  };
  for (const Case& c : cases)
    EXPECT_EQ(mzhost::startVolumeOfOnset(c.onset, c.tr), c.volume) << c.onset << " / " << c.tr;
}

TEST_F(Events, ConditionsInOrderOfFirstAppearanceWithSortedStarts) {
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
  EXPECT_TRUE(notes.empty());
}

TEST_F(Events, ColumnsInAnyOrderAndOneConditionWithoutTrialType) {
  const std::string path = write("plain.tsv",
                                 "duration\tonset\n"
                                 "1\t6\n"
                                 "1\t0\n");
  ProtocolDocument protocol;
  std::vector<std::string> notes;
  std::string reason;
  ASSERT_TRUE(mzhost::readEventsTsv(path, 1.5, 50, protocol, notes, reason)) << reason;
  ASSERT_EQ(protocol.conditions.size(), 1u);
  EXPECT_EQ(protocol.conditions[0].name, "events");
  EXPECT_EQ(protocol.conditions[0].intervalStarts, (Starts{1, 5}));
}

TEST_F(Events, NotAvailableRowsAndEventsOutsideTheRunAreLeftOutWithANote) {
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
    EXPECT_EQ(reason.rfind("cannot read '" + path + "': ", 0), 0u) << reason;
    EXPECT_NE(reason.find(c.problem), std::string::npos) << reason;
  }
  ProtocolDocument protocol;
  std::vector<std::string> notes;
  std::string reason;
  EXPECT_FALSE(mzhost::readEventsTsv(dir_ + "/missing.tsv", 2.0, 100, protocol, notes, reason));
  EXPECT_NE(reason.find("No such file or directory"), std::string::npos) << reason;
  const std::string fine = write("fine.tsv", "onset\tduration\n4\t2\n");
  EXPECT_FALSE(mzhost::readEventsTsv(fine, 0.0, 100, protocol, notes, reason));
  EXPECT_NE(reason.find("positive TR"), std::string::npos) << reason;
}

TEST_F(Events, ProtocolTextInVolumes) {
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
  for (const Case& c : bad) {
    const std::string file = write("bad.prt", c.text);
    EXPECT_FALSE(mzhost::readProtocolText(file, 100, protocol, notes, reason)) << c.text;
    EXPECT_NE(reason.find(c.problem), std::string::npos) << reason;
  }
}

TEST_F(Events, FormatIsToldByTheNameOrAnOnsetColumn) {
  EXPECT_TRUE(mzhost::looksLikeEventsTsv(write("a.txt", "\nonset\tduration\n1\t1\n")));
  EXPECT_TRUE(mzhost::looksLikeEventsTsv(write("b.prt", "trial_type\tonset\tduration\n")));
  EXPECT_FALSE(mzhost::looksLikeEventsTsv(write("c.prt", "faces: 1 2\n")));
  EXPECT_FALSE(mzhost::looksLikeEventsTsv(write("d.txt", "onset duration\n")));
  // A .tsv is an events file whatever it holds, so that its reader says what is missing.
  EXPECT_TRUE(mzhost::looksLikeEventsTsv(write("e.tsv", "faces: 1 2\n")));
  EXPECT_TRUE(mzhost::looksLikeEventsTsv(dir_ + "/missing.tsv"));
  EXPECT_FALSE(mzhost::looksLikeEventsTsv(dir_ + "/missing.prt"));
}

TEST(ConditionChoice, ANamePicksItsNumberAndANumberPassesThrough) {
  ProtocolDocument protocol;
  protocol.conditions = {{"faces", {1}}, {"houses", {2}}, {"7", {3}}};
  EXPECT_EQ(mzhost::conditionNumber(protocol, "faces"), 1);
  EXPECT_EQ(mzhost::conditionNumber(protocol, "houses"), 2);
  EXPECT_EQ(mzhost::conditionNumber(protocol, "7"), 3);  // the name wins over the number
  EXPECT_EQ(mzhost::conditionNumber(protocol, "2"), 2);
  EXPECT_EQ(mzhost::conditionNumber(protocol, "12"), 12);  // the dialog clamps it
  EXPECT_EQ(mzhost::conditionNumber(protocol, "0"), 0);
  EXPECT_FALSE(mzhost::conditionNumber(protocol, "Faces").has_value());
  EXPECT_FALSE(mzhost::conditionNumber(protocol, "").has_value());
}

}  // namespace
