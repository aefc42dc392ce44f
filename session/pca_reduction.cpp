// PCA reduction: the decomposition works in place on the time-course matrix, which receives
// U; the only new voxel-sized array is the reduced data matrix.
#include "pca_reduction.h"

#include <cstdio>

#include "host_calls.h"
#include "session_state.h"
#include "sorting.h"
#include "svd.h"

namespace {

float sumOfSingularValues(const float* w, int L) {
  float S = 0.0f;
  for (int i = 1; i <= L; i++) S += w[i];
  return S;
}

// Share of the k-th largest component, k from 1.
float share(const float* w, int L, float S, int k) { return w[L + 1 - k] * 100.0f / S; }

// Each feature's mean over the used voxels, taken away from it.
void removeSpatialMean(float** X, int V, int L) {
  FloatVector mean(1, L);
  for (int j = 1; j <= L; j++) {
    double sum = 0.0;
    for (int i = 1; i <= V; i++) sum += X[i][j];
    mean[j] = static_cast<float>(sum / V);
    for (int i = 1; i <= V; i++) X[i][j] -= mean[j];
  }
}

void keepTimeCourses(SessionState& s) {
  s.reducedData.allocate(1, s.V, 1, s.L);
  for (int i = 1; i <= s.V; i++)
    for (int j = 1; j <= s.L; j++) s.reducedData[i][j] = s.timeCourses[i][j];
  s.timeCourses.reset();
  s.K = s.L;
}

void reduceByPCA(SessionState& s, const char* modeMenu) {
  const int V = s.V, L = s.L;
  logLine("// Plugin>  Removing spatial mean... ");
  removeSpatialMean(s.timeCourses.get(), V, L);

  stopBusyCursor();
  const int mode = askInteger(modeMenu, 2, 1, 2);
  showBusyCursor();

  FloatVector w(1, L);
  FloatMatrix v(1, L, 1, L);
  logLine("// Plugin>  Performing PCA using SVD... ");
  svdcmp(s.timeCourses.get(), V, L, w.get(), v.get());  // the time-course matrix now holds U

  logLine("// Plugin>  Sorting PCs and projecting data... ");
  IntVector columns(1, L);
  for (int i = 1; i <= L; i++) columns[i] = i;
  // sort2 moves the second array as 32-bit words, so it carries the column numbers unchanged.
  sort2(static_cast<unsigned long>(L), w.get(), reinterpret_cast<float*>(columns.get()));
  stopBusyCursor();

  int K;
  if (mode == 1) {
    K = askInteger("Select number of PCs to retain", defaultComponentCount(L), 1, L);
  } else {
    const float P = askFloat("Select percentage of variance to retain", 90.0f, 85.0f, 100.0f);
    K = componentsForShare(w.get(), L, P);
  }

  showBusyCursor();
  s.reducedData.allocate(1, V, 1, K);
  s.principalAxes.allocate(1, L, 1, K);
  if (mode == 1) {
    logFormatted("// Plugin>  Percentage of variance retained: %f", retainedShare(w.get(), L, K));
  } else {
    logFormatted("// Plugin>  Number of components retained: %i", K);
  }

  float** U = s.timeCourses.get();
  for (int i = 1; i <= V; i++)
    for (int k = 1; k <= K; k++) s.reducedData[i][k] = U[i][columns[L + 1 - k]] * w[L + 1 - k];
  for (int r = 1; r <= L; r++)
    for (int k = 1; k <= K; k++) s.principalAxes[r][k] = v[r][columns[L + 1 - k]];

  s.timeCourses.reset();
  s.K = K;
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
  if (s.pcaApplied)
    reduceByPCA(s, modeMenu);
  else
    keepTimeCourses(s);
}
