// fuzzy_clustering._engine: the Python package's door to the C++ fuzzy c-means, the very engine
// of the plug-in's clustering stage. The estimator in Python checks its arguments and keeps the
// scikit-learn conventions; this module only moves arrays across and calls the engine.
//
// The data arrive as a C-ordered float32 samples x features array and are copied into an
// offset-indexed float matrix from 1, the layout of the plug-in's reduced data matrix, so that
// the engine sees exactly what it sees inside the plug-in. The memberships of new samples for
// given centres follow the engine's own update rule (fuzzyMemberships) from distances taken with
// the same operations in the same order, so that the memberships of the training samples come
// out as the engine's own before they were rounded to float.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <sched.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <limits>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "array_owners.h"
#include "fuzzifier.h"
#include "fuzzy_cmeans.h"
#include "random_source.h"

namespace py = pybind11;

namespace {

using FloatArray = py::array_t<float, py::array::c_style | py::array::forcecast>;
using DoubleArray = py::array_t<double, py::array::c_style | py::array::forcecast>;

// Rows and columns of a two-dimensional array, each within an int as the engine counts.
void shapeOf(const py::array& a, const char* name, int& rows, int& columns) {
  if (a.ndim() != 2) throw std::invalid_argument(std::string(name) + " must be two-dimensional.");
  if (a.shape(0) > INT_MAX || a.shape(1) > INT_MAX)
    throw std::invalid_argument(std::string(name) + " has more rows or columns than fit an int.");
  rows = static_cast<int>(a.shape(0));
  columns = static_cast<int>(a.shape(1));
}

// The library's allocators end the process when memory runs out, which would take the Python
// session with it. So the run's largest blocks (the data matrix, the engine's memberships and
// weights, the results) are tried first, together, and a MemoryError is raised if they fail.
void requireMemoryFor(int V, int K, int C) {
  const double clusters = (C + 3) / 4 * 4;  // the engine pads clusters to whole vectors
  const double bytes = 4.0 * V * K + 2.0 * 8.0 * V * clusters + 2.0 * 4.0 * V * C;
  const double limit = static_cast<double>(std::numeric_limits<std::size_t>::max() / 2);
  std::unique_ptr<char[]> trial(
      bytes < limit ? new (std::nothrow) char[static_cast<std::size_t>(bytes)] : nullptr);
  if (!trial) throw std::bad_alloc();
  // The block must really be asked for: clang may otherwise leave out an allocation that is
  // only tested and freed, and the trial would always succeed.
  asm volatile("" : : "r"(trial.get()) : "memory");
}

// The samples as the plug-in's data matrix: rows 1..V, columns 1..K.
FloatMatrix dataMatrix(const FloatArray& X, int V, int K) {
  FloatMatrix Y(1, V, 1, K);
  auto x = X.unchecked<2>();
  for (int j = 0; j < V; j++)
    for (int k = 0; k < K; k++) Y[j + 1][k + 1] = x(j, k);
  return Y;
}

struct Memberships {
  std::vector<double> u;   // V x C, sample by sample
  double objective = 0.0;  // sum over clusters of sum over samples of d^2 u^m
};

// Memberships of every sample of X for the given centres, and the objective they give.
Memberships membershipsFor(const FloatArray& X, const DoubleArray& centres, double fuzzifier) {
  int V, K, C, centreColumns;
  shapeOf(X, "X", V, K);
  shapeOf(centres, "centres", C, centreColumns);
  if (centreColumns != K || C < 1 || K < 1)
    throw std::invalid_argument(
        "X and the centres must have the same number (at least 1) of columns.");
  if (!(fuzzifier > 1.0 && fuzzifier <= kLargestFuzzifier))
    throw std::invalid_argument("The fuzzifier must be above 1 and at most 3.");
  auto x = X.unchecked<2>();
  const double* w = centres.data();
  Memberships m;
  m.u.assign(static_cast<size_t>(V) * C, 0.0);
  std::vector<double> y(K), d(C), perCluster(C, 0.0);
  for (int j = 0; j < V; j++) {
    for (int k = 0; k < K; k++) y[k] = static_cast<double>(x(j, k));
    double* u = m.u.data() + static_cast<size_t>(j) * C;
    fuzzyDistances(y.data(), w, C, K, d.data());
    fuzzyMemberships(d.data(), C, fuzzifier, u);
    for (int i = 0; i < C; i++) perCluster[i] += d[i] * d[i] * std::pow(u[i], fuzzifier);
  }
  for (int i = 0; i < C; i++) m.objective += perCluster[i];
  return m;
}

// One run of the engine: memberships (V x C, float32), centres (C x K), the objective of
// each iteration run, and the number of iterations.
py::tuple fit(const FloatArray& X, int C, unsigned seed, double fuzzifier, int maxIterations,
              double stopChange, int threads) {
  int V, K;
  shapeOf(X, "X", V, K);
  if (V < 1 || K < 1) throw std::invalid_argument("X needs at least one row and one column.");
  if (C < 1 || C > V)
    throw std::invalid_argument(
        "The number of clusters must lie between 1 and the number of rows.");
  if (maxIterations < 1 || maxIterations > kFuzzyMaxIterations)
    throw std::invalid_argument("The iteration limit must lie between 1 and " +
                                std::to_string(kFuzzyMaxIterations) + ".");
  if (!(fuzzifier > 1.0 && fuzzifier <= kLargestFuzzifier))
    throw std::invalid_argument("The fuzzifier must be above 1 and at most 3.");
  if (!(stopChange >= 0.0)) throw std::invalid_argument("The stop change must be at least 0.");
  if (threads < 1) throw std::invalid_argument("The thread count must be at least 1.");

  requireMemoryFor(V, K, C);
  FuzzyCMeansResult result;
  {
    // The engine keeps no state of its own: its start comes from a generator of this run
    // (glibc's rand() sequence for the seed, without touching rand()), and its thread count
    // is this run's. So fits in several Python threads run at once.
    py::gil_scoped_release released;
    FloatMatrix Y = dataMatrix(X, V, K);
    GlibcRandom random(seed);
    fuzzyCMeans(Y.get(), V, K, C, random, result, nullptr, nullptr, maxIterations, fuzzifier,
                stopChange, threads);
  }

  py::array_t<float> memberships({V, C});
  auto u = memberships.mutable_unchecked<2>();
  for (int j = 0; j < V; j++)
    for (int i = 0; i < C; i++) u(j, i) = result.memberships[i + 1][j + 1];
  py::array_t<double> centres({C, K});
  auto w = centres.mutable_unchecked<2>();
  for (int i = 0; i < C; i++)
    for (int k = 0; k < K; k++) w(i, k) = result.centres[i + 1][k + 1];
  py::array_t<double> objective(result.iterations);
  auto J = objective.mutable_unchecked<1>();
  for (int t = 0; t < result.iterations; t++) J(t) = result.objective[t + 1];
  return py::make_tuple(memberships, centres, objective, result.iterations);
}

py::array_t<double> memberships(const FloatArray& X, const DoubleArray& centres, double fuzzifier) {
  Memberships m;
  {
    py::gil_scoped_release released;
    m = membershipsFor(X, centres, fuzzifier);
  }
  const py::ssize_t V = X.shape(0), C = centres.shape(0);
  py::array_t<double> out({V, C});
  std::copy(m.u.begin(), m.u.end(), out.mutable_data());
  return out;
}

// Cores this process may run on.
int availableCores() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof(set), &set) == 0) return std::max(1, CPU_COUNT(&set));
  return std::max(1u, std::thread::hardware_concurrency());
}

