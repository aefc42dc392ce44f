// PCA reduction: the decomposition works in place on the time-course matrix, which receives
// U; the new voxel-sized arrays are the reduced data matrix and its kept copy. Each large
// matrix goes as soon as its last use is done, so that the stage holds at most two voxel-sized
// matrices at once: U and the scores while projecting, then the scores and their copy.
//
// The sessions of a sweep differ only in the number of clusters: they hand this stage the same
// matrix and the same answers. The last reduction is therefore kept (its scores, axes and
// sorted singular values, K + a few floats per voxel) under a fingerprint of the mean-free matrix
// and the answers, and a session that matches takes a copy instead of decomposing again. The
// questions and log lines stay those of a decomposition; the decomposition is only deferred
// until the answers show whether the kept one fits, and made then if it does not.
#include "pca_reduction.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

#include "fuzzy_clustering/sorting.h"
#include "fuzzy_clustering/svd.h"
#include "host_calls.h"
#include "session_state.h"
#include "symmetric_eigen.h"
#include "thread_pool.h"
#include "time_course_preparation.h"

namespace {

float sumOfSingularValues(const float* w, int L) {
  float S = 0.0f;
  for (int i = 1; i <= L; i++) S += w[i];
  return S;
}

// Share of the k-th largest component, k from 1.
float share(const float* w, int L, float S, int k) { return w[L + 1 - k] * 100.0f / S; }

// Each feature's mean over the used voxels, taken away from it. The matrix is walked row by
// row (its rows lie apart in memory); each feature's sum still adds the voxels in ascending
// order, and no feature's mean depends on another's, so the means are those of a walk down
// each column. Threads split the sums by blocks of 16 features (a cache line of each row) and
// the subtraction by rows, so the means do not depend on their number.
void removeSpatialMean(float** X, int V, int L) {
  constexpr int kBlock = 16;
  std::vector<double> sum(static_cast<std::size_t>(L) + 1, 0.0);
  const int blocks = (L + kBlock - 1) / kBlock;
  forRanges(blocks, static_cast<double>(V) * L, [&](int b0, int b1) {
    for (int block = b0; block < b1; block++) {
      // Summed in a block of the thread's own, so that no two threads write one cache line.
      double part[kBlock] = {};
      const int j0 = 1 + block * kBlock, n = std::min(L - block * kBlock, kBlock);
      for (int i = 1; i <= V; i++) {
        const float* row = X[i] + j0;
        for (int k = 0; k < n; k++) part[k] += row[k];
      }
      std::copy(part, part + n, sum.begin() + j0);
    }
  });
  FloatVector mean(1, L);
  for (int j = 1; j <= L; j++) mean[j] = static_cast<float>(sum[j] / V);
  forRanges(V, static_cast<double>(V) * L, [&](int first, int last) {
    for (int i = first + 1; i <= last; i++) {
      float* row = X[i];
      for (int j = 1; j <= L; j++) row[j] -= mean[j];
    }
  });
}

using Fingerprint = RowsFingerprint;

struct Mix {
  std::uint64_t a = 0xcbf29ce484222325ULL, b = 0x9e3779b97f4a7c15ULL;
  void add(std::uint64_t word) {
    a = (a ^ word) * 0x100000001b3ULL;
    b += word * 0xbf58476d1ce4e5b9ULL + 0x94d049bb133111ebULL;
    b = (b << 27 | b >> 37) * 0x9e3779b97f4a7c15ULL;
  }
};

// Each block of kRows rows is mixed on its own (across threads), and the blocks' mixes are then
// mixed in order: the fingerprint depends on the matrix alone, never on the thread count.
Fingerprint fingerprintOf(float** X, int V, int L) {
  constexpr int kRows = 256;
  const int blocks = (V + kRows - 1) / kRows;
  std::vector<Mix> mixes(static_cast<std::size_t>(blocks));
  forRanges(blocks, static_cast<double>(V) * L, [&](int b0, int b1) {
    for (int block = b0; block < b1; block++) {
      Mix m;
      const int last = std::min(V, (block + 1) * kRows);
      for (int i = block * kRows + 1; i <= last; i++)
        for (int j = 1; j <= L; j++) {
          std::uint32_t word;
          std::memcpy(&word, &X[i][j], sizeof word);
          m.add(word);
        }
      mixes[static_cast<std::size_t>(block)] = m;
    }
  });
  Mix whole;
  for (const Mix& m : mixes) {
    whole.add(m.a);
    whole.add(m.b);
  }
  Fingerprint f;
  f.V = V;
  f.L = L;
  f.a = whole.a;
  f.b = whole.b ^ (whole.b >> 31);
  return f;
}

// The last reduction: what it was made from and what it gave.
struct KeptReduction {
  bool held = false;
  bool usedThisSession = false;
  long reuses = 0;
  Fingerprint matrix;
  int mode = 0;
  int solver = kPcaSolverSvdcmp;
  int K = 0;
  std::vector<float> w;        // w[1..L] at 0..L-1, ascending, as sort2 left them
  std::vector<float> reduced;  // V x K, row by row
  std::vector<float> axes;     // L x K, row by row
  // The raw time courses its session z-normalised, when that session knew them and set no
  // voxel aside: the same raw time courses give the same mean-free matrix.
  bool rawKnown = false;
  Fingerprint raw;

