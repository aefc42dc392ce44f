#include "cleaning.h"

#include <dlfcn.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <memory>
#include <string>

#include "nifti_io.h"

namespace mzhost {

namespace {

// LAPACK's Fortran entry points (Debian's liblapack or OpenBLAS), bound on first use rather
// than at load: the library may start a pool of threads when it is loaded, which a run that
// cleans nothing should not pay for.
typedef void Dgeqp3(const int* m, const int* n, double* a, const int* lda, int* jpvt, double* tau,
                    double* work, const int* lwork, int* info);
typedef void Dorgqr(const int* m, const int* n, const int* k, double* a, const int* lda,
                    const double* tau, double* work, const int* lwork, int* info);

struct Lapack {
  Dgeqp3* dgeqp3 = nullptr;
  Dorgqr* dorgqr = nullptr;
  std::string problem;  // why it could not be bound, empty when it was
};

const Lapack& lapack() {
  static const Lapack bound = [] {
    Lapack l;
    void* library = dlopen("liblapack.so.3", RTLD_NOW | RTLD_LOCAL);
    if (!library) {
      const char* why = dlerror();
      l.problem = std::string("cleaning needs LAPACK (liblapack.so.3): ") +
                  (why ? why : "it could not be loaded");
      return l;
    }
    l.dgeqp3 = reinterpret_cast<Dgeqp3*>(dlsym(library, "dgeqp3_"));
    l.dorgqr = reinterpret_cast<Dorgqr*>(dlsym(library, "dorgqr_"));
    if (!l.dgeqp3 || !l.dorgqr)
      l.problem = "cleaning needs LAPACK's dgeqp3 and dorgqr, which liblapack.so.3 lacks";
    return l;
  }();
  return bound;
}

const double kPi = std::acos(-1.0);

// The design factorised once: Householder reflectors and R in `qr`, the column order.
struct Factorised {
  int volumes = 0, columns = 0, rank = 0;
  std::vector<double> qr, tau;
  std::vector<int> pivots;
  std::vector<double> q1;  // the first `rank` columns of Q, column-major (T x rank)
};

// Forms Q's first `rank` columns from the reflectors (LAPACK dorgqr).
bool formBasis(Factorised& f) {
  if (f.rank == 0) return true;
  f.q1.assign(f.qr.begin(), f.qr.begin() + static_cast<std::size_t>(f.volumes) * f.rank);
  int info = 0, query = -1;
  double size = 0;
  lapack().dorgqr(&f.volumes, &f.rank, &f.rank, f.q1.data(), &f.volumes, f.tau.data(), &size,
                  &query, &info);
  int lwork = std::max(1, static_cast<int>(size));
  std::vector<double> work(lwork);
  if (info == 0)
    lapack().dorgqr(&f.volumes, &f.rank, &f.rank, f.q1.data(), &f.volumes, f.tau.data(),
                    work.data(), &lwork, &info);
  return info == 0;
}

bool factorise(const CleaningDesign& design, Factorised& f, CleaningSummary& summary,
               std::string& reason) {
  f.volumes = design.volumes;
  f.columns = static_cast<int>(design.names.size());
  if (f.columns == 0 || f.volumes < 2) {
    reason = "cleaning needs a design with a column and a run of 2 volumes or more";
    return false;
  }
  f.qr = design.columns;
  // Unit-length columns, so that the rank decision does not depend on a regressor's units.
  std::vector<bool> zero(f.columns, false);
  for (int c = 0; c < f.columns; ++c) {
    double* col = f.qr.data() + static_cast<std::size_t>(c) * f.volumes;
    double norm = 0;
    for (int t = 0; t < f.volumes; ++t) norm += col[t] * col[t];
    norm = std::sqrt(norm);
    zero[c] = !(norm > 0);
    if (!zero[c])
      for (int t = 0; t < f.volumes; ++t) col[t] /= norm;
  }
  if (!lapack().problem.empty()) {
    reason = lapack().problem;
    return false;
  }
  f.pivots.assign(f.columns, 0);
  f.tau.assign(std::min(f.volumes, f.columns), 0);
  int info = 0, query = -1;
  double size = 0;
  lapack().dgeqp3(&f.volumes, &f.columns, f.qr.data(), &f.volumes, f.pivots.data(), f.tau.data(),
                  &size, &query, &info);
  int lwork = std::max(1, static_cast<int>(size));
  std::vector<double> work(lwork);
  if (info == 0)
    lapack().dgeqp3(&f.volumes, &f.columns, f.qr.data(), &f.volumes, f.pivots.data(), f.tau.data(),
                    work.data(), &lwork, &info);
  if (info != 0) {
    reason = "the cleaning design could not be factorised (LAPACK dgeqp3 info " +
             std::to_string(info) + ")";
    return false;
  }
  const double largest = std::fabs(f.qr[0]);
  const double tolerance = std::max(f.volumes, f.columns) * DBL_EPSILON * largest;
  const int diagonal = std::min(f.volumes, f.columns);
  f.rank = 0;
  while (f.rank < diagonal &&
         std::fabs(f.qr[static_cast<std::size_t>(f.rank) * f.volumes + f.rank]) > tolerance)
    ++f.rank;
  summary.regressors = design.names;
  summary.rank = f.rank;
  summary.setAside.clear();
  for (int j = f.rank; j < f.columns; ++j)
    summary.setAside.push_back(design.names[f.pivots[j] - 1]);
  if (f.rank >= f.volumes) {
    reason = "the cleaning design spans all " + std::to_string(f.volumes) +
             " volumes: nothing would be left to cluster (fewer regressors, or a longer run)";
    return false;
  }
  if (!formBasis(f)) {
    reason = "the cleaning design's basis could not be formed (LAPACK dorgqr)";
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
