// Byte layouts of the plain matrix and vector files. Expected texts follow C's "%5g" (checked
// with Python's '%5g' formatting on the float values widened to double).
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <locale>
#include <string>
#include <vector>

#include "fuzzy_clustering/arrays.h"
#include "fuzzy_clustering/matrix_files.h"
#include "support/test_files.h"

namespace {

// A directory of its own for each test, removed afterwards: the suites run in parallel.
class MatrixFiles : public ::testing::Test {
 protected:
  // A writable char* file name inside the test's directory.
  char* path(const char* name) {
    // name_ holds only the latest path, so contents() reads the file named last. Each call
    // replaces the string, so a pointer from an earlier call must not be used after the next one.
    name_ = dir_.file(name);
    return name_.data();
  }
  std::string contents() const { return test_files::readFile(name_); }

  test_files::TempDir dir_{"matrix_files_"};
  std::string name_;
};

}  // namespace

TEST_F(MatrixFiles, MatrixWritersShareOneLayout) {
  // Each value is padded to at least five characters and followed by a space, the last in a row
  // included. 1234567 keeps six significant digits, giving 1.23457e+06, which overruns the width
  // instead of being cut.
  const char* want = "    1   0.5 \n   -2 1.23457e+06 \n";
  // Both bounds are inclusive: rows 1 to 2 and columns 1 to 2. WriteFloatMatrix2Txt reads from
  // index 1 and WriteFloatMatrix2File from index 0, so each gets a matrix with its own base and
  // must give the same text.
  float** one = matrix(1, 2, 1, 2);
  one[1][1] = 1.0f;
  one[1][2] = 0.5f;
  one[2][1] = -2.0f;
  one[2][2] = 1234567.0f;
  WriteFloatMatrix2Txt(path("one.txt"), one, 2, 2);
  EXPECT_EQ(contents(), want);

  float** zero = matrix(0, 1, 0, 1);
  zero[0][0] = 1.0f;
  zero[0][1] = 0.5f;
  zero[1][0] = -2.0f;
  zero[1][1] = 1234567.0f;
  WriteFloatMatrix2File(path("zero.txt"), zero, 2, 2);
  EXPECT_EQ(contents(), want);

  // Only the requested block is written: a 1 x 1 corner of the 2 x 2 matrices.
  WriteFloatMatrix2Txt(path("corner1.txt"), one, 1, 1);
  EXPECT_EQ(contents(), "    1 \n");
  WriteFloatMatrix2File(path("corner0.txt"), zero, 1, 1);
  EXPECT_EQ(contents(), "    1 \n");
  free_matrix(one, 1, 2, 1, 2);
  free_matrix(zero, 0, 1, 0, 1);
}

TEST_F(MatrixFiles, VectorWritersByIndexBase) {
  float zeroBased[3] = {0.25f, 100.0f, 0.0001f};
  WriteFloatVector2File(path("v0.txt"), zeroBased, 3);
  EXPECT_EQ(contents(), " 0.25\n  100\n0.0001\n");

  float* oneBased = vector(1, 3);
  oneBased[1] = 0.25f;
  oneBased[2] = 100.0f;
  oneBased[3] = 0.0001f;
  // Vectors go one value to a line, without the space that ends a matrix row. Both one-based
  // writers must give the zero-based writer's text.
  WriteFloatVector2FileOneBased(path("v1.txt"), oneBased, 3);
  EXPECT_EQ(contents(), " 0.25\n  100\n0.0001\n");
  WriteFloatVector2Txt(path("v1b.txt"), oneBased, 3);
  EXPECT_EQ(contents(), " 0.25\n  100\n0.0001\n");
  free_vector(oneBased, 1, 3);
}

