// Spatial cluster labelling: a plain rendering of the seed-and-merge rule, whose cost grows with
// the square of the number of supra-threshold voxels (nine linear scans per seed, a scan of all
// labels per merge). Coordinates are compared as floats, exact below 2^24.
#include "cluster_labelling.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "arrays.h"

namespace {

// A heap index list of `count` ints; null for an empty list. A failed request ends the process
// through nrerror with `message`, like every other allocation of the library.
int* allocateIndexList(std::size_t count, const char* message) {
  if (count == 0) return nullptr;
  int* list = static_cast<int*>(std::malloc(count * sizeof(int)));
  if (!list) nrerror(const_cast<char*>(message));
  return list;
}

// Index list of the values that stand to the constant as mode asks; `value(j)` gives value j
// as a float.
template <class Value>
int* selectIndices(int mode, Value value, int n, float constant, int& count, const char* message) {
  auto selected = [&](int j) {
    const float x = value(j);
    if (mode == 0) return x < constant;
    if (mode == 1) return x == constant;
    return x > constant;
  };
  count = 0;
  for (int j = 0; j < n; j++)
    if (selected(j)) count++;
  int* list = allocateIndexList(static_cast<std::size_t>(count), message);
  int k = 0;
  for (int j = 0; j < n && k < count; j++)
    if (selected(j)) list[k++] = j;
  return list;
}

// How often j occurs in list[0..n-1].
int occurrences(const int* list, int n, int j) {
  int found = 0;
  for (int q = 0; q < n; q++)
    if (list[q] == j) found++;
  return found;
}

}  // namespace

int FindMinimum(int* v, int n, int& position) {
  int m = v[0];
  position = 0;
  for (int j = 1; j < n; j++) {
    if (v[j] < m) {
      m = v[j];
      position = j;
    }
  }
  return m;
}

int FindMaximum(int* v, int n, int& position) {
  int m = v[0];
  position = 0;
  for (int j = 1; j < n; j++) {
    if (v[j] > m) {
      m = v[j];
      position = j;
    }
  }
  return m;
}

int* ConcatenateVector(int* a, int na, int* b, int nb, int* c, int nc) {
  const std::size_t la = na > 0 ? static_cast<std::size_t>(na) : 0;
  const std::size_t lb = nb > 0 ? static_cast<std::size_t>(nb) : 0;
  const std::size_t lc = nc > 0 ? static_cast<std::size_t>(nc) : 0;
  int* list = allocateIndexList(la + lb + lc, "allocation failure in ConcatenateVector()");
  if (la) std::memcpy(list, a, la * sizeof(int));
  if (lb) std::memcpy(list + la, b, lb * sizeof(int));
  if (lc) std::memcpy(list + la + lb, c, lc * sizeof(int));
  return list;
}

int* CompareVec2Const(int mode, float* v, int n, float constant, int& count) {
  return selectIndices(
      mode, [v](int j) { return v[j]; }, n, constant, count,
      "allocation failure in CompareVec2Const()");
}

int* CompareiVec2Const(int mode, int* v, int n, float constant, int& count) {
  return selectIndices(
      mode, [v](int j) { return static_cast<float>(v[j]); }, n, constant, count,
      "allocation failure in CompareiVec2Const()");
}

