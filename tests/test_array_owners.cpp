// The session's array owners: renumbering a matrix in place.
#include <gtest/gtest.h>

#include <utility>

#include "array_owners.h"

TEST(ArrayOwners, RenumberedMatrixKeepsItsElementsWhereTheyAre) {
  const long before = liveSessionArrays();
  struct Case {
    long rowLow, colLow, newRowLow, newColLow;
  };
  const Case cases[] = {{0, 0, 1, 1}, {1, 1, 0, 0}, {0, 1, -2, 5}, {3, -1, 3, -1}};
  for (const Case& c : cases) {
    FloatMatrix m(c.rowLow, c.rowLow + 3, c.colLow, c.colLow + 4);
    float* address[4][5];
    for (long i = 0; i < 4; i++)
      for (long j = 0; j < 5; j++) {
        m[c.rowLow + i][c.colLow + j] = static_cast<float>(10 * i + j);
        address[i][j] = &m[c.rowLow + i][c.colLow + j];
      }
    m.renumber(c.newRowLow, c.newColLow);
    FloatMatrix moved = std::move(m);  // the new bounds go with the array
    for (long i = 0; i < 4; i++)
      for (long j = 0; j < 5; j++) {
        EXPECT_EQ(&moved[c.newRowLow + i][c.newColLow + j], address[i][j]);
        EXPECT_EQ(moved[c.newRowLow + i][c.newColLow + j], static_cast<float>(10 * i + j));
      }
    EXPECT_EQ(liveSessionArrays(), before + 1);
  }  // each release frees the two blocks of its allocation (the leak checks of CI see them)
  EXPECT_EQ(liveSessionArrays(), before);
  FloatMatrix empty;
  empty.renumber(1, 1);  // holds nothing: nothing to do
  EXPECT_FALSE(empty);
}
