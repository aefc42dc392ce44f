// Spatial cluster labelling: the index-list utilities, nclu3D and the clustered share per map.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "fuzzy_clustering/arrays.h"
#include "fuzzy_clustering/cluster_labelling.h"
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

// nclu3D and the transcribed rule on the same input, each into a result vector prefilled with
// -7: equal kept counts and equal results, element for element.
void expectSameAsRule(const std::vector<float>& map, const std::vector<Voxel>& voxels,
                      float threshold, int minSize, const std::string& what) {
  Coordinates coords(voxels);
  const int n = static_cast<int>(map.size());
  std::vector<float> ours = map, rules = map;
  std::vector<int> got(map.size(), -7), want(map.size(), -7);
  const int kept = nclu3D(ours.data(), coords, n, threshold, minSize, got.data());
  const int wantKept = nclu3DOracle(rules.data(), coords, n, threshold, minSize, want.data());
  ASSERT_EQ(kept, wantKept) << what << ", threshold " << threshold << ", minimum " << minSize;
  ASSERT_EQ(got, want) << what << ", threshold " << threshold << ", minimum " << minSize;
}

// A map on every voxel of an nx x ny x nz block whose corner is `origin`: white noise averaged
// over 3 x 3 x 3 neighbourhoods twice, so that thresholds cut it into blobs.
struct Volume {
  std::vector<Voxel> voxels;
  std::vector<float> map;
};

Volume smoothedNoise(int nx, int ny, int nz, Voxel origin, std::mt19937& rng) {
  std::normal_distribution<float> noise(0.0f, 1.0f);
  const int size = nx * ny * nz;
  auto at = [&](int x, int y, int z) { return x + nx * (y + ny * z); };
  std::vector<float> field(static_cast<std::size_t>(size));
  for (float& f : field) f = noise(rng);
  for (int pass = 0; pass < 2; pass++) {
    std::vector<float> smooth(field.size(), 0.0f);
    for (int z = 0; z < nz; z++)
      for (int y = 0; y < ny; y++)
        for (int x = 0; x < nx; x++)
          for (int dz = -1; dz <= 1; dz++)
            for (int dy = -1; dy <= 1; dy++)
              for (int dx = -1; dx <= 1; dx++) {
                const int u = x + dx, v = y + dy, w = z + dz;
                if (u >= 0 && u < nx && v >= 0 && v < ny && w >= 0 && w < nz)
                  smooth[at(x, y, z)] += field[at(u, v, w)];
              }
    field = smooth;
  }
  Volume volume;
  for (int z = 0; z < nz; z++)
    for (int y = 0; y < ny; y++)
      for (int x = 0; x < nx; x++) {
        volume.voxels.push_back({{origin[0] + x, origin[1] + y, origin[2] + z}});
        volume.map.push_back(field[at(x, y, z)]);
      }
  return volume;
}

// The volume's voxels in another storage order: reversed, or shuffled.
enum class Order { Grid, Reversed, Shuffled };

Volume reordered(const Volume& volume, Order order, std::mt19937& rng) {
  std::vector<std::size_t> index(volume.map.size());
  for (std::size_t i = 0; i < index.size(); i++) index[i] = i;
  if (order == Order::Reversed) std::reverse(index.begin(), index.end());
  if (order == Order::Shuffled) std::shuffle(index.begin(), index.end(), rng);
  Volume out;
  for (std::size_t i : index) {
    out.voxels.push_back(volume.voxels[i]);
    out.map.push_back(volume.map[i]);
  }
  return out;
}

