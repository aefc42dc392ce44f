// Dense linear algebra over float row-pointer matrices. The products are plain loops over row
// pointers; every sum starts at 0 and adds its terms in ascending index order, so a result does
// not depend on how the loops might later be arranged.
#include "fuzzy_clustering/linear_algebra.h"

#include <cmath>

#include "fuzzy_clustering/arrays.h"
#include "fuzzy_clustering/svd.h"

namespace {

void swapValues(float& x, float& y) {
  const float t = x;
  x = y;
  y = t;
}

// One Jacobi rotation of the pair (x, y) by sine s and tau = s / (1 + cos).
void rotate(float& x, float& y, float s, float tau) {
  const float g = x, h = y;
  x = g - s * (h + g * tau);
  y = h + s * (g - h * tau);
}

}  // namespace

void matrix_matrix_mult(float** A, float** B, float** C, int n, int m, int p) {
  for (int i = 0; i < n; i++)
    for (int j = 0; j < p; j++) {
      float sum = 0.0f;
      for (int k = 0; k < m; k++) sum = sum + A[i][k] * B[k][j];
      C[i][j] = sum;
    }
}

void transposematrix_matrix_mult(float** A, float** C, int n, int m) {
  for (int i = 0; i < n; i++)
    for (int j = 0; j <= i; j++) {
      float sum = 0.0f;
      for (int k = 0; k < m; k++) sum = sum + A[i][k] * A[j][k];
      C[i][j] = sum;
    }
  for (int i = 0; i < n; i++)
    for (int j = 0; j < i; j++) C[j][i] = C[i][j];
}

void fast_matrix_matrix_mult(float** A, float** /*B*/, float** C, int n, int /*m*/, int p, bool,
                             bool) {
  transposematrix_matrix_mult(A, C, n, p);
}

void matrix_vector_mult(float** A, float* x, float* y, int n, int m) {
  for (int i = 0; i < n; i++) {
    float sum = 0.0f;
    for (int k = 0; k < m; k++) sum = sum + A[i][k] * x[k];
    y[i] = sum;
  }
}

float vector_vector_mult(float* a, float* b, int n) {
  float sum = 0.0f;
  for (int k = 0; k < n; k++) sum = sum + a[k] * b[k];
  return sum;
}

void matrix_transpose(float** A, float** B, int n, int m) {
  for (int i = 0; i < n; i++)
    for (int j = 0; j < m; j++) B[j][i] = A[i][j];
}

void copy_matrix(float** src, float** dst, int n, int m, int mode) {
  // Offsets of the source and destination subscripts for each mode.
  int from, to;
  switch (mode) {
    case 0:
      from = 0, to = 0;
      break;
    case 1:
      from = 1, to = 1;
      break;
    case 2:
      from = 0, to = 1;
      break;
    case 3:
      from = 1, to = 0;
      break;
    default:
      return;
  }
  for (int i = 0; i < n; i++)
    for (int j = 0; j < m; j++) dst[i + to][j + to] = src[i + from][j + from];
}

void diagmatrix_matrix_mult(float* d, float** A, int n, int m) {
  for (int i = 0; i < n; i++)
    for (int j = 0; j < m; j++) A[i][j] = A[i][j] * d[i];
}

