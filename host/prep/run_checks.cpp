#include "run_checks.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <type_traits>

#include "thread_pool.h"

namespace mzhost {

namespace {

// Sample t of grid voxel g, as the plug-in reads it (16-bit samples as float).
struct Samples {
  const VtcDocument& run;
  int T;
  bool floats;
  double at(std::size_t g, int t) const {
    return floats ? run.floatSamples[g * T + t] : run.intSamples[g * T + t];
  }
  std::size_t voxels() const {
    return T > 0 ? (floats ? run.floatSamples.size() : run.intSamples.size()) / T : 0;
  }
};

Samples samplesOf(const VtcDocument& run) {
  return {run, record::getInt32(run.header.data(), vtc_header::NrOfVolumes),
          record::getInt32(run.header.data(), vtc_header::DataType) == vtc_header::kFloatData};
}

double median(std::vector<double> v) {
  const std::size_t n = v.size();
  std::nth_element(v.begin(), v.begin() + n / 2, v.end());
  const double upper = v[n / 2];
  if (n % 2 == 1) return upper;
  return (*std::max_element(v.begin(), v.begin() + n / 2) + upper) / 2;
}

// A voxel's samples' sum in double, taken in order. 16-bit samples add up exactly as
// integers (the sum of 2^31 of them fits in 64 bits), which gives the same value at once.
double rowSum(const short* row, int T) {
  long long sum = 0;
  for (int t = 0; t < T; ++t) sum += row[t];
  return static_cast<double>(sum);
}

double rowSum(const float* row, int T) {
  double sum = 0;
  for (int t = 0; t < T; ++t) sum += row[t];
  return sum;
}

// A chunk's sums: for 16-bit samples 32-bit integers, which hold 2048 of them exactly and add
// several at once; for floats doubles.
template <class Sample>
using ChunkSum = std::conditional_t<std::is_same_v<Sample, short>, std::int32_t, double>;

// The global signal's sums, in fixed chunks of voxels, each chunk's sums over its used voxels
// in ascending order and the chunks added in ascending order: the same bits at any thread
// count. (For 16-bit samples every sum is an integer far below 2^53, so they are exact.)
// Returns the number of used voxels.
template <class Sample>
long long sumUsedVoxels(const Sample* samples, std::size_t voxels, int T,
                        std::vector<double>& global) {
  constexpr std::size_t kChunk = 2048;
  const std::size_t chunks = (voxels + kChunk - 1) / kChunk;
  std::vector<ChunkSum<Sample>> partial(chunks * T, 0);
  std::vector<long long> used(chunks, 0);
  WorkerTeam team(threadsFor(static_cast<double>(voxels) * T));
  team.run(static_cast<int>(chunks), [&](int c) {
    ChunkSum<Sample>* sums = partial.data() + static_cast<std::size_t>(c) * T;
    const std::size_t g1 = std::min(voxels, (c + 1) * kChunk);
    for (std::size_t g = c * kChunk; g < g1; ++g) {
      const Sample* row = samples + g * T;
      // A voxel is used when its samples' sum is a non-zero number.
      const double sum = rowSum(row, T);
      if (!(std::isfinite(sum) && sum != 0)) continue;
      ++used[c];
      for (int t = 0; t < T; ++t) sums[t] += row[t];
    }
  });
  long long count = 0;
  for (std::size_t c = 0; c < chunks; ++c) {
    count += used[c];
    for (int t = 0; t < T; ++t) global[t] += static_cast<double>(partial[c * T + t]);
  }
  return count;
}

}  // namespace

int likelyNonSteadyVolumes(const VtcDocument& run, double& firstZ) {
  firstZ = 0;
  const Samples s = samplesOf(run);
  if (s.T < 4) return 0;
  std::vector<double> global(s.T, 0.0);
  const long long used = s.floats ? sumUsedVoxels(run.floatSamples.data(), s.voxels(), s.T, global)
                                  : sumUsedVoxels(run.intSamples.data(), s.voxels(), s.T, global);
  if (used == 0) return 0;
  for (double& v : global) v /= static_cast<double>(used);
  const double centre = median(global);
  std::vector<double> deviation(s.T);
  for (int t = 0; t < s.T; ++t) deviation[t] = std::fabs(global[t] - centre);
  const double spread = 1.4826 * median(deviation);
  if (!(spread > 0)) return 0;
  firstZ = (global[0] - centre) / spread;
  int count = 0;
  while (count < s.T && std::fabs(global[count] - centre) > 3.5 * spread) ++count;
  return count > s.T / 4 ? 0 : count;
}

BaselineFindings examineBaselines(const VtcDocument& run, const std::vector<unsigned char>* mask,
                                  const std::vector<int>& starts, int pre, int post) {
  BaselineFindings f;
  const Samples s = samplesOf(run);
  std::vector<int> inside;
  for (int start : starts)
    if (start - pre >= 1 && start + post <= s.T) inside.push_back(start);
  f.trials = static_cast<int>(inside.size());
  if (inside.empty()) return f;
  for (std::size_t g = 0; g < s.voxels(); ++g) {
    if (mask != nullptr && (g >= mask->size() || (*mask)[g] == 0)) continue;
    double sum = 0, squares = 0;
    for (int t = 0; t < s.T; ++t) sum += s.at(g, t);
    const double mean = sum / s.T;
    if (mean == 0) continue;  // not a used voxel
    ++f.voxels;
    for (int t = 0; t < s.T; ++t) squares += (s.at(g, t) - mean) * (s.at(g, t) - mean);
    const double sd = std::sqrt(squares / (s.T - 1));
    bool positive = false, negative = false, nearZero = false;
    for (int start : inside) {
      double b = 0;
      for (int m = start - pre; m <= start; ++m) b += s.at(g, m - 1);
      b /= pre + 1;
      positive = positive || b > 0;
      negative = negative || b < 0;
      nearZero = nearZero || std::fabs(b) <= 3 * sd;
    }
    if (nearZero || (positive && negative)) ++f.unstable;
  }
  return f;
}

}  // namespace mzhost
