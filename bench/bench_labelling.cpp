// nclu3D on blob maps of 64 x 64 x 40 and 128 x 128 x 80 voxels with 1,000 to 100,000 voxels
// above the threshold, against the plain transcription of its rule (the oracle of the tests).
// The transcription makes nine scans of the supra-threshold voxels per seed, so its time grows
// with the square of their number: it is timed up to 10,000 voxels, and beyond that its time
// is extrapolated from the 10,000-voxel measurement by that law (the row's note says so and
// gives the exponent measured between 3,000 and 10,000). bench_labelling_scipy.py times
// scipy.ndimage.label on the same volumes.
//
// The volumes, built the same way by the script: a 10-bit integer noise per voxel (the top ten
// bits of a 32-bit mix of the flat index i = x + nx * (y + ny * z)), summed over windows of 5
// voxels along x, then y, then z, twice (zero outside the grid). The m voxels of largest sum,
// ties to the lower index, get the value 1 and all others 0; the threshold is 0.5. Every voxel
// of the grid is listed, in grid order.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <numeric>
#include <string>
#include <vector>

#include "bench_common.h"
#include "fuzzy_clustering/arrays.h"
#include "fuzzy_clustering/cluster_labelling.h"
#include "nclu3d_oracle.h"

namespace {

struct Grid {
  int nx, ny, nz;
  int voxels() const { return nx * ny * nz; }
  std::string name() const {
    return std::to_string(nx) + "x" + std::to_string(ny) + "x" + std::to_string(nz);
  }
};

// The smoothed noise of the grid, as exact 64-bit integer sums.
std::vector<std::int64_t> blobField(const Grid& g, std::uint32_t seed) {
  std::vector<std::int64_t> u(static_cast<std::size_t>(g.voxels()));
  for (std::size_t i = 0; i < u.size(); i++) {
    std::uint32_t h = (static_cast<std::uint32_t>(i) + seed * 0x9E3779B9u) * 0x9E3779B1u;
    h ^= h >> 16;
    h *= 0x85EBCA6Bu;
    h ^= h >> 13;
    h *= 0xC2B2AE35u;
    h ^= h >> 16;
    u[i] = h >> 22;
  }
  const int extent[3] = {g.nx, g.ny, g.nz};
  const long stride[3] = {1, g.nx, static_cast<long>(g.nx) * g.ny};
  for (int pass = 0; pass < 2; pass++) {
    for (int a = 0; a < 3; a++) {
      std::vector<std::int64_t> sum(u.size(), 0);
      for (long i = 0; i < static_cast<long>(u.size()); i++) {
        const int c = static_cast<int>((i / stride[a]) % extent[a]);
        for (int d = -2; d <= 2; d++)
          if (c + d >= 0 && c + d < extent[a]) sum[i] += u[i + d * stride[a]];
      }
      u.swap(sum);
    }
  }
  return u;
}

// Voxel indices by descending field value, ties by ascending index.
std::vector<int> rankedVoxels(const std::vector<std::int64_t>& field) {
  std::vector<int> order(field.size());
  std::iota(order.begin(), order.end(), 0);
  std::sort(order.begin(), order.end(),
            [&](int a, int b) { return field[a] != field[b] ? field[a] > field[b] : a < b; });
  return order;
}

std::string caseName(const Grid& g, int m) {
  return "nclu3D " + g.name() + ", " + std::to_string(m) + " above threshold";
}

}  // namespace

int main() {
  const Grid grids[] = {{64, 64, 40}, {128, 128, 80}};
  const int counts[] = {1000, 3000, 10000, 30000, 100000};
  const int largestTimed = 10000;  // the transcription takes seconds here, minutes at 100,000
  const float threshold = 0.5f;
  const int minSize = 1;

  for (const Grid& g : grids) {
    const int n = g.voxels();
    const std::vector<int> ranked = rankedVoxels(blobField(g, 1));
    int** coords = imatrix(0, n - 1, 0, 2);
    for (int v = 0; v < n; v++) {
      coords[v][0] = v % g.nx;
      coords[v][1] = (v / g.nx) % g.ny;
      coords[v][2] = v / (g.nx * g.ny);
    }

    double plainAt3000 = -1, plainAtLargest = -1;
    for (int m : counts) {
      std::vector<float> map(static_cast<std::size_t>(n), 0.0f);
      for (int k = 0; k < m; k++) map[static_cast<std::size_t>(ranked[k])] = 1.0f;
      std::vector<int> result(static_cast<std::size_t>(n));
      int kept = 0;
      auto ours = [&] {
        kept = nclu3D(map.data(), coords, n, threshold, minSize, result.data());
        bench::keep(kept);
      };
      const double first = bench::bestOf(1, ours);
      const double oursSeconds = std::min(first, bench::bestOf(bench::repetitionsFor(first), ours));

      std::string note = "clusters kept: " + std::to_string(kept);
      double plainSeconds;
      if (m <= largestTimed) {
        std::vector<int> plainResult(static_cast<std::size_t>(n));
        int plainKept = 0;
        auto plain = [&] {
          plainKept = nclu3DOracle(map.data(), coords, n, threshold, minSize, plainResult.data());
          bench::keep(plainKept);
        };
        const double plainFirst = bench::bestOf(1, plain);
        const int more = bench::repetitionsFor(plainFirst) - 1;  // none for the slow cases
        plainSeconds = more > 0 ? std::min(plainFirst, bench::bestOf(more, plain)) : plainFirst;
        const bool same = plainKept == kept && plainResult == result;
        note +=
            same ? "; same result as the transcription" : "; RESULTS DIFFER from the transcription";
        if (m == 3000) plainAt3000 = plainSeconds;
        if (m == largestTimed) plainAtLargest = plainSeconds;
      } else {
        const double scale = static_cast<double>(m) / largestTimed;
        plainSeconds = plainAtLargest * scale * scale;
        char law[200];
        std::snprintf(law, sizeof law,
                      "; transcription extrapolated: %.3g s at %d times (%d / %d)^2 "
                      "(exponent measured from 3000 to %d: %.2f)",
                      plainAtLargest, largestTimed, m, largestTimed, largestTimed,
                      std::log(plainAtLargest / plainAt3000) /
                          std::log(static_cast<double>(largestTimed) / 3000.0));
        note += law;
      }
      if (m == 100000)
        note += plainSeconds / oursSeconds >= 100.0
                    ? "; goal at least 100x faster than the transcription: met"
                    : "; goal at least 100x faster than the transcription: NOT met";
      bench::printRow(caseName(g, m), oursSeconds, "plain transcription", plainSeconds, note);
    }
    free_imatrix(coords, 0, n - 1, 0, 2);
  }
  return 0;
}