  void release() {
    held = false;
    rawKnown = false;
    w = std::vector<float>();
    reduced = std::vector<float>();
    axes = std::vector<float>();
  }
};

KeptReduction& kept() {
  static KeptReduction reduction;  // released by its destructor when the library is unloaded
  return reduction;
}

// Without PCA the reduced data is the time-course matrix itself: it has the same bounds and
// would be an element-for-element copy, so it changes hands instead of being copied, and the
// run never holds two V x L matrices here.
void keepTimeCourses(SessionState& s) {
  s.reducedData = std::move(s.timeCourses);
  s.K = s.L;
}

// The covariance route: the eigen-decomposition of X^T X in double. Its eigenvalues are the
// squared singular values of X, its eigenvectors V's columns. w[j] receives the root of
// eigenvalue j (0 for the rounding's tiny negative ones), axes (double) and v (float) its
// eigenvector, signed so that its largest magnitude (the first among equals) is positive:
// svdcmp's signs follow from its arithmetic, not from a rule another route could repeat, and
// neither the memberships nor the centres' time courses depend on them. X is left as it is.
void decomposeByCovariance(float** X, int V, int L, float* w, float** v, DoubleMatrix& axes) {
  axes.allocate(1, L, 1, L);
  DoubleVector d(1, L);
  crossProduct(X, V, L, axes.get());
  symmetricEigen(axes.get(), L, d.get());
  for (int j = 1; j <= L; j++) {
    int largest = 1;
    for (int r = 2; r <= L; r++)
      if (std::fabs(axes[r][j]) > std::fabs(axes[largest][j])) largest = r;
    if (axes[largest][j] < 0.0)
      for (int r = 1; r <= L; r++) axes[r][j] = -axes[r][j];
    w[j] = static_cast<float>(d[j] > 0.0 ? std::sqrt(d[j]) : 0.0);
    for (int r = 1; r <= L; r++) v[r][j] = static_cast<float>(axes[r][j]);
  }
}

// The scores of the covariance route: reduced[i][k] = sum over t of X[i][t] * axis_k[t], in
// double, in t order, rounded to float once; voxels split across threads.
void projectOnAxes(float** X, int V, int L, int K, const DoubleMatrix& axes, const int* columns,
                   float** reduced) {
  std::vector<double> gathered(static_cast<std::size_t>(K) * L);
  for (int k = 1; k <= K; k++)
    for (int t = 1; t <= L; t++)
      gathered[static_cast<std::size_t>(k - 1) * L + (t - 1)] = axes[t][columns[L + 1 - k]];
  forRanges(V, static_cast<double>(V) * L * K, [&](long first, long last) {
    for (long i = first + 1; i <= last; i++) {
      const float* row = X[i] + 1;
      for (int k = 1; k <= K; k++) {
        const double* axis = gathered.data() + static_cast<std::size_t>(k - 1) * L;
        double sum = 0.0;
        for (int t = 0; t < L; t++) sum += row[t] * axis[t];
        reduced[i][k] = static_cast<float>(sum);
      }
    }
  });
}

// The decomposition of the mean-free time-course matrix and its components ordered by
// singular value: w ascending, columns[i] the column of v (and, with svdcmp, of U) of w[i].
// svdcmp works in place (the time-course matrix then holds U); the covariance route leaves the
// matrix and fills `axes`.
void decomposeAndSort(SessionState& s, FloatVector& w, FloatMatrix& v, IntVector& columns,
                      DoubleMatrix& axes) {
  const int V = s.V, L = s.L;
  if (s.pcaSolver == kPcaSolverCovariance)
    decomposeByCovariance(s.timeCourses.get(), V, L, w.get(), v.get(), axes);
  else
    svdcmp(s.timeCourses.get(), V, L, w.get(), v.get());  // the time-course matrix now holds U
  for (int i = 1; i <= L; i++) columns[i] = i;
  // sort2 moves the second array as 32-bit words, so it carries the column numbers unchanged.
  sort2(static_cast<unsigned long>(L), w.get(), reinterpret_cast<float*>(columns.get()));
}

void keepReduction(const SessionState& s, const Fingerprint& matrix, int mode, const float* w) {
  KeptReduction& k = kept();
  k.release();
  k.held = true;
  k.usedThisSession = true;
  k.matrix = matrix;
  k.mode = mode;
  k.solver = s.pcaSolver;
  k.K = s.K;
  k.rawKnown = s.rawKnown && s.setAsideVoxels == 0;
  k.raw = s.raw;
  k.w.assign(w + 1, w + s.L + 1);
  k.reduced.resize(static_cast<std::size_t>(s.V) * s.K);
  k.axes.resize(static_cast<std::size_t>(s.L) * s.K);
  for (int i = 1; i <= s.V; i++)
    std::copy(s.reducedData[i] + 1, s.reducedData[i] + 1 + s.K,
              k.reduced.begin() + static_cast<std::ptrdiff_t>(i - 1) * s.K);
  for (int r = 1; r <= s.L; r++)
    std::copy(s.principalAxes[r] + 1, s.principalAxes[r] + 1 + s.K,
              k.axes.begin() + static_cast<std::ptrdiff_t>(r - 1) * s.K);
}

void takeKeptReduction(SessionState& s) {
  const KeptReduction& k = kept();
  for (int i = 1; i <= s.V; i++)
    std::copy(k.reduced.begin() + static_cast<std::ptrdiff_t>(i - 1) * s.K,
              k.reduced.begin() + static_cast<std::ptrdiff_t>(i) * s.K, s.reducedData[i] + 1);
  for (int r = 1; r <= s.L; r++)
    std::copy(k.axes.begin() + static_cast<std::ptrdiff_t>(r - 1) * s.K,
              k.axes.begin() + static_cast<std::ptrdiff_t>(r) * s.K, s.principalAxes[r] + 1);
}

// The mean-free matrix in place of the time courses, and its fingerprint; a preparation the
// session deferred is done first.
void makeMeanFree(SessionState& s, Fingerprint& matrix) {
  if (s.preparationDeferred) finishDeferredPreparation(s);
  removeSpatialMean(s.timeCourses.get(), s.V, s.L);
  matrix = fingerprintOf(s.timeCourses.get(), s.V, s.L);
}

void reduceByPCA(SessionState& s, const char* modeMenu) {
  const int V = s.V, L = s.L;
  logLine("// Plugin>  Removing spatial mean... ");
  // With the preparation deferred the raw time courses are those of the kept reduction, whose
  // mean-free matrix this one would be; it is made only if a decomposition is needed after all.
  Fingerprint matrix;
  const bool meanFreeLater = s.preparationDeferred;
  if (meanFreeLater)
    matrix = kept().matrix;
  else
    makeMeanFree(s, matrix);

  stopBusyCursor();
  const int mode = askInteger(modeMenu, 2, 1, 2);
  showBusyCursor();

  KeptReduction& k = kept();
  bool deferred = k.held && k.matrix == matrix && k.mode == mode && k.solver == s.pcaSolver;
  FloatVector w(1, L);
  FloatMatrix v(1, L, 1, L);
  IntVector columns(1, L);
  DoubleMatrix axes;
  logLine(s.pcaSolver == kPcaSolverCovariance
              ? "// Plugin>  Performing PCA using the covariance matrix... "
              : "// Plugin>  Performing PCA using SVD... ");
  if (deferred) {
    std::copy(k.w.begin(), k.w.end(), w.get() + 1);
  } else {
    if (meanFreeLater) makeMeanFree(s, matrix);
    decomposeAndSort(s, w, v, columns, axes);
  }
  logLine("// Plugin>  Sorting PCs and projecting data... ");
  stopBusyCursor();

  int K;
  if (mode == 1) {
    K = askInteger("Select number of PCs to retain", defaultComponentCount(L), 1, L);
  } else {
    const float P = askFloat("Select percentage of variance to retain", 90.0f, 85.0f, 100.0f);
    K = componentsForShare(w.get(), L, P);
  }
  // The kept reduction fits only with the same number of components; otherwise decompose now.
  if (deferred && K != k.K) {
    if (meanFreeLater) makeMeanFree(s, matrix);
    decomposeAndSort(s, w, v, columns, axes);
    deferred = false;
  }

  showBusyCursor();
  // A kept reduction needs nothing of the time-course matrix any more: it goes before the
  // reduced data is allocated, so that the run holds the kept scores and their copy only.
  if (deferred) s.timeCourses.reset();
  s.reducedData.allocate(1, V, 1, K);
  s.principalAxes.allocate(1, L, 1, K);
  if (mode == 1) {
    logFormatted("// Plugin>  Percentage of variance retained: %f", retainedShare(w.get(), L, K));
  } else {
    logFormatted("// Plugin>  Number of components retained: %i", K);
  }
  s.K = K;

  if (deferred) {
    takeKeptReduction(s);
    k.usedThisSession = true;
    k.reuses++;
  } else {
    if (s.pcaSolver == kPcaSolverCovariance) {
      projectOnAxes(s.timeCourses.get(), V, L, K, axes, columns.get(), s.reducedData.get());
    } else {
      float** U = s.timeCourses.get();
      for (int i = 1; i <= V; i++)
        for (int c = 1; c <= K; c++) s.reducedData[i][c] = U[i][columns[L + 1 - c]] * w[L + 1 - c];
    }
    // U's last use: released before the copy for the next session is made, so that U, the
    // scores and their kept copy are never held at once.
    s.timeCourses.reset();
    for (int r = 1; r <= L; r++)
      for (int c = 1; c <= K; c++) s.principalAxes[r][c] = v[r][columns[L + 1 - c]];
    keepReduction(s, matrix, mode, w.get());
  }
}

}  // namespace

