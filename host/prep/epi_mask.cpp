#include "epi_mask.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <deque>

#include "fuzzy_clustering/arrays.h"
#include "fuzzy_clustering/cluster_labelling.h"

namespace mzhost {

namespace {

constexpr int kBins = 256;

double valleyThreshold(const std::vector<float>& mean) {
  float lo = HUGE_VALF, hi = -HUGE_VALF;
  for (float v : mean)
    if (std::isfinite(v)) {
      lo = std::min(lo, v);
      hi = std::max(hi, v);
    }
  if (!(hi > lo)) return lo;
  std::array<double, kBins> counts{};
  const double width = (static_cast<double>(hi) - lo) / kBins;
  for (float v : mean)
    if (std::isfinite(v)) ++counts[std::min(kBins - 1, static_cast<int>((v - lo) / width))];
  std::array<double, kBins> h{};
  for (int b = 0; b < kBins; ++b) {
    int n = 0;
    for (int k = std::max(0, b - 2); k <= std::min(kBins - 1, b + 2); ++k, ++n) h[b] += counts[k];
    h[b] /= n;
  }
  const int background =
      static_cast<int>(std::max_element(h.begin(), h.begin() + kBins / 2) - h.begin());
  int slopeEnd = background;
  while (slopeEnd + 1 < kBins && h[slopeEnd + 1] <= h[slopeEnd]) ++slopeEnd;
  if (slopeEnd + 1 >= kBins) return lo + width * (slopeEnd + 0.5);
  const int tissue = static_cast<int>(std::max_element(h.begin() + slopeEnd, h.end()) - h.begin());
  const int valley = static_cast<int>(
      std::min_element(h.begin() + background, h.begin() + tissue + 1) - h.begin());
  return lo + width * (valley + 0.5);
}

// Grows the cluster around `seed` over its 26-neighbours above the threshold into `inside`.
void growComponent(const std::vector<float>& map, double threshold, int seed, int nx, int ny,
                   int nz, std::vector<unsigned char>& inside) {
  auto index = [nx, ny](int x, int y, int z) { return x + nx * (y + ny * z); };
  std::deque<int> queue = {seed};
  inside[seed] = 1;
  while (!queue.empty()) {
    const int g = queue.front();
    queue.pop_front();
    const int x = g % nx, y = (g / nx) % ny, z = g / (nx * ny);
    for (int dz = -1; dz <= 1; ++dz)
      for (int dy = -1; dy <= 1; ++dy)
        for (int dx = -1; dx <= 1; ++dx) {
          const int a = x + dx, b = y + dy, c = z + dz;
          if (a < 0 || b < 0 || c < 0 || a >= nx || b >= ny || c >= nz) continue;
          const int h = index(a, b, c);
          if (inside[h] || !(map[h] > threshold)) continue;
          inside[h] = 1;
          queue.push_back(h);
        }
  }
}

// The voxels outside `inside` that the grid's border reaches through 6-neighbours outside it.
std::vector<unsigned char> reachedFromBorder(const std::vector<unsigned char>& inside, int nx,
                                             int ny, int nz) {
  auto index = [nx, ny](int x, int y, int z) { return x + nx * (y + ny * z); };
  std::vector<unsigned char> outside(inside.size(), 0);
  std::deque<int> queue;
  for (int z = 0; z < nz; ++z)
    for (int y = 0; y < ny; ++y)
      for (int x = 0; x < nx; ++x) {
        const bool border = x == 0 || y == 0 || z == 0 || x == nx - 1 || y == ny - 1 || z == nz - 1;
        const int g = index(x, y, z);
        if (border && !inside[g]) {
          outside[g] = 1;
          queue.push_back(g);
        }
      }
  const int steps[6][3] = {{1, 0, 0}, {-1, 0, 0}, {0, 1, 0}, {0, -1, 0}, {0, 0, 1}, {0, 0, -1}};
  while (!queue.empty()) {
    const int g = queue.front();
    queue.pop_front();
    const int x = g % nx, y = (g / nx) % ny, z = g / (nx * ny);
    for (const auto& s : steps) {
      const int a = x + s[0], b = y + s[1], c = z + s[2];
      if (a < 0 || b < 0 || c < 0 || a >= nx || b >= ny || c >= nz) continue;
      const int h = index(a, b, c);
      if (outside[h] || inside[h]) continue;
      outside[h] = 1;
      queue.push_back(h);
    }
  }
  return outside;
}

}  // namespace

std::vector<float> runMeanImage(const VtcDocument& run) {
  const int T = record::getInt32(run.header.data(), vtc_header::NrOfVolumes);
  const bool floats =
      record::getInt32(run.header.data(), vtc_header::DataType) == vtc_header::kFloatData;
  const std::size_t voxels =
      T > 0 ? (floats ? run.floatSamples.size() : run.intSamples.size()) / T : 0;
  std::vector<float> mean(voxels);
  for (std::size_t g = 0; g < voxels; ++g) {
    double sum = 0;
    for (int t = 0; t < T; ++t)
      sum += floats ? run.floatSamples[g * T + t] : run.intSamples[g * T + t];
    mean[g] = static_cast<float>(sum / T);
  }
  return mean;
}

EpiMask epiMaskOfMean(const std::vector<float>& mean, int nx, int ny, int nz) {
  EpiMask mask;
  const int n = nx * ny * nz;
  mask.inside.assign(n, 0);
  if (n == 0) return mask;
  mask.threshold = valleyThreshold(mean);
  std::vector<float> map(mean);
  for (float& v : map)
    if (!std::isfinite(v)) v = -HUGE_VALF;
  int** coords = imatrix(0, n - 1, 0, 2);
  for (int g = 0; g < n; ++g) {
    coords[g][0] = g % nx;
    coords[g][1] = (g / nx) % ny;
    coords[g][2] = g / (nx * ny);
  }
  std::vector<int> sizes(n, 0);
  const int kept =
      nclu3D(map.data(), coords, n, static_cast<float>(mask.threshold), 1, sizes.data());
  free_imatrix(coords, 0, n - 1, 0, 2);
  if (kept == 0) return mask;
  const int seed = static_cast<int>(std::max_element(sizes.begin(), sizes.end()) - sizes.begin());
  growComponent(map, mask.threshold, seed, nx, ny, nz, mask.inside);
  const std::vector<unsigned char> outside = reachedFromBorder(mask.inside, nx, ny, nz);
  for (int g = 0; g < n; ++g) {
    if (!outside[g]) mask.inside[g] = 1;
    mask.voxels += mask.inside[g];
  }
  return mask;
}

}  // namespace mzhost