int nclu3D(float* map, int** coords, int n, float threshold, int minSize, int* result) {
  int m;
  int* supra = CompareVec2Const(2, map, n, threshold, m);
  if (m == 0) {
    std::free(supra);
    return 0;
  }

  // Float copies of the coordinates of the supra-threshold voxels, one row per axis.
  float** axis = matrix(0, 2, 0, m - 1);
  for (int k = 0; k < m; k++)
    for (int a = 0; a < 3; a++) axis[a][k] = static_cast<float>(coords[supra[k]][a]);

  int* lab = ivector(0, m - 1);
  for (int k = 0; k < m; k++) lab[k] = 0;
  for (int v = 0; v < n; v++) result[v] = 0;
  int counter = 0;

  for (int k = 0; k < m; k++) {
    if (lab[k] != 0) continue;
    counter++;
    const int L = counter;
    lab[k] = L;

    // Per axis, the supra-threshold voxels at the seed's coordinate minus 1, equal, plus 1.
    int* near[3];
    int length[3];
    for (int a = 0; a < 3; a++) {
      const float c = axis[a][k];
      int nBelow, nEqual, nAbove;
      int* below = CompareVec2Const(1, axis[a], m, c - 1.0f, nBelow);
      int* equal = CompareVec2Const(1, axis[a], m, c, nEqual);
      int* above = CompareVec2Const(1, axis[a], m, c + 1.0f, nAbove);
      near[a] = ConcatenateVector(below, nBelow, equal, nEqual, above, nAbove);
      length[a] = nBelow + nEqual + nAbove;
      std::free(below);
      std::free(equal);
      std::free(above);
    }
    int walked;
    FindMinimum(length, 3, walked);
    const int other1 = (walked + 1) % 3, other2 = (walked + 2) % 3;

    for (int q = 0; q < length[walked]; q++) {
      const int j = near[walked][q];
      if (occurrences(near[other1], length[other1], j) != 1 ||
          occurrences(near[other2], length[other2], j) != 1)
        continue;
      if (lab[j] == 0) {
        lab[j] = L;
      } else {
        const int A = lab[j];
        for (int p = 0; p < m; p++)
          if (lab[p] == A) lab[p] = L;
      }
    }
    for (int a = 0; a < 3; a++) std::free(near[a]);
  }

  int position;
  const int Lmax = FindMaximum(lab, m, position);
  int* size = ivector(0, m - 1);
  int kept = 0;
  for (int L = 1; L <= Lmax; L++) {
    int c = 0;
    for (int k = 0; k < m; k++)
      if (lab[k] == L) c++;
    const bool keep = c >= 1 && c >= minSize;
    if (keep) kept++;
    for (int k = 0; k < m; k++)
      if (lab[k] == L) size[k] = keep ? c : 0;
  }
  for (int k = 0; k < m; k++) result[supra[k]] = size[k];

  free_ivector(size, 0, m - 1);
  free_ivector(lab, 0, m - 1);
  free_matrix(axis, 0, 2, 0, m - 1);
  std::free(supra);
  return kept;
}

void clustering(float** maps, int** coords, int nmaps, int n, float threshold, int minSize,
                float* ratios) {
  if (n <= 0) {
    for (int i = 0; i < nmaps; i++) ratios[i] = 0.0f;
    return;
  }
  float* part = vector(0, n - 1);
  int* labelled = ivector(0, n - 1);

  // Labels one signed part of a map and counts its voxels in kept clusters; `supra` receives
  // the number of the part's voxels above threshold by magnitude.
  auto clusteredVoxels = [&](int& supra) {
    supra = 0;
    for (int v = 0; v < n; v++)
      if (std::fabs(part[v]) > threshold) supra++;
    if (supra == 0) return 0;
    for (int v = 0; v < n; v++) labelled[v] = 0;
    nclu3D(part, coords, n, threshold, minSize, labelled);
    int c = 0;
    for (int v = 0; v < n; v++)
      if (labelled[v] > 0) c++;
    return c;
  };

  for (int i = 0; i < nmaps; i++) {
    for (int v = 0; v < n; v++) part[v] = maps[i][v] > 0.0f ? maps[i][v] : 0.0f;
    int kPositive;
    int c = clusteredVoxels(kPositive);
    for (int v = 0; v < n; v++) part[v] = maps[i][v] < 0.0f ? -maps[i][v] : 0.0f;
    int kNegative;
    c += clusteredVoxels(kNegative);
    const double supra = static_cast<double>(kPositive) + static_cast<double>(kNegative);
    // With no supra-threshold voxel nothing lies in a cluster: the share is 0, not 0 / 0.
    ratios[i] = supra > 0.0 ? static_cast<float>(static_cast<double>(c) / supra) : 0.0f;
  }

  free_ivector(labelled, 0, n - 1);
  free_vector(part, 0, n - 1);
}