bool getInverseMatrixUsingSVD(float** A, float** inverse, int n) {
  float** u = matrix(1, n, 1, n);
  float** v = matrix(1, n, 1, n);
  float* w = vector(1, n);
  float** work = matrix(0, n - 1, 0, n - 1);
  float** t = matrix(0, n - 1, 0, n - 1);
  float** p = matrix(0, n - 1, 0, n - 1);

  copy_matrix(A, u, n, n, 2);
  svdcmp(u, n, n, w, v);
  if (NoConvergenceInSVD)
    for (int i = 1; i <= n; i++)
      if (w[i] < 0.0f) w[i] = -w[i];

  float wmax = 0.0f;
  for (int i = 1; i <= n; i++)
    if (w[i] > wmax) wmax = w[i];
  const float threshold = static_cast<float>(wmax * 1.0e-6);
  // A value equal to the threshold is inverted. An exact zero never is: with an all-zero matrix
  // the threshold itself is 0, and inverting would fill the result with NaN.
  for (int i = 1; i <= n; i++) w[i] = (w[i] < threshold || w[i] == 0.0f) ? 0.0f : 1.0f / w[i];

  copy_matrix(u, work, n, n, 3);
  matrix_transpose(work, t, n, n);
  diagmatrix_matrix_mult(w + 1, t, n, n);
  copy_matrix(v, work, n, n, 3);
  copy_matrix(work, p, n, n, 0);
  matrix_matrix_mult(p, t, inverse, n, n, n);

  free_matrix(p, 0, n - 1, 0, n - 1);
  free_matrix(t, 0, n - 1, 0, n - 1);
  free_matrix(work, 0, n - 1, 0, n - 1);
  free_matrix(v, 1, n, 1, n);
  free_matrix(u, 1, n, 1, n);
  free_vector(w, 1, n);
  return true;
}

void svbksb(float** u, float* w, float** v, int m, int n, float* b, float* x) {
  float* t = vector(1, n);
  for (int j = 1; j <= n; j++) {
    float s = 0.0f;
    if (w[j] != 0.0f) {
      for (int i = 1; i <= m; i++) s = s + u[i][j] * b[i];
      s = s / w[j];
    }
    t[j] = s;
  }
  for (int j = 1; j <= n; j++) {
    float s = 0.0f;
    for (int k = 1; k <= n; k++) s = s + v[j][k] * t[k];
    x[j] = s;
  }
  free_vector(t, 1, n);
}

void svdvar(float** v, int k, float* w, float** cov) {
  float* s = vector(1, k);
  for (int i = 1; i <= k; i++) s[i] = (w[i] != 0.0f) ? 1.0f / (w[i] * w[i]) : 0.0f;
  for (int i = 1; i <= k; i++)
    for (int j = 1; j <= i; j++) {
      float sum = 0.0f;
      for (int l = 1; l <= k; l++) sum = sum + v[i][l] * v[j][l] * s[l];
      cov[j][i] = cov[i][j] = sum;
    }
  free_vector(s, 1, k);
}

void gaussj(float** a, int n, float** b, int m) {
  int* pivotCount = ivector(1, n);
  int* pivotRow = ivector(1, n);
  int* pivotColumn = ivector(1, n);
  for (int j = 1; j <= n; j++) pivotCount[j] = 0;

  for (int i = 1; i <= n; i++) {
    // Full pivoting: the largest magnitude among rows and columns not yet used; among equal
    // magnitudes the last one found. The first candidate is always taken, so that a pass over
    // NaN entries, which compare with nothing, still has a pivot.
    float big = 0.0f;
    int row = 0, col = 0;
    for (int j = 1; j <= n; j++) {
      if (pivotCount[j] == 1) continue;
      for (int k = 1; k <= n; k++) {
        if (pivotCount[k] == 0) {
          if (col == 0 || std::fabs(a[j][k]) >= big) {
            big = std::fabs(a[j][k]);
            row = j;
            col = k;
          }
        } else if (pivotCount[k] > 1) {
          nrerror("gaussj: Singular Matrix-1");
        }
      }
    }
    ++pivotCount[col];
    // The pivot goes onto the diagonal by a row exchange; the column order is restored below.
    if (row != col) {
      for (int l = 1; l <= n; l++) swapValues(a[row][l], a[col][l]);
      for (int l = 1; l <= m; l++) swapValues(b[row][l], b[col][l]);
    }
    pivotRow[i] = row;
    pivotColumn[i] = col;
    if (a[col][col] == 0.0f) nrerror("gaussj: Singular Matrix-2");
    const float inversePivot = 1.0f / a[col][col];
    a[col][col] = 1.0f;
    for (int l = 1; l <= n; l++) a[col][l] = a[col][l] * inversePivot;
    for (int l = 1; l <= m; l++) b[col][l] = b[col][l] * inversePivot;
    for (int r = 1; r <= n; r++) {
      if (r == col) continue;
      const float f = a[r][col];
      a[r][col] = 0.0f;
      for (int l = 1; l <= n; l++) a[r][l] = a[r][l] - a[col][l] * f;
      for (int l = 1; l <= m; l++) b[r][l] = b[r][l] - b[col][l] * f;
    }
  }
  for (int l = n; l >= 1; l--)
    if (pivotRow[l] != pivotColumn[l])
      for (int k = 1; k <= n; k++) swapValues(a[k][pivotRow[l]], a[k][pivotColumn[l]]);

  free_ivector(pivotCount, 1, n);
  free_ivector(pivotRow, 1, n);
  free_ivector(pivotColumn, 1, n);
}