// The threshold above which about `share` of the values lie (all of them for share 1).
float thresholdForShare(std::vector<float> values, double share) {
  std::sort(values.begin(), values.end());
  if (share >= 1.0) return -std::numeric_limits<float>::infinity();
  const std::size_t below = static_cast<std::size_t>((1.0 - share) * values.size());
  return values[std::min(below, values.size() - 1)];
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

TEST(ClusterLabelling, DocumentedExamplesMatchTheTranscribedRule) {
  struct Case {
    std::vector<Voxel> voxels;
    std::vector<float> map;
    float threshold;
    int minSize;
    const char* what;
  };
  const std::vector<Voxel> square = {{{0, 0, 0}}, {{1, 0, 0}}, {{0, 1, 0}},
                                     {{1, 1, 0}}, {{5, 5, 5}}, {{0, 0, 1}}};
  const std::vector<Voxel> row0312 = {{{0, 0, 0}}, {{3, 0, 0}}, {{1, 0, 0}}, {{2, 0, 0}}};
  const std::vector<Voxel> row0123 = {{{0, 0, 0}}, {{1, 0, 0}}, {{2, 0, 0}}, {{3, 0, 0}}};
  const Case cases[] = {
      {square, {5, 5, 5, 5, 5, 0.1f}, 1.0f, 2, "square, isolated voxel, one below"},
      {square, {5, 5, 5, 5, 5, 0.1f}, 1.0f, 0, "square with minimum size 0"},
      {{{{0, 0, 0}}, {{1, 1, 1}}}, {2, 2}, 1.0f, 1, "corner neighbours"},
      {{{{0, 0, 0}}, {{2, 0, 0}}}, {2, 2}, 1.0f, 1, "two apart"},
      {row0312, {1, 1, 1, 1}, 0.5f, 1, "row stored as x = 0, 3, 1, 2"},
      {row0123, {1, 1, 1, 1}, 0.5f, 1, "row stored as x = 0, 1, 2, 3"},
      {row0123, {0, 0, 0, 0}, 0.5f, 1, "nothing above the threshold"},
  };
  for (const Case& c : cases) expectSameAsRule(c.map, c.voxels, c.threshold, c.minSize, c.what);
}

TEST(ClusterLabelling, EqualsTheTranscribedRuleOnBlobsInEveryStorageOrder) {
  std::mt19937 rng(4242);
  struct Block {
    int nx, ny, nz;
    Voxel origin;
  };
  // Up to 1344 voxels; corners at the origin, at negative coordinates, and at the largest
  // coordinates the transcribed rule compares exactly (magnitude below 2^24).
  const Block blocks[] = {
      {6, 5, 4, {{0, 0, 0}}},
      {12, 10, 8, {{-7, -3, -11}}},
      {14, 12, 8, {{(1 << 24) - 15, -(1 << 24) + 1, 3}}},
      {9, 1, 30, {{2, -5, 0}}},
  };
  const double shares[] = {0.02, 0.2, 0.5, 0.8, 1.0};
  const Order orders[] = {Order::Grid, Order::Reversed, Order::Shuffled};
  const int minSizes[] = {0, 1, 3, 12};
  for (const Block& b : blocks) {
    const Volume volume = smoothedNoise(b.nx, b.ny, b.nz, b.origin, rng);
    for (Order order : orders) {
      const Volume v = reordered(volume, order, rng);
      for (double share : shares) {
        const float threshold = thresholdForShare(v.map, share);
        for (int minSize : minSizes) {
          expectSameAsRule(v.map, v.voxels, threshold, minSize,
                           std::to_string(b.nx) + "x" + std::to_string(b.ny) + "x" +
                               std::to_string(b.nz) + " block, order " +
                               std::to_string(static_cast<int>(order)) + ", share " +
                               std::to_string(share));
        }
      }
    }
  }
}

TEST(ClusterLabelling, EqualsTheTranscribedRuleOnScatteredVoxels) {
  // Voxels drawn around a few bases: a tiny box makes duplicates common, a wide one makes
  // isolated voxels, far-apart bases make boxes too wide for a dense grid, and bases at
  // +-(2^24 - 4) reach the edges of the range the rule compares exactly.
  struct Family {
    const char* what;
    std::vector<int> bases;
    int spread, maxVoxels;
  };
  const Family families[] = {
      {"duplicates in a 2-voxel box", {0}, 2, 300},
      {"a 6-voxel box", {-3}, 6, 400},
      {"a 40-voxel box", {0}, 40, 1500},
      {"a 2000-voxel box", {-1000}, 2000, 400},
      {"clumps eight million apart", {-8000000, 0, 8000000}, 4, 600},
      {"clumps at the ends of the exact range", {-(1 << 24) + 1, (1 << 24) - 4}, 4, 400},
  };
  std::mt19937 rng(977);
  std::uniform_real_distribution<float> value(-1.0f, 2.0f);
  const float oddValues[] = {std::numeric_limits<float>::quiet_NaN(),
                             std::numeric_limits<float>::infinity(),
                             -std::numeric_limits<float>::infinity()};
  for (const Family& f : families) {
    for (int trial = 0; trial < 120; trial++) {
      const int n = 1 + static_cast<int>(rng() % static_cast<unsigned>(f.maxVoxels));
      std::vector<Voxel> voxels(static_cast<std::size_t>(n));
      std::vector<float> map(static_cast<std::size_t>(n));
      for (int v = 0; v < n; v++) {
        for (int a = 0; a < 3; a++)
          voxels[v][a] = f.bases[rng() % f.bases.size()] +
                         static_cast<int>(rng() % static_cast<unsigned>(f.spread));
        map[v] = rng() % 50 == 0 ? oddValues[rng() % 3] : value(rng);
      }
      const float threshold =
          trial % 40 == 39 ? std::numeric_limits<float>::quiet_NaN() : value(rng);
      const int minSize = static_cast<int>(rng() % 10) - 1;
      expectSameAsRule(map, voxels, threshold, minSize,
                       std::string(f.what) + ", trial " + std::to_string(trial));
    }
  }
}

TEST(ClusterLabelling, FullBlocksAndSingleVoxelsMatchTheTranscribedRule) {
  std::mt19937 rng(31);
  const std::array<int, 3> sizes[] = {
      {{1, 1, 1}}, {{4, 1, 1}}, {{3, 3, 3}}, {{7, 5, 2}}, {{10, 10, 10}}};
  for (const auto& s : sizes) {
    Volume block;
    for (int z = 0; z < s[2]; z++)
      for (int y = 0; y < s[1]; y++)
        for (int x = 0; x < s[0]; x++) {
          block.voxels.push_back({{x, y, z}});
          block.map.push_back(1.0f);
        }
    for (Order order : {Order::Grid, Order::Reversed, Order::Shuffled}) {
      for (int repeat = 0; repeat < 4; repeat++) {
        const Volume v = reordered(block, order, rng);
        const std::string what = std::to_string(s[0]) + "x" + std::to_string(s[1]) + "x" +
                                 std::to_string(s[2]) + " full block";
        expectSameAsRule(v.map, v.voxels, 0.0f, 1, what);
        expectSameAsRule(v.map, v.voxels, 0.0f, static_cast<int>(v.map.size()), what);
        expectSameAsRule(v.map, v.voxels, 1.0f, 1, what + ", all at the threshold");
      }
    }
  }
  for (float value : {2.0f, 0.5f, std::numeric_limits<float>::quiet_NaN()})
    for (int minSize : {0, 1, 2})
      expectSameAsRule({value}, {{{-4, 9, -2}}}, 1.0f, minSize, "one voxel");
}

TEST(ClusterLabelling, LongRowsMatchTheTranscribedRule) {
  // Voxels far from the first one stored, along one axis at a time: 1024 places and more along
  // x or y, 512 and more along z, on either side of it (the first voxel stored at one end, at
  // the other, or anywhere). The other axes stay short, so the voxels still fill their box.
  std::mt19937 rng(1025);
  struct Row {
    int nx, ny, nz;
    Voxel origin;
  };
  const Row rows[] = {
      {1025, 1, 1, {{-600, 4, 0}}},
      {1, 1025, 1, {{0, 0, 9}}},
      {2, 1, 513, {{5, -5, -300}}},
      {1100, 2, 1, {{0, 0, 0}}},
  };
  for (const Row& r : rows) {
    const Volume volume = smoothedNoise(r.nx, r.ny, r.nz, r.origin, rng);
    for (Order order : {Order::Grid, Order::Reversed, Order::Shuffled}) {
      const Volume v = reordered(volume, order, rng);
      for (double share : {0.5, 1.0})
        for (int minSize : {1, 3})
          expectSameAsRule(v.map, v.voxels, thresholdForShare(v.map, share), minSize,
                           std::to_string(r.nx) + "x" + std::to_string(r.ny) + "x" +
                               std::to_string(r.nz) + " row, order " +
                               std::to_string(static_cast<int>(order)) + ", share " +
                               std::to_string(share));
    }
  }
  // The first voxel stored starts a row and a lone voxel lies `offset` places from it on one
  // axis, at reaches just within and just beyond 1024 places along x or y and 512 along z, on
  // either side. The row runs towards the lone voxel and stops two places short of it, or runs
  // as far the other way: two clusters, the row's and the lone voxel's.
  struct Reach {
    int axis, offset;
  };
  const Reach reaches[] = {{0, 1023},  {0, 1024},  {0, -1024}, {0, -1025}, {1, 1023}, {1, 1024},
                           {1, -1024}, {1, -1025}, {2, 511},   {2, 512},   {2, -512}, {2, -513}};
  for (const Reach& r : reaches) {
    for (int towards : {1, -1}) {
      const int step = (r.offset > 0 ? 1 : -1) * towards;
      const int rowLength = std::abs(r.offset) - (towards > 0 ? 1 : 0);
      std::vector<Voxel> voxels;
      for (int i = 0; i < rowLength; i++) {
        Voxel v = {{7, -3, 2}};
        v[r.axis] += i * step;
        voxels.push_back(v);
      }
      Voxel lone = {{7, -3, 2}};
      lone[r.axis] += r.offset;
      voxels.push_back(lone);
      std::vector<int> sizes(static_cast<std::size_t>(rowLength), rowLength);
      sizes.push_back(1);
      const Labelling l = label(std::vector<float>(voxels.size(), 2.0f), voxels, 1.0f, 1);
      const std::string what = "axis " + std::to_string(r.axis) + ", offset " +
                               std::to_string(r.offset) + (towards > 0 ? ", towards" : ", away");
      EXPECT_EQ(l.kept, 2) << what;
      EXPECT_EQ(l.result, sizes) << what;
    }
  }
}

TEST(ClusterLabelling, LargeMapsGroupAsTheirGeometrySays) {
  std::mt19937 rng(8);
  struct Case {
    const char* what;
    Volume volume;
    int minSize, kept;
    std::vector<int> result;
  };
  std::vector<Case> cases;

  // A full 64 x 48 x 40 block in grid order: every seed touches the group before it.
  Volume block;
  for (int z = 0; z < 40; z++)
    for (int y = 0; y < 48; y++)
      for (int x = 0; x < 64; x++) {
        block.voxels.push_back({{x - 20, y, z + 7}});
        block.map.push_back(3.0f);
      }
  cases.push_back({"full block", block, 1, 1, std::vector<int>(block.map.size(), 122880)});

  // Two such 30-cubes ten million apart, so far that no dense grid is laid over them.
  Volume twoCubes;
  for (int base : {0, 10000000})
    for (int z = 0; z < 30; z++)
      for (int y = 0; y < 30; y++)
        for (int x = 0; x < 30; x++) {
          twoCubes.voxels.push_back({{base + x, y - base, z}});
          twoCubes.map.push_back(3.0f);
        }
  cases.push_back({"two far cubes", twoCubes, 2, 2, std::vector<int>(54000, 27000)});

  // Every second voxel on each axis in a 40-cube, shuffled: 8000 voxels, none touching.
  Volume lattice;
  for (int z = 0; z < 40; z += 2)
    for (int y = 0; y < 40; y += 2)
      for (int x = 0; x < 40; x += 2) {
        lattice.voxels.push_back({{x, y, z}});
        lattice.map.push_back(3.0f);
      }
  lattice = reordered(lattice, Order::Shuffled, rng);
  cases.push_back({"sparse lattice", lattice, 1, 8000, std::vector<int>(8000, 1)});
  cases.push_back({"sparse lattice, pairs required", lattice, 2, 0, std::vector<int>(8000, 0)});

  // Pairs of corner neighbours on a lattice of spacing 100000, shuffled, with a voxel below the
  // threshold beside each pair.
  Volume pairs;
  for (int z = 0; z < 20; z++)
    for (int y = 0; y < 20; y++)
      for (int x = 0; x < 20; x++) {
        const Voxel corner = {{100000 * x, -100000 * y, 100000 * z}};
        pairs.voxels.push_back(corner);
        pairs.voxels.push_back({{corner[0] + 1, corner[1] + 1, corner[2] + 1}});
        pairs.voxels.push_back({{corner[0] - 1, corner[1], corner[2]}});
        pairs.map.insert(pairs.map.end(), {3.0f, 3.0f, 0.0f});
      }
  pairs = reordered(pairs, Order::Shuffled, rng);
  std::vector<int> pairSizes;
  for (float value : pairs.map) pairSizes.push_back(value > 1.0f ? 2 : 0);
  cases.push_back({"far pairs", pairs, 2, 8000, pairSizes});

  for (const Case& c : cases) {
    const Labelling l = label(c.volume.map, c.volume.voxels, 1.0f, c.minSize);
    EXPECT_EQ(l.kept, c.kept) << c.what;
    EXPECT_EQ(l.result, c.result) << c.what;
  }
}

TEST(ClusterLabelling, CoordinatesBeyondFloatPrecisionCompareExactly) {
  // Float copies of coordinates of magnitude 2^24 and more are rounded; compared as integers,
  // voxels touch exactly when their coordinates differ by at most 1, on every axis, anywhere in
  // the range of int.
  const int big = 1 << 24;
  struct Case {
    int a, b;
    bool touch;
  };
  const Case cases[] = {
      {big, big, true},
      {big, big + 1, true},
      {big + 1, big + 3, false},
      {big - 1, big, true},
      {big + 2, big + 4, false},
      {-big - 1, -big, true},
      {-big - 3, -big - 1, false},
      {INT_MAX - 1, INT_MAX, true},
      {INT_MAX, INT_MAX, true},
      {INT_MIN, INT_MIN + 1, true},
      {INT_MIN, INT_MAX, false},
      {INT_MAX - 2, INT_MAX, false},
  };
  for (const Case& c : cases) {
    for (int axis = 0; axis < 3; axis++) {
      Voxel first = {{5, -5, 0}}, second = first;
      first[axis] = c.a;
      second[axis] = c.b;
      const Labelling l = label({2, 2}, {first, second}, 1.0f, 1);
      const int size = c.touch ? 2 : 1;
      EXPECT_EQ(l.kept, c.touch ? 1 : 2) << c.a << " and " << c.b << " on axis " << axis;
      EXPECT_EQ(l.result, (std::vector<int>{size, size})) << c.a << " and " << c.b;
    }
  }
  // Three copies of one voxel at the corner of the range, and a row running into it.
  const Labelling corner = label({2, 2, 2, 2, 2},
                                 {{{INT_MAX, INT_MIN, INT_MAX}},
                                  {{INT_MAX - 2, INT_MIN, INT_MAX}},
                                  {{INT_MAX, INT_MIN, INT_MAX}},
                                  {{INT_MAX - 1, INT_MIN + 1, INT_MAX - 1}},
                                  {{INT_MAX, INT_MIN, INT_MAX}}},
                                 1.0f, 1);
  EXPECT_EQ(corner.kept, 1);
  EXPECT_EQ(corner.result, (std::vector<int>{5, 5, 5, 5, 5}));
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
