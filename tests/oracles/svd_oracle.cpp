// The plain reading of the singular value decomposition, transcribed step by step: Householder
// reduction to bidiagonal form, accumulation of the right-hand and left-hand transformations,
// implicitly shifted QR sweeps. All float; square roots in double of a float argument, rounded
// back; magnitudes below 1e-6 (compared in double) are negligible. Do not optimise this file:
// it is what the library's svdcmp must equal.
#include "svd_oracle.h"

#include <cmath>

#include "fuzzy_clustering/arrays.h"
#include "fuzzy_clustering/svd.h"

namespace {

constexpr int kMaxIterations = 100;

bool negligible(float x) { return std::fabs(x) < 1e-6; }

// +|a| for b >= 0 (negative zero included), -|a| otherwise.
float withSignOf(float a, float b) { return b >= 0.0f ? std::fabs(a) : -std::fabs(a); }

float rootOf(float x) { return static_cast<float>(std::sqrt(static_cast<double>(x))); }

float hypotenuse(float a, float b) {
  const float absa = std::fabs(a);
  const float absb = std::fabs(b);
  if (absa > absb) {
    const float ratio = absb / absa;
    const float square = ratio * ratio;
    return absa * static_cast<float>(std::sqrt(1.0 + static_cast<double>(square)));
  }
  if (absb == 0.0f) return 0.0f;
  const float ratio = absa / absb;
  const float square = ratio * ratio;
  return absb * static_cast<float>(std::sqrt(1.0 + static_cast<double>(square)));
}

}  // namespace

