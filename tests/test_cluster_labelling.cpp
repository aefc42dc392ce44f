// Spatial cluster labelling: the index-list utilities, nclu3D and the clustered share per map.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "arrays.h"
#include "cluster_labelling.h"
#include "nclu3d_oracle.h"

namespace {

using Voxel = std::array<int, 3>;

// Coordinate rows coords[v][0..2] as the labeller takes them.
class Coordinates {
 public:
  explicit Coordinates(const std::vector<Voxel>& voxels)
      : n_(static_cast<int>(voxels.size())), m_(imatrix(0, n_ - 1, 0, 2)) {
    for (int v = 0; v < n_; v++)
      for (int a = 0; a < 3; a++) m_[v][a] = voxels[v][a];
  }
  ~Coordinates() { free_imatrix(m_, 0, n_ - 1, 0, 2); }
  Coordinates(const Coordinates&) = delete;
  Coordinates& operator=(const Coordinates&) = delete;
  operator int**() { return m_; }

 private:
  int n_;
  int** m_;
};

std::vector<int> listOf(int* list, int count) {
  std::vector<int> v(list, list + count);
  std::free(list);
  return v;
}

struct Labelling {
  int kept;
  std::vector<int> result;
};

Labelling label(std::vector<float> map, const std::vector<Voxel>& voxels, float threshold,
                int minSize) {
  Coordinates coords(voxels);
  Labelling l{0, std::vector<int>(map.size(), -7)};
  l.kept =
      nclu3D(map.data(), coords, static_cast<int>(map.size()), threshold, minSize, l.result.data());
  return l;
}

// Lowers the address-space limit of this (death-test child) process to its current size plus
// `headroom` bytes, so that any larger heap request fails.
void capAddressSpace(std::size_t headroom) {
  long pages = 0;
  std::FILE* statm = std::fopen("/proc/self/statm", "r");
  ASSERT_NE(statm, nullptr);
  ASSERT_EQ(std::fscanf(statm, "%ld", &pages), 1);
  std::fclose(statm);
  rlimit limit;
  getrlimit(RLIMIT_AS, &limit);
  limit.rlim_cur =
      static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + headroom;
  setrlimit(RLIMIT_AS, &limit);
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
const bool kSanitizedHeap = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
const bool kSanitizedHeap = true;
#else
const bool kSanitizedHeap = false;
#endif
#else
const bool kSanitizedHeap = false;
#endif

}  // namespace

TEST(ClusterLabelling, ExtremesReportTheirFirstPosition) {
  struct Case {
    std::vector<int> v;
    int minimum, minPosition, maximum, maxPosition;
  };
  const Case cases[] = {
      {{3, 1, 1}, 1, 1, 3, 0},
      {{2, 5, 5}, 2, 0, 5, 1},
      {{-4}, -4, 0, -4, 0},
      {{7, 7, 7}, 7, 0, 7, 0},
  };
  for (const Case& c : cases) {
    std::vector<int> v = c.v;
    int position = -1;
    EXPECT_EQ(FindMinimum(v.data(), static_cast<int>(v.size()), position), c.minimum);
    EXPECT_EQ(position, c.minPosition);
    EXPECT_EQ(FindMaximum(v.data(), static_cast<int>(v.size()), position), c.maximum);
    EXPECT_EQ(position, c.maxPosition);
  }
}

TEST(ClusterLabelling, IndexListsSelectAndConcatenate) {
  float values[] = {1, 2, 3};
  int ints[] = {1, 2, 3};
  struct Case {
    int mode;
    float constant;
    std::vector<int> want;
  };
  const Case cases[] = {
      {0, 2.0f, {0}}, {1, 2.0f, {1}},       {2, 2.0f, {2}}, {7, 2.0f, {2}},
      {2, 5.0f, {}},  {0, 5.0f, {0, 1, 2}}, {1, 2.5f, {}},  {2, 1.5f, {1, 2}},
  };
  for (const Case& c : cases) {
    int count = -1;
    int* list = CompareVec2Const(c.mode, values, 3, c.constant, count);
    EXPECT_EQ(listOf(list, count), c.want) << "mode " << c.mode << ", constant " << c.constant;
    count = -1;
    list = CompareiVec2Const(c.mode, ints, 3, c.constant, count);
    EXPECT_EQ(listOf(list, count), c.want)
        << "int values, mode " << c.mode << ", constant " << c.constant;
  }

  int a[] = {1, 2}, c[] = {3};
  int* joined = ConcatenateVector(a, 2, nullptr, 0, c, 1);
  EXPECT_EQ(listOf(joined, 3), (std::vector<int>{1, 2, 3}));
  int* empty = ConcatenateVector(nullptr, 0, nullptr, 0, nullptr, 0);
  EXPECT_EQ(empty, nullptr);
  std::free(empty);
}

TEST(ClusterLabellingDeathTest, ExhaustedHeapInIndexListsEndsTheProcess) {
  if (kSanitizedHeap) GTEST_SKIP() << "the sanitizer's allocator reports failed requests itself";
  const int kValues = 1 << 22;  // a 16 MB list against 4 MB of headroom
  EXPECT_EXIT(
      {
        std::vector<float> v(kValues, 1.0f);
        capAddressSpace(4u << 20);
        int count;
        CompareVec2Const(2, v.data(), kValues, 0.0f, count);
      },
      ::testing::ExitedWithCode(1),
      "^Numerical library run-time error...\nallocation failure in CompareVec2Const\\(\\)\n"
      "...now exiting to system...\n$");
  EXPECT_EXIT(
      {
        std::vector<int> v(kValues, 1);
        capAddressSpace(4u << 20);
        int count;
        CompareiVec2Const(1, v.data(), kValues, 1.0f, count);
      },
      ::testing::ExitedWithCode(1), "allocation failure in CompareiVec2Const\\(\\)");
  EXPECT_EXIT(
      {
        capAddressSpace(4u << 20);
        int one = 1;  // never read: the 3 GB request fails first
        ConcatenateVector(&one, 1 << 28, &one, 1 << 28, &one, 1 << 28);
      },
      ::testing::ExitedWithCode(1), "allocation failure in ConcatenateVector\\(\\)");
}

TEST(ClusterLabelling, NoSupraThresholdVoxelLeavesTheResultAlone) {
  // A value equal to the threshold is not above it.
  const Labelling l = label({0.5f, 1.0f, -3}, {{{0, 0, 0}}, {{1, 0, 0}}, {{2, 0, 0}}}, 1.0f, 1);
  EXPECT_EQ(l.kept, 0);
  EXPECT_EQ(l.result, (std::vector<int>{-7, -7, -7}));
}

TEST(ClusterLabelling, SmallClustersAreDropped) {
  // A 2 x 2 square in slice 0, one isolated voxel, and one voxel below the threshold that
  // touches the square.
  const std::vector<Voxel> voxels = {{{0, 0, 0}}, {{1, 0, 0}}, {{0, 1, 0}},
                                     {{1, 1, 0}}, {{5, 5, 5}}, {{0, 0, 1}}};
  const std::vector<float> map = {5, 5, 5, 5, 5, 0.1f};
  struct Case {
    int minSize, kept;
    std::vector<int> result;
  };
  const Case cases[] = {
      {2, 1, {4, 4, 4, 4, 0, 0}}, {4, 1, {4, 4, 4, 4, 0, 0}}, {5, 0, {0, 0, 0, 0, 0, 0}},
      {1, 2, {4, 4, 4, 4, 1, 0}}, {0, 2, {4, 4, 4, 4, 1, 0}}, {-3, 2, {4, 4, 4, 4, 1, 0}},
  };
  for (const Case& c : cases) {
    const Labelling l = label(map, voxels, 1.0f, c.minSize);
    EXPECT_EQ(l.kept, c.kept) << "minimum size " << c.minSize;
    EXPECT_EQ(l.result, c.result) << "minimum size " << c.minSize;
  }
}

TEST(ClusterLabelling, VoxelsTouchInTheTwentySixNeighbourhood) {
  for (int dx = -2; dx <= 2; dx++) {
    for (int dy = -2; dy <= 2; dy++) {
      for (int dz = -2; dz <= 2; dz++) {
        if (dx == 0 && dy == 0 && dz == 0) continue;
        const bool touch = std::abs(dx) <= 1 && std::abs(dy) <= 1 && std::abs(dz) <= 1;
        const Labelling l = label({2, 2}, {{{4, 4, 4}}, {{4 + dx, 4 + dy, 4 + dz}}}, 1.0f, 1);
        EXPECT_EQ(l.kept, touch ? 1 : 2) << dx << "," << dy << "," << dz;
        const int size = touch ? 2 : 1;
        EXPECT_EQ(l.result, (std::vector<int>{size, size})) << dx << "," << dy << "," << dz;
      }
    }
  }
}

TEST(ClusterLabelling, GroupingDependsOnStorageOrder) {
  struct Case {
    std::vector<int> x;
    int kept, size;
    const char* why;
  };
  const Case cases[] = {
      {{0, 3, 1, 2}, 2, 2, "seeds x = 0 and x = 3; x = 1 and 2 are never seeds"},
      {{0, 1, 2, 3}, 1, 4, "each seed reaches the next voxel"},
      {{0, 2, 1}, 1, 3, "the second seed meets a labelled voxel: the groups merge"},
      {{3, 0, 2, 1}, 2, 2, "mirror image of the first case"},
  };
  for (const Case& c : cases) {
    std::vector<Voxel> voxels;
    for (int x : c.x) voxels.push_back({{x, 0, 0}});
    const Labelling l = label(std::vector<float>(c.x.size(), 1.0f), voxels, 0.5f, 1);
    EXPECT_EQ(l.kept, c.kept) << c.why;
    EXPECT_EQ(l.result, std::vector<int>(c.x.size(), c.size)) << c.why;
  }
}

TEST(ClusterLabelling, EqualsTheTranscribedRuleOnRandomMaps) {
  std::mt19937 rng(20261218);
  std::uniform_real_distribution<float> value(-1.0f, 2.0f);
  for (int trial = 0; trial < 3000; trial++) {
    const int n = 1 + static_cast<int>(rng() % 48);
    // Small grids make touching likely; duplicate coordinates are allowed and touch.
    const int extent = 1 + static_cast<int>(rng() % 5);
    std::uniform_int_distribution<int> coordinate(-1, extent);
    std::vector<Voxel> voxels(static_cast<std::size_t>(n));
    std::vector<float> map(static_cast<std::size_t>(n));
    for (int v = 0; v < n; v++) {
      voxels[v] = {{coordinate(rng), coordinate(rng), coordinate(rng)}};
      map[v] = value(rng);
    }
    const float threshold = value(rng);
    const int minSize = static_cast<int>(rng() % 6);

    Coordinates coords(voxels);
    std::vector<float> mapCopy = map;
    std::vector<int> got(map.size(), -7), want(map.size(), -7);
    const int kept = nclu3D(map.data(), coords, n, threshold, minSize, got.data());
    const int wantKept = nclu3DOracle(mapCopy.data(), coords, n, threshold, minSize, want.data());
    ASSERT_EQ(kept, wantKept) << "trial " << trial;
    ASSERT_EQ(got, want) << "trial " << trial;
  }
}

TEST(ClusterLabelling, ClusteredShareSeparatesPositiveAndNegativeParts) {
  const std::vector<Voxel> voxels = {{{0, 0, 0}}, {{1, 0, 0}}, {{5, 5, 5}}, {{9, 9, 9}}};
  const std::vector<float> rows = {
      5,  5,  -5,   0,      // the positive pair is kept, the single negative voxel is not: 2/3
      0,  0,  0.5f, -0.5f,  // nothing above the threshold: 0
      -5, -5, 0.5f, 0,      // a negative pair alone: 1
      5,  -5, 0,    0,      // touching voxels of opposite sign do not join: 0
  };
  const double want[] = {2.0 / 3.0, 0, 1, 0};
  float** maps = matrix(0, 3, 0, 3);
  for (int i = 0; i < 4; i++)
    for (int v = 0; v < 4; v++) maps[i][v] = rows[static_cast<std::size_t>(4 * i + v)];
  Coordinates coords(voxels);
  float ratios[4] = {-7, -7, -7, -7};
  clustering(maps, coords, 4, 4, 1.0f, 2, ratios);
  for (int i = 0; i < 4; i++) EXPECT_FLOAT_EQ(ratios[i], static_cast<float>(want[i])) << i;
  for (int i = 0; i < 4; i++)
    for (int v = 0; v < 4; v++)
      EXPECT_EQ(maps[i][v], rows[static_cast<std::size_t>(4 * i + v)]) << "maps left unchanged";

  clustering(maps, coords, 4, 4, 1.0f, 1, ratios);
  EXPECT_FLOAT_EQ(ratios[0], 1.0f);
  EXPECT_FLOAT_EQ(ratios[3], 1.0f) << "each sign's single voxel is a cluster of its own";
  free_matrix(maps, 0, 3, 0, 3);

  float none = -7;
  clustering(nullptr, nullptr, 1, 0, 1.0f, 1, &none);
  EXPECT_EQ(none, 0.0f) << "a map without voxels has nothing clustered";
}
