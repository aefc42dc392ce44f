// Rescalings and shape descriptors of time courses. Single precision except where a step is
// marked double; every sum runs in index order so that results do not depend on the compiler.
#include "fuzzy_clustering/shape_features.h"

#include <cmath>

#include "fuzzy_clustering/arrays.h"
#include "fuzzy_clustering/sorting.h"

namespace {

// A 1-based float scratch vector of one series length, released on every way out. A negative
// length is taken as an empty series rather than a heap request that could never succeed.
class Scratch {
 public:
  explicit Scratch(int length) : n_(length > 0 ? length : 0), v_(vector(1, n_)) {}
  ~Scratch() { free_vector(v_, 1, n_); }
  // A copy would share v_ with its source, and both destructors would free the same block.
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;

  float& operator[](long i) { return v_[i]; }
  float* data() { return v_; }  // 1-based, for the routines of the numerical library
  unsigned long size() const { return static_cast<unsigned long>(n_); }

 private:
  // n_ must stay declared before v_: members are initialised in declaration order, and the request
  // for v_ reads n_.
  long n_;
  float* v_;
};

// Mean and standard deviation of s[1..n] as avevar gives them.
void meanAndDeviation(Scratch& s, float& mean, float& deviation) {
  float variance;
  avevar(s.data(), s.size(), &mean, &variance);
  deviation = std::sqrt(variance);
}

void copyRow(float** X, int row, Scratch& s) {
  for (unsigned long t = 0; t < s.size(); t++) s[t + 1] = X[row][t];
}

void copyColumn(float** X, int column, Scratch& s) {
  for (unsigned long t = 0; t < s.size(); t++) s[t + 1] = X[t][column];
}

// Reads y[0] unconditionally, so callers must rule out n <= 0 first.
float runningMinimum(const float* y, int n) {
  float m = y[0];
  for (int t = 1; t < n; t++)
    if (y[t] < m) m = y[t];
  return m;
}

float runningMaximum(const float* y, int n) {
  float m = y[0];
  for (int t = 1; t < n; t++)
    if (y[t] > m) m = y[t];
  return m;
}

// Shift y[0..n-1] so that its minimum is 0, then divide it by its new maximum.
void shiftAndScale(float* y, int n) {
  const float m = runningMinimum(y, n);
  for (int t = 0; t < n; t++) y[t] = y[t] - m;
  // Taken only after the shift, because the divisor is the range and not the original maximum: 2,
  // 4, 6 becomes 0, 2, 4 and then 0, 0.5, 1.
  const float M = runningMaximum(y, n);
  for (int t = 0; t < n; t++) y[t] = y[t] / M;
}

}  // namespace

void norm_log1(float* x, int n, float* y) {
  if (n <= 0) return;
  // The absolute value folds the logarithm at x = 1, so 0.5 and 2 both give about 0.693. Each
  // element is read before it is written, so x and y may be the same array.
  for (int t = 0; t < n; t++) y[t] = std::fabs(std::log(x[t]));
  shiftAndScale(y, n);
}

void norm_exp(float* x, int n, float* y) {
  if (n <= 0) return;
  for (int t = 0; t < n; t++) y[t] = std::fabs(std::exp(x[t]));
  shiftAndScale(y, n);
}

void norm_log2(float* x, int n, float* y) {
  if (n <= 0) return;
  for (int t = 0; t < n; t++) y[t] = std::fabs(x[t]);
  // Fixed before the loop below overwrites y. For -2, 4, 8 the differences are 0, 0.693, 1.386,
  // which scale to 0, 0.5, 1.
  const double logMinimum = std::log(static_cast<double>(runningMinimum(y, n)));
  for (int t = 0; t < n; t++)
    y[t] = static_cast<float>(std::log(static_cast<double>(y[t])) - logMinimum);
  const float M = runningMaximum(y, n);
  for (int t = 0; t < n; t++) y[t] = y[t] / M;
}

void norm_bands(float** b, int n, float** out) {
  const int kBands = 5;
  if (n <= 0) return;
  for (int i = 0; i < n; i++) {
    // Held in a variable because the division changes b[i] in place, the largest band included.
    const float m = runningMaximum(b[i], kBands);
    for (int k = 0; k < kBands; k++) b[i][k] = b[i][k] / m;
  }
  for (int k = 0; k < kBands; k++) {
    // The column maxima need every row already divided by its own maximum, hence the second pass
    // over the rows.
    float M = b[0][k];
    for (int i = 1; i < n; i++)
      if (b[i][k] > M) M = b[i][k];
    for (int i = 0; i < n; i++) out[i][k] = b[i][k] / M;
  }
}

void bubbleSortInd(float* a, int* p, int n) {
  for (int t = 0; t < n; t++) p[t] = t;
  for (int i = 0; i < n - 1; i++) {
    // Running downwards carries the smallest of a[i..n-1] to position i, so a[0..i] is final after
    // each pass. Sorting 3, 1, 2 leaves p as 1, 2, 0.
    for (int j = n - 1; j >= i + 1; j--) {
      if (a[j - 1] > a[j]) {
        const float value = a[j - 1];
        a[j - 1] = a[j];
        a[j] = value;
        const int position = p[j - 1];
        p[j - 1] = p[j];
        p[j] = position;
      }
    }
  }
}

