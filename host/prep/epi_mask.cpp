#include "epi_mask.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <deque>

namespace mzhost {

namespace {

constexpr int kBins = 256;

struct Valley {
  double threshold = 0;
  bool background = false;
};

// The histogram's valley above the background peak. Counted in double: the span of a float
// image (up to twice FLT_MAX) and each value's offset in it stay finite, and every bin index
// is clamped to the histogram.
Valley valleyThreshold(const std::vector<float>& mean) {
  double lo = HUGE_VAL, hi = -HUGE_VAL;
  for (float v : mean)
    if (std::isfinite(v)) {
      lo = std::min(lo, static_cast<double>(v));
      hi = std::max(hi, static_cast<double>(v));
    }
  Valley valley;
  if (!(hi > lo)) {  // one value, or none: nothing tells background from tissue
    valley.threshold = std::isfinite(lo) ? lo : 0;
    return valley;
  }
  std::array<double, kBins> counts{};
  const double width = (hi - lo) / kBins;
  for (float v : mean)
    if (std::isfinite(v)) {
      const double at = std::floor((static_cast<double>(v) - lo) / width);
      ++counts[static_cast<int>(std::clamp(at, 0.0, kBins - 1.0))];
    }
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
  valley.threshold = lo;
  if (slopeEnd + 1 >= kBins) return valley;  // no brighter peak at all
  const int tissue = static_cast<int>(std::max_element(h.begin() + slopeEnd, h.end()) - h.begin());
  const int bottom = static_cast<int>(
      std::min_element(h.begin() + background, h.begin() + tissue + 1) - h.begin());
  valley.background =
      background < kBins / 4 && h[bottom] <= 0.5 * h[background] && h[bottom] <= 0.5 * h[tissue];
  if (valley.background) valley.threshold = lo + width * (bottom + 0.5);
  return valley;
}

// The root of g's set, halving the path on the way.
int findRoot(std::vector<int>& parent, int g) {
  while (parent[g] != g) {
    parent[g] = parent[parent[g]];
    g = parent[g];
  }
  return g;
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

std::vector<unsigned char> largestComponent26(const std::vector<unsigned char>& above, int nx,
                                              int ny, int nz) {
  const int n = nx * ny * nz;
  std::vector<unsigned char> kept(n, 0);
  // Each flagged voxel joins the sets of its flagged neighbours met before it in grid order;
  // a union keeps the lower root, so every root is its set's first voxel in grid order.
  std::vector<int> parent(n);
  for (int g = 0; g < n; ++g) parent[g] = g;
  for (int z = 0; z < nz; ++z)
    for (int y = 0; y < ny; ++y)
      for (int x = 0; x < nx; ++x) {
        const int g = x + nx * (y + ny * z);
        if (!above[g]) continue;
        for (int dz = -1; dz <= 0; ++dz)
          for (int dy = -1; dy <= 1; ++dy)
            for (int dx = -1; dx <= 1; ++dx) {
              if (dz == 0 && (dy > 0 || (dy == 0 && dx >= 0))) continue;  // not met yet
              const int a = x + dx, b = y + dy, c = z + dz;
              if (a < 0 || b < 0 || c < 0 || a >= nx || b >= ny) continue;
              const int h = a + nx * (b + ny * c);
              if (!above[h]) continue;
              const int r = findRoot(parent, g), s = findRoot(parent, h);
              if (r != s) parent[std::max(r, s)] = std::min(r, s);
            }
      }
  std::vector<int> size(n, 0);
  for (int g = 0; g < n; ++g)
    if (above[g]) ++size[findRoot(parent, g)];
  int best = -1;
  for (int g = 0; g < n; ++g)
    if (size[g] > 0 && (best < 0 || size[g] > size[best])) best = g;
  if (best < 0) return kept;
  for (int g = 0; g < n; ++g)
    if (above[g] && findRoot(parent, g) == best) kept[g] = 1;
  return kept;
}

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
  const Valley valley = valleyThreshold(mean);
  mask.threshold = valley.threshold;
  if (!valley.background) {
    mask.noBackground = true;
    for (int g = 0; g < n; ++g) {
      mask.inside[g] = std::isfinite(mean[g]) ? 1 : 0;
      mask.voxels += mask.inside[g];
    }
    return mask;
  }
  std::vector<unsigned char> above(n, 0);
  for (int g = 0; g < n; ++g)
    above[g] = std::isfinite(mean[g]) && static_cast<double>(mean[g]) > mask.threshold ? 1 : 0;
  mask.inside = largestComponent26(above, nx, ny, nz);
  const std::vector<unsigned char> outside = reachedFromBorder(mask.inside, nx, ny, nz);
  for (int g = 0; g < n; ++g) {
    if (!outside[g]) mask.inside[g] = 1;
    mask.voxels += mask.inside[g];
  }
  return mask;
}

}  // namespace mzhost
