// Memory layout of the offset-indexed arrays and the fatal error report.
#include <gtest/gtest.h>

#include "fuzzy_clustering/arrays.h"

TEST(Arrays, VectorCoversExactlyItsRange) {
  float* v = vector(1, 5);
  for (long i = 1; i <= 5; i++) v[i] = static_cast<float>(i);
  EXPECT_EQ(v[1], 1.0f);
  EXPECT_EQ(v[5], 5.0f);
  free_vector(v, 1, 5);
  double* d = dvector(0, 0);
  d[0] = 2.5;
  EXPECT_EQ(d[0], 2.5);
  free_dvector(d, 0, 99);  // the high bound is not used
}

TEST(Arrays, MatrixIsOneRowMajorBlock) {
  float** m = matrix(1, 3, 1, 4);
  // Columns start at 1, so this is the address of m[1][1]. Element [r][c] then lies at (r - 1) * 4
  // + (c - 1), which gives 2 * 4 + 3 = 11 for the last one.
  float* block = m[1] + 1;
  EXPECT_EQ(&m[2][1], block + 4);   // fifth element
  EXPECT_EQ(&m[3][4], block + 11);  // twelfth and last
  free_matrix(m, 1, 3, 1, 4);

  int** z = imatrix(0, 1, 0, 2);
  EXPECT_EQ(&z[1][0], &z[0][0] + 3);
  free_imatrix(z, 0, 1, 0, 2);

  double** one = dmatrix(1, 1, 1, 1);
  one[1][1] = 7.0;
  EXPECT_EQ(one[1][1], 7.0);
  free_dmatrix(one, 1, 1, 1, 1);
}

TEST(Arrays, TensorKeepsTheLastIndexFastest) {
  float*** t = f3tensor(1, 2, 1, 3, 1, 4);
  float* block = t[1][1] + 1;
  EXPECT_EQ(&t[2][1][1], block + 12);
  EXPECT_EQ(&t[1][2][1], block + 4);
  // Each first index spans 3 * 4 = 12 elements and each second index 4, so [2][3][4] is at 12 + 8
  // + 3 = 23.
  EXPECT_EQ(&t[2][3][4], block + 23);
  free_f3tensor(t, 1, 2, 1, 3, 1, 4);

  unsigned char*** c = c3tensor(0, 1, 0, 1, 0, 1);
  EXPECT_EQ(&c[1][1][1], &c[0][0][0] + 7);
  free_c3tensor(c, 0, 1, 0, 1, 0, 1);
}

TEST(Arrays, SubmatrixSharesTheElements) {
  float** a = matrix(1, 6, 1, 5);
  for (long i = 1; i <= 6; i++)
    for (long j = 1; j <= 5; j++) a[i][j] = static_cast<float>(10 * i + j);
  // Takes rows 3 to 5 and columns 2 to 5 and numbers both from 1, so s[i][j] is a[i + 2][j + 1]:
  // s[3][4] is a[5][5], or 55.
  float** s = submatrix(a, 3, 5, 2, 5, 1, 1);
  EXPECT_EQ(s[1][1], 32.0f);
  EXPECT_EQ(s[3][4], 55.0f);
  s[1][1] = -1.0f;
  EXPECT_EQ(a[3][2], -1.0f);
  // Must come before `a` is freed and must leave the elements alone, as they belong to `a`.
  free_submatrix(s, 1, 3, 1, 4);
  EXPECT_EQ(a[6][5], 65.0f);  // still intact and usable
  free_matrix(a, 1, 6, 1, 5);
}

// The array is on the stack, so releasing the matrix may free only its row pointers. Row 2 starts
// at data[3], after the three columns of row 1.
TEST(Arrays, ConvertedMatrixAddressesTheCallersArray) {
  float data[6] = {0, 1, 2, 3, 4, 5};
  float** m = convert_matrix(data, 1, 2, 1, 3);
  EXPECT_EQ(&m[1][1], &data[0]);
  EXPECT_EQ(m[2][1], 3.0f);
  EXPECT_EQ(m[2][3], 5.0f);
  free_convert_matrix(m, 1, 2, 1, 3);
}

// EXPECT_EXIT runs the call in a child process and matches its standard error; the anchors at both
// ends rule out extra output.
TEST(ArraysDeathTest, NrerrorPrintsThreeLinesAndExitsWithOne) {
  char text[] = "allocation failure 2 in matrix()";
  EXPECT_EXIT(nrerror(text), ::testing::ExitedWithCode(1),
              "^Numerical library run-time error...\nallocation failure 2 in matrix\\(\\)\n"
              "...now exiting to system...\n$");
}

TEST(ArraysDeathTest, ExhaustedHeapEndsTheProcess) {
  // Requests no heap can satisfy: their byte sizes exceed the address space.
  EXPECT_EXIT(dmatrix(1, 1L << 62, 1, 1), ::testing::ExitedWithCode(1),
              "^Numerical library run-time error...\nallocation failure 1 in matrix\\(\\)\n"
              "...now exiting to system...\n$");
  // Two rows of pointers fit, so this gets past the first allocation and fails at the elements;
  // the tensor below likewise fails only at its third.
  EXPECT_EXIT(dmatrix(1, 2, 1, 1L << 61), ::testing::ExitedWithCode(1),
              "allocation failure 2 in matrix\\(\\)");
  EXPECT_EXIT(f3tensor(1, 2, 1, 2, 1, 1L << 61), ::testing::ExitedWithCode(1),
              "allocation failure 3 in f3tensor\\(\\)");
  EXPECT_EXIT(vector(1, 1L << 62), ::testing::ExitedWithCode(1),
              "allocation failure in vector\\(\\)");
  // Here the length is 1 - 5 + 1 = -3, which must be reported, unlike the length of 0 in the next
  // test.
  EXPECT_EXIT(ivector(5, 1), ::testing::ExitedWithCode(1), "allocation failure in ivector\\(\\)");
}

// Zero rows or columns: the allocation succeeds and its first row pointer is still stored,
// inside its block; releasing it is then exact. That the release frees what was allocated, and
// no byte outside, is what the sanitized run of the suite (make test-sanitize) checks.
TEST(Arrays, EmptyRangesAllocateAndRelease) {
  float** m = matrix(1, 0, 1, 3);
  ASSERT_NE(m, nullptr);
  free_matrix(m, 1, 0, 1, 3);
  double** d = dmatrix(1, 2, 1, 0);
  ASSERT_NE(d, nullptr);
  EXPECT_NE(d[1], nullptr);
  free_dmatrix(d, 1, 2, 1, 0);
  float*** t = f3tensor(1, 0, 1, 3, 1, 2);
  ASSERT_NE(t, nullptr);
  free_f3tensor(t, 1, 0, 1, 3, 1, 2);
  float data[1] = {0};
  float** c = convert_matrix(data, 1, 0, 1, 1);
  ASSERT_NE(c, nullptr);
  free_convert_matrix(c, 1, 0, 1, 1);
}