void svdcmpOracle(float** a, int m, int n, float* w, float** v) {
  NoConvergenceInSVD = false;
  float* e = vector(1, n);
  int l = 0;
  float c, f, h, s, x, y, z;
  float g = 0.0f, scale = 0.0f;
  s = 0.0f;

  // Householder reduction to bidiagonal form: w holds the diagonal, e the superdiagonal.
  for (int i = 1; i <= n; i++) {
    l = i + 1;
    e[i] = scale * g;
    g = s = scale = 0.0f;
    if (i <= m) {
      for (int k = i; k <= m; k++) scale += std::fabs(a[k][i]);
      if (scale != 0.0f) {
        for (int k = i; k <= m; k++) {
          a[k][i] /= scale;
          s += a[k][i] * a[k][i];
        }
        f = a[i][i];
        g = -withSignOf(rootOf(s), f);
        h = f * g - s;
        a[i][i] = f - g;
        for (int j = l; j <= n; j++) {
          s = 0.0f;
          for (int k = i; k <= m; k++) s += a[k][i] * a[k][j];
          f = s / h;
          for (int k = i; k <= m; k++) a[k][j] += f * a[k][i];
        }
        for (int k = i; k <= m; k++) a[k][i] *= scale;
      }
    }
    w[i] = scale * g;
    g = s = scale = 0.0f;
    if (i <= m && i != n) {
      for (int k = l; k <= n; k++) scale += std::fabs(a[i][k]);
      if (scale != 0.0f) {
        for (int k = l; k <= n; k++) {
          a[i][k] /= scale;
          s += a[i][k] * a[i][k];
        }
        f = a[i][l];
        g = -withSignOf(rootOf(s), f);
        h = f * g - s;
        a[i][l] = f - g;
        for (int k = l; k <= n; k++) e[k] = a[i][k] / h;
        for (int j = l; j <= m; j++) {
          s = 0.0f;
          for (int k = l; k <= n; k++) s += a[j][k] * a[i][k];
          for (int k = l; k <= n; k++) a[j][k] += s * e[k];
        }
        for (int k = l; k <= n; k++) a[i][k] *= scale;
      }
    }
  }

  // Accumulation of the right-hand transformations into v.
  for (int i = n; i >= 1; i--) {
    if (i < n) {
      if (g != 0.0f) {
        // Two divisions in this order rather than one by a product that could underflow.
        for (int j = l; j <= n; j++) v[j][i] = (a[i][j] / a[i][l]) / g;
        for (int j = l; j <= n; j++) {
          s = 0.0f;
          for (int k = l; k <= n; k++) s += a[i][k] * v[k][j];
          for (int k = l; k <= n; k++) v[k][j] += s * v[k][i];
        }
      }
      for (int j = l; j <= n; j++) v[i][j] = v[j][i] = 0.0f;
    }
    v[i][i] = 1.0f;
    g = e[i];
    l = i;
  }

  // Accumulation of the left-hand transformations into a, which becomes U.
  for (int i = (m < n ? m : n); i >= 1; i--) {
    l = i + 1;
    g = w[i];
    for (int j = l; j <= n; j++) a[i][j] = 0.0f;
    if (g != 0.0f) {
      g = 1.0f / g;
      for (int j = l; j <= n; j++) {
        s = 0.0f;
        for (int k = l; k <= m; k++) s += a[k][i] * a[k][j];
        f = (s / a[i][i]) * g;
        for (int k = i; k <= m; k++) a[k][j] += f * a[k][i];
      }
      for (int j = i; j <= m; j++) a[j][i] *= g;
    } else {
      for (int j = i; j <= m; j++) a[j][i] = 0.0f;
    }
    a[i][i] += 1.0f;
  }

  // Diagonalisation of the bidiagonal form, one singular value at a time from the bottom.
  for (int k = n; k >= 1; k--) {
    for (int its = 1; its <= kMaxIterations; its++) {
      // Split test. e[1] is always 0, so the scan stops at l = 1 at the latest and w[0] is
      // never read.
      bool cancel = true;
      int q = 0;
      for (l = k; l >= 1; l--) {
        q = l - 1;
        if (negligible(e[l])) {
          cancel = false;
          break;
        }
        if (negligible(w[q])) break;
      }
      if (cancel) {
        // w[q] is negligible: rotate e[l..k] away so that the matrix splits at l.
        c = 0.0f;
        s = 1.0f;
        for (int i = l; i <= k; i++) {
          f = s * e[i];
          e[i] = c * e[i];
          if (negligible(f)) break;
          g = w[i];
          h = hypotenuse(f, g);
          w[i] = h;
          h = 1.0f / h;
          c = g * h;
          s = -f * h;
          for (int j = 1; j <= m; j++) {
            const float t1 = a[j][q];
            const float t2 = a[j][i];
            a[j][q] = t1 * c + t2 * s;
            a[j][i] = t2 * c - t1 * s;
          }
        }
      }
      z = w[k];
      if (l == k) {
        // Converged: make the singular value non-negative.
        if (z < 0.0f) {
          w[k] = -z;
          for (int j = 1; j <= n; j++) v[j][k] = -v[j][k];
        }
        break;
      }
      if (its == kMaxIterations) NoConvergenceInSVD = true;

      // Shift from the bottom 2 x 2 minor.
      x = w[l];
      q = k - 1;
      y = w[q];
      g = e[q];
      h = e[k];
      f = ((y - z) * (y + z) + (g - h) * (g + h)) / ((h + h) * y);
      g = hypotenuse(f, 1.0f);
      f = ((x - z) * (x + z) + h * ((y / (f + withSignOf(g, f))) - h)) / x;

      // QR sweep from l to k.
      c = s = 1.0f;
      for (int j = l; j <= q; j++) {
        const int i = j + 1;
        g = e[i];
        y = w[i];
        h = s * g;
        g = c * g;
        z = hypotenuse(f, h);
        e[j] = z;
        c = f / z;
        s = h / z;
        f = x * c + g * s;
        g = g * c - x * s;
        h = y * s;
        y = y * c;
        for (int r = 1; r <= n; r++) {
          const float t1 = v[r][j];
          const float t2 = v[r][i];
          v[r][j] = t1 * c + t2 * s;
          v[r][i] = t2 * c - t1 * s;
        }
        z = hypotenuse(f, h);
        w[j] = z;
        if (z != 0.0f) {
          z = 1.0f / z;
          c = f * z;
          s = h * z;
        }
        f = c * g + s * y;
        x = c * y - s * g;
        for (int r = 1; r <= m; r++) {
          const float t1 = a[r][j];
          const float t2 = a[r][i];
          a[r][j] = t1 * c + t2 * s;
          a[r][i] = t2 * c - t1 * s;
        }
      }
      e[l] = 0.0f;
      e[k] = f;
      w[k] = x;
    }
  }
  free_vector(e, 1, n);
}
