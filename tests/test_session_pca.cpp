// The choice of the number of principal components, by number and by share.
#include <gtest/gtest.h>

#include <cstdio>

#include "pca_reduction.h"

TEST(PcaChoice, DefaultNumberIsTwoThirdsRoundedDown) {
  const int cases[][2] = {{1, 0}, {2, 1}, {3, 2}, {4, 2}, {10, 6}, {11, 7}};
  for (const auto& c : cases) EXPECT_EQ(defaultComponentCount(c[0]), c[1]) << "L=" << c[0];
}

// Singular values 7, 2 and 1 (ascending, as sort2 leaves them): sum 10, shares 70, 20, 10.
TEST(PcaChoice, SharesOfSevenTwoOne) {
  const float w[4] = {0.0f, 1.0f, 2.0f, 7.0f};  // w[1..3]
  struct Case {
    float P;
    int K;
  };
  const Case cases[] = {{90.0f, 2}, {85.0f, 2},  {70.0f, 1}, {70.5f, 2},
                        {50.0f, 1}, {100.0f, 3}, {0.0f, 0},  {-5.0f, 0}};
  for (const Case& c : cases) EXPECT_EQ(componentsForShare(w, 3, c.P), c.K) << "P=" << c.P;

  EXPECT_EQ(retainedShare(w, 3, 2), 90.0f);
  char line[64];
  std::snprintf(line, sizeof line, "%f", retainedShare(w, 3, 2));
  EXPECT_STREQ(line, "90.000000");
  EXPECT_EQ(retainedShare(w, 3, 1), 70.0f);
  EXPECT_EQ(retainedShare(w, 3, 3), 100.0f);
}

// Singular values 12, 41, 44: their float shares add up to 99.999992 (NumPy float32, adding
// 44, 41, 12 times 100 over 97 in that order), so asking for 100 percent keeps all three and
// never more.
TEST(PcaChoice, SharesThatNeverReachTheTargetKeepAllComponents) {
  const float w[4] = {0.0f, 12.0f, 41.0f, 44.0f};
  EXPECT_LT(retainedShare(w, 3, 3), 100.0f);
  EXPECT_EQ(componentsForShare(w, 3, 100.0f), 3);
  EXPECT_EQ(componentsForShare(w, 3, 1000.0f), 3);
}