// "%g" uses the exponent form when the decimal exponent is below -4 or reaches the precision of 6:
// 100000 stays fixed while 1e6 does not, and 0.0001 stays fixed while 1e-5 does not. 1e-40f is
// subnormal, with fewer significant bits, hence 9.99995e-41.
TEST_F(MatrixFiles, GeneralNotationChoosesFixedOrExponentForm) {
  struct Case {
    float value;
    const char* line;
  };
  // Python '%5g' of each float widened to double.
  const Case cases[] = {
      {1e10f, "1e+10"},
      {123456789.0f, "1.23457e+08"},
      {-0.0001f, "-0.0001"},
      {1e-5f, "1e-05"},
      {100000.0f, "100000"},
      {1e6f, "1e+06"},
      {0.1f, "  0.1"},
      {3.4e38f, "3.4e+38"},
      {1e-40f, "9.99995e-41"},
      {-0.0f, "   -0"},
      {0.123457f, "0.123457"},
      {2.5e-7f, "2.5e-07"},
      {-1234567.0f, "-1.23457e+06"},
  };
  std::vector<float> values;
  std::string want;
  for (const Case& c : cases) {
    values.push_back(c.value);
    want += std::string(c.line) + "\n";
  }
  WriteFloatVector2File(path("forms.txt"), values.data(), static_cast<int>(values.size()));
  EXPECT_EQ(contents(), want);
}

TEST_F(MatrixFiles, EmptyAndZeroSizedWrites) {
  // Bounds 0 to 2 give a 3 x 3 matrix, so a 2 x 2 block lies inside it whether it is read from
  // index 0 or from index 1.
  float** m = matrix(0, 2, 0, 2);
  for (int i = 0; i <= 2; i++)
    for (int j = 0; j <= 2; j++) m[i][j] = 1.0f;
  float v[2] = {1.0f, 2.0f};
  struct Case {
    const char* name;
    std::function<void(char*)> write;
    const char* want;
  };
  // Line ends follow the rows, not the values: two rows of no columns still give two newlines,
  // while no rows or a negative count gives an empty file.
  const Case cases[] = {
      {"matrix no rows", [&](char* f) { WriteFloatMatrix2File(f, m, 0, 2); }, ""},
      {"matrix negative rows", [&](char* f) { WriteFloatMatrix2Txt(f, m, -1, 2); }, ""},
      {"matrix no columns", [&](char* f) { WriteFloatMatrix2File(f, m, 2, 0); }, "\n\n"},
      {"vector empty", [&](char* f) { WriteFloatVector2File(f, v, 0); }, ""},
      {"vector negative", [&](char* f) { WriteFloatVector2Txt(f, v, -3); }, ""},
  };
  for (const Case& c : cases) {
    c.write(path(c.name));
    EXPECT_TRUE(std::filesystem::exists(name_)) << c.name;
    EXPECT_EQ(contents(), c.want) << c.name;
  }
  free_matrix(m, 0, 2, 0, 2);
}

TEST_F(MatrixFiles, ReplacesAnExistingFileAndIgnoresOneThatCannotOpen) {
  float v[3] = {1.0f, 2.0f, 3.0f};
  char* name = path("again.txt");
  WriteFloatVector2File(name, v, 3);
  // The second write is shorter than the first, so any line left over from the old contents would
  // show.
  WriteFloatVector2File(name, v, 1);
  EXPECT_EQ(contents(), "    1\n");

  // This call reassigns name_, so name is not used from here on, and the last check looks at the
  // missing path.
  char* missing = path("no/such/folder/file.txt");
  WriteFloatVector2File(missing, v, 3);
  float** m = matrix(1, 1, 1, 1);
  m[1][1] = 0.0f;
  WriteFloatMatrix2Txt(missing, m, 1, 1);
  free_matrix(m, 1, 1, 1, 1);
  EXPECT_FALSE(std::filesystem::exists(name_));
}

namespace {

// Decimal comma and grouping of thousands, as many national locales have.
struct CommaPunctuation : std::numpunct<char> {
  char do_decimal_point() const override { return ','; }
  char do_thousands_sep() const override { return '.'; }
  // Groups of three digits: under this locale a stream would print 123456 as 123.456 and 0.5 as
  // 0,5.
  std::string do_grouping() const override { return "\3"; }
};

}  // namespace

TEST_F(MatrixFiles, NotationIgnoresTheGlobalLocale) {
  // The locale takes ownership of the facet by reference count, so nothing deletes it here. The
  // previous locale goes back right after the write, before the file is read and compared.
  const std::locale previous =
      std::locale::global(std::locale(std::locale::classic(), new CommaPunctuation));
  float v[2] = {0.5f, 123456.0f};
  WriteFloatVector2File(path("locale.txt"), v, 2);
  std::locale::global(previous);
  EXPECT_EQ(contents(), "  0.5\n123456\n");
}
