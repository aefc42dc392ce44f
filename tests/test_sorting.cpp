// Sorting, selection, ranks and moments.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "fuzzy_clustering/arrays.h"
#include "fuzzy_clustering/sorting.h"

namespace {

// A 1-based view of a std::vector: element 1 is data()[0]. An empty vector may have no storage
// at all, so it first gets room for one element that the routines never reach.
float* oneBased(std::vector<float>& v) {
  v.reserve(1);
  return v.data() - 1;
}
unsigned short* oneBased(std::vector<unsigned short>& v) {
  v.reserve(1);
  return v.data() - 1;
}

std::uint32_t bitsOf(float f) {
  std::uint32_t w;
  std::memcpy(&w, &f, sizeof w);
  return w;
}

float wordAsFloat(std::uint32_t w) {
  float f;
  std::memcpy(&f, &w, sizeof f);
  return f;
}

// Test series of a given length in several shapes: random, few distinct values (many ties),
// already ascending, descending, and all equal. No NaN and no negative zero, so std::sort's
// order is the one order a correct ascending sort can give.
std::vector<std::vector<float>> seriesOfLength(std::size_t n, std::mt19937& gen) {
  std::uniform_real_distribution<float> spread(-100.0f, 100.0f);
  std::uniform_int_distribution<int> few(1, 3);
  std::vector<std::vector<float>> out(5, std::vector<float>(n));
  for (std::size_t i = 0; i < n; i++) {
    out[0][i] = spread(gen);
    out[1][i] = static_cast<float>(few(gen));
    out[2][i] = static_cast<float>(i);
    out[3][i] = static_cast<float>(n - i);
    out[4][i] = 2.5f;
  }
  return out;
}

std::vector<std::size_t> lengthsToSort() {
  std::vector<std::size_t> lengths;
  for (std::size_t n = 0; n <= 40; n++) lengths.push_back(n);
  for (std::size_t n : {63, 64, 65, 100, 257, 1000, 4096, 20000}) lengths.push_back(n);
  return lengths;
}

}  // namespace

// ---- avevar ---------------------------------------------------------------------------------

struct MomentCase {
  std::vector<float> data;
  float mean, variance;
  const char* source;
};

TEST(Sorting, AvevarMeanAndSampleVariance) {
  const MomentCase cases[] = {
      {{1, 2, 3, 4}, 2.5f, 5.0f / 3.0f, "closed form, divisor n - 1"},
      {{4.25f, 4.25f, 4.25f, 4.25f, 4.25f}, 4.25f, 0.0f, "constant series"},
      {{-1, 1}, 0.0f, 2.0f, "closed form"},
      {{10, 20, 30}, 20.0f, 100.0f, "closed form"},
  };
  for (const MomentCase& c : cases) {
    std::vector<float> d = c.data;
    float mean = -1, var = -1;
    avevar(oneBased(d), d.size(), &mean, &var);
    EXPECT_FLOAT_EQ(mean, c.mean) << c.source;
    EXPECT_FLOAT_EQ(var, c.variance) << c.source;
    EXPECT_EQ(d, c.data) << "the data are left as they were";
  }
}

TEST(Sorting, AvevarOfOneValueAndOfNone) {
  std::vector<float> one = {7.5f};
  float mean = 0, var = 0;
  avevar(oneBased(one), 1, &mean, &var);
  EXPECT_EQ(mean, 7.5f);
  EXPECT_TRUE(std::isnan(var)) << "0 / 0 for a single value";

  float unused = 0;
  avevar(&unused, 0, &mean, &var);
  EXPECT_TRUE(std::isnan(mean));
  EXPECT_TRUE(std::isnan(var));
}

// ---- sort, sort2, hpsort --------------------------------------------------------------------

TEST(Sorting, AllThreeSortsAgreeWithStdSort) {
  std::mt19937 gen(20261218);
  for (std::size_t n : lengthsToSort()) {
    for (const std::vector<float>& series : seriesOfLength(n, gen)) {
      std::vector<float> want = series;
      std::sort(want.begin(), want.end());

      std::vector<float> a = series;
      sort(n, oneBased(a));
      EXPECT_EQ(a, want) << "sort, n = " << n;

      std::vector<float> b = series, carried(n);
      sort2(n, oneBased(b), oneBased(carried));
      EXPECT_EQ(b, want) << "sort2, n = " << n;

      std::vector<float> h = series;
      hpsort(n, oneBased(h));
      EXPECT_EQ(h, want) << "hpsort, n = " << n;
    }
  }
}

TEST(Sorting, Sort2CarriesIntegersBitForBit) {
  std::vector<float> x = {3, 1, 2};
  std::vector<int> y = {1, 2, 3};
  sort2(3, oneBased(x), reinterpret_cast<float*>(y.data()) - 1);
  EXPECT_EQ(x, (std::vector<float>{1, 2, 3}));
  EXPECT_EQ(y, (std::vector<int>{2, 3, 1}));
}

