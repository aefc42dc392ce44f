// Reference transcription of the cluster labeller; see nclu3d_oracle.h.
#include "nclu3d_oracle.h"

#include <cstdlib>
#include <cstring>

#include "fuzzy_clustering/arrays.h"

namespace {

int* newList(int count) {
  // An empty list is null, which free accepts and concatenate never reads, since it copies only
  // non-zero counts.
  if (count <= 0) return nullptr;
  int* list = static_cast<int*>(std::malloc(static_cast<std::size_t>(count) * sizeof(int)));
  if (!list) nrerror(const_cast<char*>("allocation failure in nclu3DOracle()"));
  return list;
}

// Indices j of v[0..n-1] with v[j] == constant (mode 1), or v[j] > constant (mode 2).
int* selectIndices(int mode, const float* v, int n, float constant, int& count) {
  count = 0;
  for (int j = 0; j < n; j++)
    if (mode == 1 ? v[j] == constant : v[j] > constant) count++;
  int* list = newList(count);
  int k = 0;
  for (int j = 0; j < n; j++)
    if (mode == 1 ? v[j] == constant : v[j] > constant) list[k++] = j;
  return list;
}

// The result is a new list that the caller frees; a, b and c stay the caller's to free as well.
int* concatenate(int* a, int na, int* b, int nb, int* c, int nc) {
  int* list = newList(na + nb + nc);
  if (na) std::memcpy(list, a, na * sizeof(int));
  if (nb) std::memcpy(list + na, b, nb * sizeof(int));
  if (nc) std::memcpy(list + na + nb, c, nc * sizeof(int));
  return list;
}

}  // namespace

int nclu3DOracle(float* map, int** coords, int n, float threshold, int minSize, int* result) {
  int m;
  int* supra = selectIndices(2, map, n, threshold, m);
  if (m == 0) {
    std::free(supra);
    return 0;
  }

  float** axis = matrix(0, 2, 0, m - 1);
  // Coordinates become floats so that selectIndices can serve both the map and the axes; whole
  // numbers up to 2^24 convert exactly, so its == test is reliable for them.
  for (int k = 0; k < m; k++)
    for (int a = 0; a < 3; a++) axis[a][k] = static_cast<float>(coords[supra[k]][a]);

  int* lab = ivector(0, m - 1);
  for (int k = 0; k < m; k++) lab[k] = 0;
  for (int v = 0; v < n; v++) result[v] = 0;
  int counter = 0;

  // Only a voxel still without a label becomes a seed, so two labelled neighbours are not joined
  // unless a later seed touches both. With y and z equal, x stored as 0, 1, 2, 3 gives one cluster
  // of 4, but stored as 0, 3, 1, 2 it gives two clusters of 2.
  for (int k = 0; k < m; k++) {
    if (lab[k] != 0) continue;
    counter++;
    const int L = counter;
    lab[k] = L;

    int* near[3];
    int length[3];
    for (int a = 0; a < 3; a++) {
      const float c = axis[a][k];
      int nBelow, nEqual, nAbove;
      int* below = selectIndices(1, axis[a], m, c - 1.0f, nBelow);
      int* equal = selectIndices(1, axis[a], m, c, nEqual);
      int* above = selectIndices(1, axis[a], m, c + 1.0f, nAbove);
      near[a] = concatenate(below, nBelow, equal, nEqual, above, nAbove);
      length[a] = nBelow + nEqual + nAbove;
      std::free(below);
      std::free(equal);
      std::free(above);
    }
    // The shortest list is walked; on equal lengths x before y before z.
    int walked = 0;
    for (int a = 1; a < 3; a++)
      if (length[a] < length[walked]) walked = a;
    const int other1 = (walked + 1) % 3, other2 = (walked + 2) % 3;

    for (int q = 0; q < length[walked]; q++) {
      const int j = near[walked][q];
      int found1 = 0, found2 = 0;
      for (int p = 0; p < length[other1]; p++)
        if (near[other1][p] == j) found1++;
      for (int p = 0; p < length[other2]; p++)
        if (near[other2][p] == j) found2++;
      // Being in all three lists means differing by at most 1 on every axis, so diagonal
      // neighbours count, and so does the seed itself.
      if (found1 != 1 || found2 != 1) continue;
      if (lab[j] == 0) {
        lab[j] = L;
      } else {
        // The whole older cluster takes the seed's label. For the seed itself A equals L and
        // nothing changes.
        const int A = lab[j];
        for (int p = 0; p < m; p++)
          if (lab[p] == A) lab[p] = L;
      }
    }
    for (int a = 0; a < 3; a++) std::free(near[a]);
  }

  int Lmax = lab[0];
  for (int k = 1; k < m; k++)
    if (lab[k] > Lmax) Lmax = lab[k];
  int* size = ivector(0, m - 1);
  int kept = 0;
  for (int L = 1; L <= Lmax; L++) {
    int c = 0;
    for (int k = 0; k < m; k++)
      if (lab[k] == L) c++;
    // Merging leaves labels that no voxel carries; c >= 1 stops them from being counted as kept
    // when minSize is 0 or less.
    const bool keep = c >= 1 && c >= minSize;
    if (keep) kept++;
    for (int k = 0; k < m; k++)
      if (lab[k] == L) size[k] = keep ? c : 0;
  }
  // Each voxel receives the size of its cluster, not its label; those of dropped clusters, and
  // those not above the threshold, hold 0.
  for (int k = 0; k < m; k++) result[supra[k]] = size[k];

  free_ivector(size, 0, m - 1);
  free_ivector(lab, 0, m - 1);
  free_matrix(axis, 0, 2, 0, m - 1);
  std::free(supra);
  return kept;
}
