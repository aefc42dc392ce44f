// Design matrix files: the writer's layout byte for byte, the reader's fixed fields, a round
// trip of values that fit those fields, and a reader that stays inside its rows and lines
// whatever the file holds.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <locale>
#include <string>

#include "fuzzy_clustering/arrays.h"
#include "fuzzy_clustering/design_matrix.h"
#include "support/test_files.h"

namespace {

const char kHeader3x2[] =
    "FileVersion:     2\n"
    "Type:            DesignMatrix\n"
    "NrOfPredictors:  3\n"
    "NrOfDataPoints:  2\n"
    "\n"
    "\"TC1\" \"TC2\" \"TC3\" \n";

const float kSentinel = 42.0f;

// A directory of its own for each test, removed afterwards: the suites run in parallel.
class DesignMatrix : public ::testing::Test {
 protected:
  void TearDown() override {
    if (m_) free_matrix(m_, 0, rows_ - 1, 0, columns_ - 1);
  }

  char* path(const char* name) {
    name_ = dir_.file(name);
    return name_.data();
  }
  std::string contents() const { return test_files::readFile(name_); }
  // Writes `text` to a file of the test's directory and returns its name.
  char* file(const char* name, const std::string& text) {
    char* p = path(name);
    test_files::writeFile(name_, text);
    return p;
  }
  // A 0-based rows x columns matrix filled with the sentinel, released in TearDown.
  float** sentinelMatrix(int rows, int columns) {
    rows_ = rows;
    columns_ = columns;
    m_ = matrix(0, rows - 1, 0, columns - 1);
    for (int i = 0; i < rows; i++)
      for (int j = 0; j < columns; j++) m_[i][j] = kSentinel;
    return m_;
  }

  test_files::TempDir dir_{"design_matrix_"};
  std::string name_;
  float** m_ = nullptr;
  int rows_ = 0, columns_ = 0;
};

// A file with the given count text after "NrOfPredictors:  " and the given data lines.
std::string designFile(const std::string& count, const std::string& data) {
  return "FileVersion:     2\nType:            DesignMatrix\nNrOfPredictors:  " + count +
         "\nNrOfDataPoints:  9\n\n\"TC1\" \n" + data;
}

}  // namespace

TEST_F(DesignMatrix, WriterLayout) {
  float** m = sentinelMatrix(2, 3);
  const float values[2][3] = {{1, 2, 3}, {0.5f, -0.25f, 0.00001f}};
  for (int i = 0; i < 2; i++)
    for (int j = 0; j < 3; j++) m[i][j] = values[i][j];
  WriteFloatMatrix2Rtc(path("two.rtc"), m, 2, 3);
  EXPECT_EQ(contents(), std::string(kHeader3x2) + "    1     2     3 \n  0.5 -0.25 1e-05 \n");

  WriteFloatMatrix2Rtc(path("no_predictors.rtc"), m, 2, 0);
  EXPECT_EQ(contents(),
            "FileVersion:     2\nType:            DesignMatrix\nNrOfPredictors:  0\n"
            "NrOfDataPoints:  2\n\n\n\n\n");

  WriteFloatMatrix2Rtc(path("no_points.rtc"), m, 0, 3);
  EXPECT_EQ(contents(),
            "FileVersion:     2\nType:            DesignMatrix\nNrOfPredictors:  3\n"
            "NrOfDataPoints:  0\n\n\"TC1\" \"TC2\" \"TC3\" \n");

  // Counts of two digits and values in exponent form (C "%5g").
  float** wide = matrix(0, 0, 0, 11);
  for (int j = 0; j < 12; j++) wide[0][j] = j == 0 ? 1234567.0f : static_cast<float>(j);
  WriteFloatMatrix2Rtc(path("wide.rtc"), wide, 1, 12);
  const std::string text = contents();
  EXPECT_NE(text.find("NrOfPredictors:  12\nNrOfDataPoints:  1\n"), std::string::npos);
  EXPECT_NE(text.find("\"TC10\" \"TC11\" \"TC12\" \n1.23457e+06     1     2 "), std::string::npos);
  free_matrix(wide, 0, 0, 0, 11);
}

TEST_F(DesignMatrix, WriterReplacesAFileAndIgnoresOneThatCannotOpen) {
  float** m = sentinelMatrix(1, 1);
  file("old.rtc", std::string(500, 'x'));
  WriteFloatMatrix2Rtc(path("old.rtc"), m, 0, 0);
  EXPECT_EQ(contents(),
            "FileVersion:     2\nType:            DesignMatrix\nNrOfPredictors:  0\n"
            "NrOfDataPoints:  0\n\n\n");
  WriteFloatMatrix2Rtc(path("no/such/folder/x.rtc"), m, 1, 1);
  EXPECT_FALSE(std::filesystem::exists(name_));
}