// Over lengths that take both paths, the carried words are a permutation that maps the sorted
// keys back to the originals, and words that read as denormals or signalling NaNs survive.
TEST(Sorting, Sort2MovesTheCarriedWordsWithTheirKeys) {
  std::mt19937 gen(7);
  std::uniform_real_distribution<float> spread(0.0f, 1.0f);
  for (std::size_t n : {2, 7, 8, 9, 50, 1000, 30000}) {
    std::vector<float> x(n), original(n), y(n);
    for (std::size_t i = 0; i < n; i++) {
      x[i] = original[i] = spread(gen);
      // Low bits: the index; high bits: a signalling-NaN exponent pattern on odd indices.
      const std::uint32_t tag = (i % 2) ? 0x7f800000u : 0u;
      y[i] = wordAsFloat(tag | static_cast<std::uint32_t>(i + 1));
    }
    sort2(n, oneBased(x), oneBased(y));
    ASSERT_TRUE(std::is_sorted(x.begin(), x.end())) << n;
    std::vector<bool> seen(n, false);
    for (std::size_t i = 0; i < n; i++) {
      const std::uint32_t w = bitsOf(y[i]);
      const std::uint32_t index = (w & 0x007fffffu) - 1;
      ASSERT_LT(index, n);
      EXPECT_EQ(w & 0xff800000u, (index % 2) ? 0x7f800000u : 0u) << "word altered";
      EXPECT_FALSE(seen[index]) << "index carried twice";
      seen[index] = true;
      EXPECT_EQ(bitsOf(x[i]), bitsOf(original[index])) << "key and word parted, n = " << n;
    }
  }
}

// Seven equal keys are finished by one insertion pass, which keeps their order; eight are
// partitioned first, which moves them. The order for eight follows from tracing the
// median-of-three exchanges and the two scans by hand.
TEST(Sorting, SevenElementsInsertEightPartition) {
  for (std::size_t n = 1; n <= 7; n++) {
    std::vector<float> x(n, 5.0f);
    std::vector<int> y(n);
    for (std::size_t i = 0; i < n; i++) y[i] = static_cast<int>(i + 1);
    std::vector<int> want = y;
    sort2(n, oneBased(x), reinterpret_cast<float*>(y.data()) - 1);
    EXPECT_EQ(y, want) << "n = " << n;
  }
  std::vector<float> x(8, 5.0f);
  std::vector<int> y = {1, 2, 3, 4, 5, 6, 7, 8};
  sort2(8, oneBased(x), reinterpret_cast<float*>(y.data()) - 1);
  EXPECT_EQ(y, (std::vector<int>{1, 6, 7, 4, 5, 2, 3, 8}));
}

TEST(Sorting, InsertionPassKeepsTheOrderOfEqualKeys) {
  std::vector<float> x = {2, 1, 2, 1, 2, 1, 2};
  std::vector<int> y = {1, 2, 3, 4, 5, 6, 7};
  sort2(7, oneBased(x), reinterpret_cast<float*>(y.data()) - 1);
  EXPECT_EQ(x, (std::vector<float>{1, 1, 1, 2, 2, 2, 2}));
  EXPECT_EQ(y, (std::vector<int>{2, 4, 6, 1, 3, 5, 7}));
}

// An empty range touches nothing, not even the element before x[1].
TEST(Sorting, EmptyAndSingleRangesAreLeftAlone) {
  float guard[3] = {9.0f, 8.0f, 7.0f};
  sort(0, guard);
  sort2(0, guard, guard);
  hpsort(0, guard);
  EXPECT_EQ(guard[0], 9.0f);
  EXPECT_EQ(guard[1], 8.0f);
  EXPECT_EQ(guard[2], 7.0f);

  sort(1, guard);
  hpsort(1, guard);
  EXPECT_EQ(guard[1], 8.0f);
}

// ---- select, select_ushort ------------------------------------------------------------------

template <class T>
void expectSelection(const std::vector<T>& original, const char* what) {
  std::vector<T> sorted = original;
  std::sort(sorted.begin(), sorted.end());
  const std::size_t n = original.size();
  for (std::size_t k = 1; k <= n; k++) {
    std::vector<T> x = original;
    T got;
    if constexpr (std::is_same<T, float>::value)
      got = select(k, n, oneBased(x));
    else
      got = select_ushort(k, n, oneBased(x));
    ASSERT_EQ(got, sorted[k - 1]) << what << " n = " << n << " k = " << k;
    EXPECT_EQ(x[k - 1], got);
    for (std::size_t i = 0; i + 1 < k; i++) EXPECT_LE(x[i], got) << what;
    for (std::size_t i = k; i < n; i++) EXPECT_GE(x[i], got) << what;
    std::sort(x.begin(), x.end());
    EXPECT_EQ(x, sorted) << what << ": not a rearrangement";
  }
}