void jacobi(float** a, int n, float* d, float** v, int* rotations) {
  float* sweepStart = vector(1, n);  // the diagonal at the start of the sweep
  float* correction = vector(1, n);  // what the sweep's rotations have added to it
  for (int p = 1; p <= n; p++) {
    for (int q = 1; q <= n; q++) v[p][q] = 0.0f;
    v[p][p] = 1.0f;
    sweepStart[p] = d[p] = a[p][p];
    correction[p] = 0.0f;
  }
  *rotations = 0;

  for (int sweep = 1; sweep <= 50; sweep++) {
    float offDiagonal = 0.0f;
    for (int p = 1; p <= n - 1; p++)
      for (int q = p + 1; q <= n; q++) offDiagonal = offDiagonal + std::fabs(a[p][q]);
    if (offDiagonal == 0.0f) {
      free_vector(correction, 1, n);
      free_vector(sweepStart, 1, n);
      return;
    }
    // The first three sweeps rotate only the larger elements.
    const float threshold = sweep < 4 ? static_cast<float>(0.2 * offDiagonal / (n * n)) : 0.0f;

    for (int p = 1; p <= n - 1; p++)
      for (int q = p + 1; q <= n; q++) {
        const float g = 100.0f * std::fabs(a[p][q]);
        // Past the fourth sweep an element too small to change either diagonal is dropped.
        if (sweep > 4 && std::fabs(d[p]) + g == std::fabs(d[p]) &&
            std::fabs(d[q]) + g == std::fabs(d[q])) {
          a[p][q] = 0.0f;
          continue;
        }
        if (!(std::fabs(a[p][q]) > threshold)) continue;

        float h = d[q] - d[p];
        float t;
        if (std::fabs(h) + g == std::fabs(h)) {
          t = a[p][q] / h;
        } else {
          const float theta = static_cast<float>(0.5 * h / a[p][q]);
          const float thetaSquared = theta * theta;
          t = static_cast<float>(1.0 / (std::fabs(theta) + std::sqrt(thetaSquared + 1.0)));
          if (theta < 0.0f) t = -t;
        }
        const float tSquaredPlusOne = t * t + 1.0f;
        const float c = static_cast<float>(1.0 / std::sqrt(static_cast<double>(tSquaredPlusOne)));
        const float s = t * c;
        const float tau = static_cast<float>(s / (c + 1.0));
        h = t * a[p][q];
        correction[p] -= h;
        correction[q] += h;
        d[p] -= h;
        d[q] += h;
        a[p][q] = 0.0f;
        for (int j = 1; j <= p - 1; j++) rotate(a[j][p], a[j][q], s, tau);
        for (int j = p + 1; j <= q - 1; j++) rotate(a[p][j], a[j][q], s, tau);
        for (int j = q + 1; j <= n; j++) rotate(a[p][j], a[q][j], s, tau);
        for (int j = 1; j <= n; j++) rotate(v[j][p], v[j][q], s, tau);
        ++*rotations;
      }

    for (int p = 1; p <= n; p++) {
      sweepStart[p] += correction[p];
      d[p] = sweepStart[p];
      correction[p] = 0.0f;
    }
  }
  nrerror("Too many iterations in routine jacobi");
}