TEST_F(DesignMatrix, ReaderTakesFixedFields) {
  struct Case {
    const char* name;
    std::string count, data;
    int columns;
    float want[4];
  };
  // Closed forms: each field is its digit and six decimals; missing columns are zero.
  const Case cases[] = {
      {"two into four", "2", "0.500000 -1.250000\n", 4, {0.5f, -1.25f, 0, 0}},
      {"negative tiny, next at 10", "2", "-0.000001 0.250000 \n", 2, {-1e-6f, 0.25f}},
      {"two-digit count takes its first", "12", "0.100000 0.200000\n", 2, {0.1f, 0}},
      {"no predictors", "0", "9.999999 9.999999\n", 3, {0, 0, 0}},
      {"extremes", "3", "9.999999 -9.999999 0.000000 \n", 3, {9.999999f, -9.999999f, 0}},
      {"separator and point not examined",
       "2",
       "3x141593|-2,718282|\n",
       2,
       {3.141593f, -2.718282f}},
  };
  for (const Case& c : cases) {
    float** m = matrix(0, 0, 0, c.columns - 1);
    for (int j = 0; j < c.columns; j++) m[0][j] = kSentinel;
    EXPECT_TRUE(
        ReadFloatMatrixFromRtc(file("in.rtc", designFile(c.count, c.data)), m, 1, c.columns))
        << c.name;
    for (int j = 0; j < c.columns; j++)
      EXPECT_FLOAT_EQ(m[0][j], c.want[j]) << c.name << " [" << j << "]";
    free_matrix(m, 0, 0, 0, c.columns - 1);
  }
  // -0.000001 is read as the nearest float: 1 / 10^6 in single precision.
  float** m = sentinelMatrix(1, 1);
  ASSERT_TRUE(ReadFloatMatrixFromRtc(file("tiny.rtc", designFile("1", "-0.000001\n")), m, 1, 1));
  EXPECT_EQ(m[0][0], -1e-6f);
}

TEST_F(DesignMatrix, ReaderWithoutRowsOrFile) {
  float** m = sentinelMatrix(1, 2);
  EXPECT_TRUE(ReadFloatMatrixFromRtc(file("header.rtc", designFile("2", "")), m, 0, 2));
  EXPECT_FALSE(ReadFloatMatrixFromRtc(path("absent.rtc"), m, 1, 2));
  EXPECT_EQ(m[0][0], kSentinel);
  EXPECT_EQ(m[0][1], kSentinel);
}

TEST_F(DesignMatrix, RoundTripOfValuesThatFitTheFields) {
  // Values in [0.1, 1) with a non-zero sixth digit print as one digit, a point and six
  // decimals, the reader's field.
  const float values[4][3] = {{0.123457f, -0.654321f, 0.999999f},
                              {0.100001f, -0.333333f, 0.271828f},
                              {-0.999999f, 0.555555f, -0.707107f},
                              {0.314159f, 0.161803f, -0.141421f}};
  float** out = matrix(0, 3, 0, 2);
  for (int i = 0; i < 4; i++)
    for (int j = 0; j < 3; j++) out[i][j] = values[i][j];
  char* name = path("round.rtc");
  WriteFloatMatrix2Rtc(name, out, 4, 3);
  float** in = sentinelMatrix(4, 3);
  ASSERT_TRUE(ReadFloatMatrixFromRtc(name, in, 4, 3));
  for (int i = 0; i < 4; i++)
    for (int j = 0; j < 3; j++) EXPECT_FLOAT_EQ(in[i][j], values[i][j]) << i << "," << j;
  free_matrix(out, 0, 3, 0, 2);
}

TEST_F(DesignMatrix, ReaderRefusesACountThatIsNotADigit) {
  const std::string counts[] = {"x", " 3", "-1", "", "\xff"};
  float** m = sentinelMatrix(1, 2);
  for (const std::string& count : counts) {
    EXPECT_FALSE(
        ReadFloatMatrixFromRtc(file("bad.rtc", designFile(count, "0.500000 0.500000\n")), m, 1, 2))
        << "count '" << count << "'";
    EXPECT_EQ(m[0][0], kSentinel) << "count '" << count << "'";
    EXPECT_EQ(m[0][1], kSentinel) << "count '" << count << "'";
  }
  // A file that ends before its third line has no count at all.
  EXPECT_FALSE(ReadFloatMatrixFromRtc(file("cut.rtc", "FileVersion:     2\nType:  DesignMatrix\n"),
                                      m, 1, 2));
  EXPECT_EQ(m[0][0], kSentinel);
}

TEST_F(DesignMatrix, ReaderFillsOnlyTheColumnsAsked) {
  // Three predictors in the file, two columns per row: the row after them must stay intact.
  float** m = sentinelMatrix(3, 2);
  const char* name = "three.rtc";
  ASSERT_TRUE(ReadFloatMatrixFromRtc(
      file(name, designFile("3", "0.100000 0.200000 0.300000\n0.400000 0.500000 0.600000\n")), m, 2,
      2));
  EXPECT_FLOAT_EQ(m[0][0], 0.1f);
  EXPECT_FLOAT_EQ(m[0][1], 0.2f);
  EXPECT_FLOAT_EQ(m[1][0], 0.4f);
  EXPECT_FLOAT_EQ(m[1][1], 0.5f);
  EXPECT_EQ(m[2][0], kSentinel);
  EXPECT_EQ(m[2][1], kSentinel);
}

