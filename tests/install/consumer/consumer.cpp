// Uses the installed library as any other program would: every public header, then a few
// routines checked against closed forms. Prints one line per check and exits 0 only when all
// of them hold.
#include <fuzzy_clustering/arrays.h>
#include <fuzzy_clustering/cluster_labelling.h>
#include <fuzzy_clustering/design_matrix.h>
#include <fuzzy_clustering/fitting.h>
#include <fuzzy_clustering/fourier.h>
#include <fuzzy_clustering/linear_algebra.h>
#include <fuzzy_clustering/matrix_files.h>
#include <fuzzy_clustering/random.h>
#include <fuzzy_clustering/shape_features.h>
#include <fuzzy_clustering/sorting.h>
#include <fuzzy_clustering/special_functions.h>
#include <fuzzy_clustering/spectral_features.h>
#include <fuzzy_clustering/statistical_tests.h>
#include <fuzzy_clustering/svd.h>
#include <fuzzy_clustering/voxel_table.h>

#include <cmath>
#include <cstdio>

namespace {

int failures = 0;

void check(bool ok, const char* what) {
  std::printf("%s: %s\n", ok ? "ok" : "FAILED", what);
  if (!ok) ++failures;
}

bool near(double a, double b, double tolerance) { return std::fabs(a - b) <= tolerance; }

}  // namespace

int main() {
  // sort: ascending order in place, from index 1.
  float* x = vector(1, 5);
  const float unsorted[5] = {3, -1, 4, 1, -5};
  for (int i = 1; i <= 5; ++i) x[i] = unsorted[i - 1];
  sort(5, x);
  check(x[1] == -5 && x[2] == -1 && x[3] == 1 && x[4] == 3 && x[5] == 4, "sort");
  free_vector(x, 1, 5);

  // svdcmp: A = [1 1; 0 1; 1 0] has A^T A = [2 1; 1 2], eigenvalues 3 and 1, so its singular
  // values are sqrt(3) and 1 (closed form).
  float** a = matrix(1, 3, 1, 2);
  float** v = matrix(1, 2, 1, 2);
  float* w = vector(1, 2);
  a[1][1] = 1, a[1][2] = 1, a[2][1] = 0, a[2][2] = 1, a[3][1] = 1, a[3][2] = 0;
  svdcmp(a, 3, 2, w, v);
  const float big = w[1] > w[2] ? w[1] : w[2], small = w[1] > w[2] ? w[2] : w[1];
  check(!NoConvergenceInSVD && near(big, std::sqrt(3.0), 1e-5) && near(small, 1.0, 1e-5), "svdcmp");
  free_vector(w, 1, 2);
  free_matrix(v, 1, 2, 1, 2);
  free_matrix(a, 1, 3, 1, 2);

  // four1: cos(2 pi k / 8) over 8 points has X[1] = X[7] = 4 and every other bin 0.
  const unsigned long n = 8;
  float* data = vector(1, 2 * n);
  for (unsigned long k = 0; k < n; ++k) {
    data[2 * k + 1] = static_cast<float>(std::cos(2 * M_PI * k / n));
    data[2 * k + 2] = 0;
  }
  four1(data, n, 1);
  bool spectrum = true;
  for (unsigned long k = 0; k < n; ++k) {
    const double want = (k == 1 || k == n - 1) ? 4.0 : 0.0;
    spectrum = spectrum && near(data[2 * k + 1], want, 1e-5) && near(data[2 * k + 2], 0, 1e-5);
  }
  check(spectrum, "four1");
  free_vector(data, 1, 2 * n);

  // gammq: Q(1, x) = exp(-x) (closed form).
  check(near(gammq(1.0f, 1.0f), std::exp(-1.0), 1e-6), "gammq");

  std::printf("%s\n", failures == 0 ? "consumer: all checks hold" : "consumer: checks failed");
  return failures == 0 ? 0 : 1;
}
