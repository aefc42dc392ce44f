#include "cleaning.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>

#include "nifti_io.h"

namespace mzhost {

namespace {

const double kPi = std::acos(-1.0);

// The design factorised once: the orthonormal basis of the columns that were kept.
struct Factorised {
  int volumes = 0, columns = 0, rank = 0;
  std::vector<double> q1;  // `rank` orthonormal columns, column-major (T x rank)
};

// The binary exponent of a column's largest magnitude, so that scaling by 2 to its negative
// is exact and the column's norm neither overflows nor underflows whatever its units (1e160,
// 1e-170, or near the largest double). False for a column of zeros.
bool largestExponent(const double* column, int volumes, int& exponent) {
  double largest = 0;
  for (int t = 0; t < volumes; ++t) largest = std::max(largest, std::fabs(column[t]));
  if (!(largest > 0)) return false;
  std::frexp(largest, &exponent);
  return true;
}

double norm(const double* v, int volumes) {
  double sum = 0;
  for (int t = 0; t < volumes; ++t) sum += v[t] * v[t];
  return std::sqrt(sum);
}

// Removes from `v` its components along the `rank` columns of `q`, one column after the other
// (modified Gram-Schmidt), each in ascending sample order.
void orthogonalise(const std::vector<double>& q, int rank, int volumes, double* v) {
  for (int j = 0; j < rank; ++j) {
    const double* qj = q.data() + static_cast<std::size_t>(j) * volumes;
    double d = 0;
    for (int t = 0; t < volumes; ++t) d += qj[t] * v[t];
    for (int t = 0; t < volumes; ++t) v[t] -= d * qj[t];
  }
}

bool factorise(const CleaningDesign& design, Factorised& f, CleaningSummary& summary,
               std::string& reason) {
  f.volumes = design.volumes;
  f.columns = static_cast<int>(design.names.size());
  if (f.columns == 0 || f.volumes < 2) {
    reason = "cleaning needs a design with a column and a run of 2 volumes or more";
    return false;
  }
  const int T = f.volumes;
  summary.regressors = design.names;
  summary.setAside.clear();
  f.rank = 0;
  f.q1.clear();
  std::vector<double> v(T);
  for (int c = 0; c < f.columns; ++c) {
    const double* column = design.column(c);
    for (int t = 0; t < T; ++t)
      if (!std::isfinite(column[t])) {
        reason = "the regressor '" + design.names[c] + "' has a value that is not a finite " +
                 "number at volume " + std::to_string(t + 1);
        return false;
      }
    int exponent = 0;
    if (!largestExponent(column, T, exponent)) {  // all 0: nothing to remove
      summary.setAside.push_back(design.names[c]);
      continue;
    }
    for (int t = 0; t < T; ++t) v[t] = std::ldexp(column[t], -exponent);
    const double own = norm(v.data(), T);
    // Twice is enough: the second pass removes what rounding left of the earlier columns, so
    // the basis stays orthonormal to working precision however close the columns are.
    orthogonalise(f.q1, f.rank, T, v.data());
    orthogonalise(f.q1, f.rank, T, v.data());
    const double residual = norm(v.data(), T);
    if (!(residual > kSetAsideTolerance * own)) {
      summary.setAside.push_back(design.names[c]);
      continue;
    }
    if (f.rank == T) break;  // refused below
    for (int t = 0; t < T; ++t) f.q1.push_back(v[t] / residual);
    ++f.rank;
  }
  summary.rank = f.rank;
  if (f.rank >= T) {
    reason = "the cleaning design spans all " + std::to_string(T) +
             " volumes: nothing would be left to cluster (fewer regressors, or a longer run)";
    return false;
  }
  return true;
}

bool cleanable(const double* y, int volumes) {
  bool nonZero = false;
  for (int t = 0; t < volumes; ++t) {
    if (!std::isfinite(y[t])) return false;
    nonZero = nonZero || y[t] != 0;
  }
  return nonZero;
}

// y becomes y - Q1 (Q1^T y) + mean(y), in a fixed order of operations: the coefficients first,
// then the fitted part subtracted column by column. `c` has room for the rank.
void project(const Factorised& f, double* y, double* c) {
  const int T = f.volumes;
  double sum = 0;
  for (int t = 0; t < T; ++t) sum += y[t];
  const double mean = sum / T;
  for (int j = 0; j < f.rank; ++j) {
    const double* q = f.q1.data() + static_cast<std::size_t>(j) * T;
    double d = 0;
    for (int t = 0; t < T; ++t) d += q[t] * y[t];
    c[j] = d;
  }
  for (int j = 0; j < f.rank; ++j) {
    const double* q = f.q1.data() + static_cast<std::size_t>(j) * T;
    for (int t = 0; t < T; ++t) y[t] -= c[j] * q[t];
  }
  for (int t = 0; t < T; ++t) y[t] += mean;
}

// Cleans the voxels whose time courses `load` copies into a buffer and `store` takes back.
template <typename Load, typename Store>
void cleanVoxels(const Factorised& f, long long voxels, Load load, Store store,
                 CleaningSummary& summary) {
  std::vector<double> y(f.volumes), c(std::max(1, f.rank));
  for (long long v = 0; v < voxels; ++v) {
    load(v, y.data());
    if (!cleanable(y.data(), f.volumes)) {
      ++summary.untouchedVoxels;
      continue;
    }
    project(f, y.data(), c.data());
    store(v, y.data());
    ++summary.cleanedVoxels;
  }
}

}  // namespace

int cosineDriftCount(int volumes, double trSeconds, double cutoffSeconds) {
  if (!(volumes > 0 && trSeconds > 0 && cutoffSeconds > 0)) return 0;
  const double k = std::floor(2.0 * volumes * trSeconds / cutoffSeconds);
  return static_cast<int>(std::min<double>(k, volumes - 1));
}

CleaningDesign cleaningDesign(int volumes, double trSeconds, bool detrend,
                              std::optional<double> highPassSeconds,
                              const SelectedConfounds& confounds) {
  CleaningDesign d;
  d.volumes = volumes;
  auto add = [&d](const std::string& name) {
    d.names.push_back(name);
    d.columns.resize(d.columns.size() + d.volumes);
    return d.columns.data() + d.columns.size() - d.volumes;
  };
  double* constant = add("constant");
  std::fill(constant, constant + volumes, 1.0);
  if (detrend) {
    double* trend = add("linear_trend");
    for (int t = 0; t < volumes; ++t) trend[t] = t - (volumes - 1) / 2.0;
  }
  if (highPassSeconds) {
    const int count = cosineDriftCount(volumes, trSeconds, *highPassSeconds);
    for (int k = 1; k <= count; ++k) {
      char name[32];
      std::snprintf(name, sizeof name, "cosine%02d", k - 1);
      double* cosine = add(name);
      for (int t = 0; t < volumes; ++t)
        cosine[t] = std::sqrt(2.0 / volumes) * std::cos(kPi * k * (2.0 * t + 1) / (2.0 * volumes));
    }
  }
  for (std::size_t c = 0; c < confounds.names.size(); ++c) {
    double* column = add(confounds.names[c]);
    std::copy(confounds.columns[c].begin(), confounds.columns[c].end(), column);
  }
  return d;
}

void skipLeadingVolumes(VtcDocument& run, int count) {
  unsigned char* header = run.header.data();
  const int volumes = record::getInt32(header, vtc_header::NrOfVolumes);
  if (count <= 0 || count >= volumes) return;
  const int kept = volumes - count;
  const bool floats = record::getInt32(header, vtc_header::DataType) == vtc_header::kFloatData;
  const std::size_t voxels = (floats ? run.floatSamples.size() : run.intSamples.size()) /
                             static_cast<std::size_t>(volumes);
  auto drop = [&](auto& samples) {
    for (std::size_t g = 0; g < voxels; ++g)
      std::copy(samples.begin() + g * volumes + count, samples.begin() + (g + 1) * volumes,
                samples.begin() + g * kept);
    samples.resize(voxels * kept);
  };
  if (floats)
    drop(run.floatSamples);
  else
    drop(run.intSamples);
  record::setInt32(header, vtc_header::NrOfVolumes, kept);
  if (const auto* space = std::any_cast<std::shared_ptr<const ImageSpace>>(&run.origin)) {
    auto shorter = std::make_shared<ImageSpace>(**space);
    shorter->nt = kept;
    run.origin = std::shared_ptr<const ImageSpace>(shorter);
  }
}

void shiftProtocol(ProtocolDocument& protocol, int count, std::vector<std::string>& notes) {
  if (count <= 0) return;
  for (ProtocolCondition& c : protocol.conditions) {
    std::vector<std::int32_t> kept;
    for (std::int32_t start : c.intervalStarts) {
      if (start - count >= 1)
        kept.push_back(start - count);
      else
        notes.push_back("an event of '" + c.name + "' at volume " + std::to_string(start) +
                        " lies in the " + std::to_string(count) +
                        " skipped volumes and is dropped");
    }
    c.intervalStarts = kept;
  }
}

bool removeDesignFromSeries(const CleaningDesign& design, double* series, long long voxels,
                            CleaningSummary& summary, std::string& reason) {
  Factorised f;
  if (!factorise(design, f, summary, reason)) return false;
  const int T = f.volumes;
  cleanVoxels(
      f, voxels,
      [&](long long v, double* y) { std::copy(series + v * T, series + (v + 1) * T, y); },
      [&](long long v, const double* y) { std::copy(y, y + T, series + v * T); }, summary);
  return true;
}

bool removeDesign(const CleaningDesign& design, VtcDocument& run, CleaningSummary& summary,
                  std::string& reason) {
  unsigned char* header = run.header.data();
  const int T = record::getInt32(header, vtc_header::NrOfVolumes);
  if (T != design.volumes) {
    reason = "the cleaning design has " + std::to_string(design.volumes) + " rows, the run " +
             std::to_string(T) + " volumes";
    return false;
  }
  Factorised f;
  if (!factorise(design, f, summary, reason)) return false;
  if (record::getInt32(header, vtc_header::DataType) != vtc_header::kFloatData) {
    run.floatSamples.assign(run.intSamples.begin(), run.intSamples.end());
    run.intSamples = SampleVector<short>();
    record::setInt32(header, vtc_header::DataType, vtc_header::kFloatData);
  }
  float* samples = run.floatSamples.data();
  const long long voxels = static_cast<long long>(run.floatSamples.size()) / T;
  cleanVoxels(
      f, voxels,
      [&](long long v, double* y) { std::copy(samples + v * T, samples + (v + 1) * T, y); },
      [&](long long v, const double* y) {
        for (int t = 0; t < T; ++t) samples[v * T + t] = static_cast<float>(y[t]);
      },
      summary);
  return true;
}

}  // namespace mzhost