TEST_F(DesignMatrix, ReaderZeroesTheRowsOfAFileThatEndsEarly) {
  float** m = sentinelMatrix(3, 2);
  EXPECT_FALSE(
      ReadFloatMatrixFromRtc(file("short.rtc", designFile("2", "0.500000 -0.750000")), m, 3, 2));
  EXPECT_FLOAT_EQ(m[0][0], 0.5f);
  EXPECT_FLOAT_EQ(m[0][1], -0.75f);
  for (int i = 1; i < 3; i++)
    for (int j = 0; j < 2; j++) EXPECT_EQ(m[i][j], 0.0f) << i << "," << j;

  // A file that ends inside its header has no data line at all.
  float** n = matrix(0, 0, 0, 1);
  n[0][0] = n[0][1] = kSentinel;
  EXPECT_FALSE(ReadFloatMatrixFromRtc(
      file("header_only.rtc",
           "FileVersion:     2\nType:            DesignMatrix\nNrOfPredictors:  2\n"),
      n, 1, 2));
  EXPECT_EQ(n[0][0], 0.0f);
  EXPECT_EQ(n[0][1], 0.0f);
  free_matrix(n, 0, 0, 0, 1);
}

TEST_F(DesignMatrix, ReaderNeverReadsPastALine) {
  // After a full line, shorter lines must not show its leftovers: characters past a line's end
  // read as the digit 0.
  float** m = sentinelMatrix(5, 3);
  const std::string data =
      "0.111111 -0.222222 0.333333\n"
      "0.750000\n"
      "-0.2\n"
      "\n"
      "0.400000 0.5";
  ASSERT_TRUE(ReadFloatMatrixFromRtc(file("ragged.rtc", designFile("3", data)), m, 5, 3));
  const float want[5][3] = {
      {0.111111f, -0.222222f, 0.333333f}, {0.75f, 0, 0}, {-0.2f, 0, 0}, {0, 0, 0}, {0.4f, 0.5f, 0}};
  for (int i = 0; i < 5; i++)
    for (int j = 0; j < 3; j++) EXPECT_FLOAT_EQ(m[i][j], want[i][j]) << i << "," << j;
}

TEST_F(DesignMatrix, ReaderTakesLongLinesWholeAndCarriageReturnsAsLineEnds) {
  float** m = sentinelMatrix(2, 2);
  const std::string longLine = "0.100000 0.200000" + std::string(300, ' ') + "\n";
  ASSERT_TRUE(ReadFloatMatrixFromRtc(
      file("long.rtc", designFile("2", longLine + "0.300000 0.400000\n")), m, 2, 2));
  EXPECT_FLOAT_EQ(m[0][0], 0.1f);
  EXPECT_FLOAT_EQ(m[0][1], 0.2f);
  EXPECT_FLOAT_EQ(m[1][0], 0.3f);
  EXPECT_FLOAT_EQ(m[1][1], 0.4f);

  const std::string crlf =
      "FileVersion:     2\r\nType:            DesignMatrix\r\nNrOfPredictors:  2\r\n"
      "NrOfDataPoints:  1\r\n\r\n\"TC1\" \"TC2\" \r\n0.600000\r\n";
  ASSERT_TRUE(ReadFloatMatrixFromRtc(file("crlf.rtc", crlf), m, 1, 2));
  EXPECT_FLOAT_EQ(m[0][0], 0.6f);
  EXPECT_EQ(m[0][1], 0.0f);  // not -0 from a carriage return taken as a sign
  EXPECT_FALSE(std::signbit(m[0][1]));
}

namespace {

struct CommaPunctuation : std::numpunct<char> {
  char do_decimal_point() const override { return ','; }
  char do_thousands_sep() const override { return '.'; }
  std::string do_grouping() const override { return "\1"; }
};

}  // namespace

TEST_F(DesignMatrix, WriterIgnoresTheGlobalLocale) {
  // With grouping after every digit and a decimal comma, a locale-bound writer would print
  // "1.2" for twelve and "0,5" for one half.
  float** m = sentinelMatrix(1, 12);
  m[0][0] = 0.5f;
  const std::locale previous =
      std::locale::global(std::locale(std::locale::classic(), new CommaPunctuation));
  WriteFloatMatrix2Rtc(path("locale.rtc"), m, 1, 12);
  std::locale::global(previous);
  const std::string text = contents();
  EXPECT_NE(text.find("NrOfPredictors:  12\n"), std::string::npos);
  EXPECT_NE(text.find("\"TC12\" \n  0.5    42 "), std::string::npos);
}