TEST(Sorting, SelectFindsTheKthSmallestAndPartitions) {
  std::mt19937 gen(11);
  for (std::size_t n : {1, 2, 3, 7, 8, 9, 16, 33, 200}) {
    for (const std::vector<float>& series : seriesOfLength(n, gen))
      expectSelection(series, "select");
  }
  std::vector<float> v = {4, -2, 9, 0.5f, 3};
  EXPECT_EQ(select(1, 5, oneBased(v)), -2.0f);
  v = {4, -2, 9, 0.5f, 3};
  EXPECT_EQ(select(5, 5, oneBased(v)), 9.0f);
}

TEST(Sorting, SelectUshortComparesUnsigned) {
  std::mt19937 gen(12);
  std::uniform_int_distribution<int> full(0, 65535);
  for (std::size_t n : {1, 2, 5, 8, 31, 150}) {
    std::vector<unsigned short> x(n);
    for (auto& e : x) e = static_cast<unsigned short>(full(gen));
    expectSelection(x, "select_ushort");
  }
  // 40000 is above the signed 16-bit range: it must still count as the largest.
  std::vector<unsigned short> u = {40000, 3, 65535, 0, 7};
  EXPECT_EQ(select_ushort(5, 5, oneBased(u)), 65535);
  u = {40000, 3, 65535, 0, 7};
  EXPECT_EQ(select_ushort(4, 5, oneBased(u)), 40000);
  u = {40000, 3, 65535, 0, 7};
  EXPECT_EQ(select_ushort(1, 5, oneBased(u)), 0);
}

// ---- crank ----------------------------------------------------------------------------------

struct RankCase {
  std::vector<float> sorted, ranks;
  float tieSum;
};

TEST(Sorting, CrankAveragesTiedRanks) {
  // Ranks and tie sums by hand: a tie group of size t at ranks j..j+t-1 gets j + (t - 1) / 2
  // and adds t^3 - t.
  const RankCase cases[] = {
      {{1, 2, 2, 3}, {1, 2.5f, 2.5f, 4}, 6},
      {{5, 5, 5}, {2, 2, 2}, 24},
      {{1, 2, 3}, {1, 2, 3}, 0},
      {{1, 1, 2, 2}, {1.5f, 1.5f, 3.5f, 3.5f}, 12},
      {{0, 4, 4, 4, 4}, {1, 3.5f, 3.5f, 3.5f, 3.5f}, 60},
      {{-3}, {1}, 0},
  };
  for (const RankCase& c : cases) {
    std::vector<float> w = c.sorted;
    float s = -1;
    crank(w.size(), oneBased(w), &s);
    EXPECT_EQ(w, c.ranks);
    EXPECT_EQ(s, c.tieSum);
  }
}

// ---- eigsrt ---------------------------------------------------------------------------------

TEST(Sorting, EigsrtTakesTheLastOfEqualLargestValues) {
  std::vector<float> d = {1, 3, 3};
  float** v = matrix(1, 3, 1, 3);
  for (int r = 1; r <= 3; r++)
    for (int c = 1; c <= 3; c++) v[r][c] = static_cast<float>(10 * r + c);
  eigsrt(oneBased(d), v, 3);
  EXPECT_EQ(d, (std::vector<float>{3, 3, 1}));
  for (int r = 1; r <= 3; r++) {
    EXPECT_EQ(v[r][1], 10 * r + 3) << "column 1 is the one that held the last 3";
    EXPECT_EQ(v[r][2], 10 * r + 2);
    EXPECT_EQ(v[r][3], 10 * r + 1);
  }
  free_matrix(v, 1, 3, 1, 3);
}

TEST(Sorting, EigsrtOrdersDescendingWithTheColumns) {
  std::mt19937 gen(5);
  std::uniform_real_distribution<float> spread(-1.0f, 1.0f);
  const int n = 12;
  std::vector<float> d(n);
  float** v = matrix(1, n, 1, n);
  for (int c = 0; c < n; c++) d[c] = spread(gen);
  // Column c is tagged by its original eigenvalue, so each column can be traced.
  for (int r = 1; r <= n; r++)
    for (int c = 1; c <= n; c++) v[r][c] = d[c - 1] * static_cast<float>(r);
  eigsrt(oneBased(d), v, n);
  EXPECT_TRUE(std::is_sorted(d.rbegin(), d.rend()));
  for (int r = 1; r <= n; r++)
    for (int c = 1; c <= n; c++) EXPECT_EQ(v[r][c], d[c - 1] * static_cast<float>(r));
  free_matrix(v, 1, n, 1, n);
}