double objective(const FloatArray& X, const DoubleArray& centres, double fuzzifier) {
  py::gil_scoped_release released;
  return membershipsFor(X, centres, fuzzifier).objective;
}

}  // namespace

PYBIND11_MODULE(_engine, m) {
  m.doc() = "The C++ fuzzy c-means engine of the clustering plug-in.";
  m.attr("MAX_ITERATIONS") = kFuzzyMaxIterations;
  m.attr("LARGEST_FUZZIFIER") = kLargestFuzzifier;
  m.def("estimate_fuzzifier", &estimateFuzzifier, py::arg("n_samples"), py::arg("n_features"),
        "The fuzzifier estimated for n_samples points in n_features dimensions (both >= 1).");
  m.def("fit", &fit, py::arg("X"), py::arg("n_clusters"), py::arg("seed"), py::arg("fuzzifier"),
        py::arg("max_iter"), py::arg("tol"), py::arg("threads"),
        "Runs the engine once from the start drawn with `seed`. X: float32, samples x "
        "features. Returns (memberships float32 samples x clusters, centres float64 clusters x "
        "features, objective of each iteration, iterations).");
  m.def("available_cores", &availableCores, "Cores this process may run on.");
  m.def("memberships", &memberships, py::arg("X"), py::arg("centres"), py::arg("fuzzifier"),
        "Memberships (float64, samples x clusters) of the samples of X for the given centres, "
        "by the engine's update rule and its limit at zero distance.");
  m.def("objective", &objective, py::arg("X"), py::arg("centres"), py::arg("fuzzifier"),
        "The objective sum of d^2 u^m of the samples of X with their memberships for the "
        "given centres.");
}