void pearsn2(float* x, float* y, unsigned long n, float* r) {
  float sumX = 0.0f, sumY = 0.0f;
  for (unsigned long k = 1; k <= n; k++) {
    sumX += x[k];
    sumY += y[k];
  }
  // For n = 0 this is NaN, but the loop that would use it does not run, so the sums stay 0 and so
  // does the result.
  const float meanX = sumX / static_cast<float>(n);
  const float meanY = sumY / static_cast<float>(n);
  float sxx = 0.0f, syy = 0.0f, sxy = 0.0f;
  for (unsigned long k = 1; k <= n; k++) {
    const float dx = x[k] - meanX;
    const float dy = y[k] - meanY;
    sxx += dx * dx;
    syy += dy * dy;
    sxy += dx * dy;
  }
  // The test d > 0 also fails for NaN, so a series containing NaN yields 0 and not NaN.
  const float d = std::sqrt(sxx * syy);
  *r = d > 0.0f ? sxy / d : 0.0f;
}

void ICA_tscale(float** X, int L, int N) {
  // The column minimum starts from X[0][i], which needs at least one row.
  if (L < 1) return;
  Scratch v(L);
  for (int i = 0; i < N; i++) {
    float m = X[0][i];
    for (int t = 1; t < L; t++)
      if (X[t][i] < m) m = X[t][i];
    for (int t = 0; t < L; t++) v[t + 1] = X[t][i] - m;
    float M = v[1];
    for (int t = 2; t <= L; t++)
      if (v[t] > M) M = v[t];
    for (int t = 0; t < L; t++) X[t][i] = v[t + 1] / M;
  }
}

void ICA_rank_tc(float** A, float** B, int NA, int L, int NB, float* best, float* number,
                 float* sd) {
  Scratch u(L), reference(L);
  for (int i = 0; i < NB; i++) {
    copyColumn(B, i, u);
    float bestValue = 0.0f;
    int bestReference = 0;
    for (int k = 0; k < NA; k++) {
      copyColumn(A, k, reference);
      float r;
      pearsn2(u.data(), reference.data(), u.size(), &r);
      // Ranks by strength regardless of sign: -0.9 beats 0.8. The sign is not reported.
      r = std::fabs(r);
      if (r > bestValue) {
        bestValue = r;
        bestReference = k;
      }
    }
    best[i] = bestValue;
    number[i] = static_cast<float>(bestReference + 1);
    float mean;
    // u still holds column i here, since the correlations only read it.
    meanAndDeviation(u, mean, sd[i]);
  }
}

void skew(float** X, int N, int L, float* out) {
  Scratch s(L), cubes(L);
  for (int i = 0; i < N; i++) {
    copyRow(X, i, s);
    float mu, sigma;
    meanAndDeviation(s, mu, sigma);
    for (unsigned long t = 1; t <= s.size(); t++) {
      const float d = s[t] - mu;
      // Cubing keeps the sign, so a long upper tail gives a positive result.
      cubes[t] = d * d * d;
    }
    float meanCube, unused;
    avevar(cubes.data(), cubes.size(), &meanCube, &unused);
    // The mean cube divides by L but sigma by L - 1. For 0, 0, 3 the mean cube is 2 and sigma^3
    // about 5.196, giving 0.385.
    out[i] = meanCube / ((sigma * sigma) * sigma);
  }
}

void kurt(float** X, int N, int L, float* out) {
  Scratch s(L);
  for (int i = 0; i < N; i++) {
    copyRow(X, i, s);
    float mu, sigma;
    meanAndDeviation(s, mu, sigma);
    float sum = 0.0f;
    for (unsigned long t = 1; t <= s.size(); t++) {
      const float z = (s[t] - mu) / sigma;
      sum += z * z * z * z;
    }
    out[i] = sum / static_cast<float>(s.size()) - 3.0f;
  }
}

void entropy(float** X, int N, int L, float* out) {
  // 1 / ln 2, which turns a natural logarithm into a base 2 one.
  const double kLog2E = 1.4426950408889634;
  for (int i = 0; i < N; i++) {
    float h = 0.0f;
    for (int t = 0; t < L; t++) {
      const float v = X[i][t];
      // Skips zero, negative and NaN values, whose logarithm would spoil the sum. A row of 0.5,
      // 0.25, 0.25 gives 1.5.
      if (v > 0.0f) {
        const float log2v = static_cast<float>(static_cast<double>(std::log(v)) * kLog2E);
        h = h + v * log2v;
      }
    }
    out[i] = -h;
  }
}

void IC_autocorr(float** X, int L, int N, float* ac, float* absAc) {
  Scratch s(L);
  for (int i = 0; i < N; i++) {
    copyColumn(X, i, s);
    float mu, sigma;
    meanAndDeviation(s, mu, sigma);
    for (unsigned long t = 1; t <= s.size(); t++) s[t] = (s[t] - mu) / sigma;
    float s1 = 0.0f, s2 = 0.0f;
    // Written as t + 1 <= size because size is unsigned: size - 1 would wrap round for an empty
    // series.
    for (unsigned long t = 1; t + 1 <= s.size(); t++) {
      s1 += s[t] * s[t + 1];
      s2 += s[t] * s[t];
    }
    // For 0, 0, 3 the z-values are in proportion -1, -1, 2, so the sums stand as -1 to 2 and the
    // result is -0.5.
    ac[i] = s1 / s2;
    absAc[i] = std::fabs(ac[i]);
  }
}