int defaultComponentCount(int L) { return 2 * L / 3; }

int componentsForShare(const float* w, int L, float P) {
  if (!(P > 0.0f)) return 0;
  const float S = sumOfSingularValues(w, L);
  int K = 0;
  float total = 0.0f;
  // The shares are rounded floats: their total may stay just below 100, so K stops at L.
  while (total < P && K < L) {
    K++;
    total += share(w, L, S, K);
  }
  return K;
}

float retainedShare(const float* w, int L, int K) {
  const float S = sumOfSingularValues(w, L);
  float total = 0.0f;
  for (int k = 1; k <= K; k++) total += share(w, L, S, k);
  return total;
}

void reduceDimensions(SessionState& s) {
  stopBusyCursor();
  s.pcaApplied = askYesNo("Perform PCA before clustering?");
  showBusyCursor();
  char modeMenu[1001];
  std::snprintf(modeMenu, sizeof modeMenu, "%s\n%s\n%s",
                "Select how to reduce dimensions:", "1 - Based on number of PCs",
                "2 - Based on explained variance");
  if (s.pcaApplied) {
    reduceByPCA(s, modeMenu);
    return;
  }
  if (s.preparationDeferred) finishDeferredPreparation(s);
  keepTimeCourses(s);
}

bool rawTimeCoursesFitKeptReduction(SessionState& s) {
  s.raw = fingerprintOf(s.timeCourses.get(), s.V, s.T);
  s.rawKnown = true;
  const KeptReduction& k = kept();
  return k.held && k.rawKnown && k.raw == s.raw;
}

void beginReductionSession() { kept().usedThisSession = false; }

void endReductionSession() {
  if (!kept().usedThisSession) kept().release();
}

ReductionCacheState reductionCacheState() {
  const KeptReduction& k = kept();
  ReductionCacheState state;
  state.floats = static_cast<long>(k.w.size() + k.reduced.size() + k.axes.size());
  state.reuses = k.reuses;
  return state;
}
