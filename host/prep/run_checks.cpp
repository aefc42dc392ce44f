#include "run_checks.h"

#include <algorithm>
#include <cmath>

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

}  // namespace

int likelyNonSteadyVolumes(const VtcDocument& run, double& firstZ) {
  firstZ = 0;
  const Samples s = samplesOf(run);
  if (s.T < 4) return 0;
  std::vector<double> global(s.T, 0.0);
  long long used = 0;
  for (std::size_t g = 0; g < s.voxels(); ++g) {
    double sum = 0;
    for (int t = 0; t < s.T; ++t) sum += s.at(g, t);
    if (!(std::isfinite(sum) && sum != 0)) continue;
    ++used;
    for (int t = 0; t < s.T; ++t) global[t] += s.at(g, t);
  }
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
