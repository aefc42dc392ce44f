// Spectral and distribution features of time courses. Single precision except where a step is
// marked double; every sum runs in index order.
#include "fuzzy_clustering/spectral_features.h"

#include <cmath>
#include <limits>

#include "fuzzy_clustering/arrays.h"
#include "fuzzy_clustering/fourier.h"
#include "fuzzy_clustering/sorting.h"

namespace {

// 2 pi as a decimal rounding, used as written for the window phase and the frequency axis.
const double kTwoPi = 6.2831853071794;

// The band edges on the frequency axis, in single precision.
const float kBandEdges[4] = {0.008f, 0.02f, 0.05f, 0.1f};
const int kMaxBands = 5;

// A 1-based float vector of n elements, zeroed, released on every way out.
class Scratch {
 public:
  explicit Scratch(long n) : n_(n > 0 ? n : 0), v_(vector(1, n_)) {
    for (long i = 1; i <= n_; i++) v_[i] = 0.0f;
  }
  ~Scratch() { free_vector(v_, 1, n_); }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;

  float& operator[](long i) { return v_[i]; }
  float* data() { return v_; }
  unsigned long size() const { return static_cast<unsigned long>(n_); }

 private:
  long n_;
  float* v_;
};

int spectrumLength(int nfft) { return nfft % 2 == 0 ? nfft / 2 + 1 : (nfft + 1) / 2; }

}  // namespace

void hamming(int N, float* w) {
  const int h = N % 2 == 0 ? N / 2 : (N + 1) / 2;
  for (int k = 0; k < h; k++) {
    const float tau = static_cast<float>(static_cast<double>(k) / static_cast<double>(N - 1));
    w[k + 1] = static_cast<float>(0.54 - 0.46 * std::cos(kTwoPi * static_cast<double>(tau)));
  }
  if (N % 2 == 0) {
    for (int m = 1; m <= h; m++) w[h + m] = w[h + 1 - m];
  } else {
    for (int m = 1; m <= h - 1; m++) w[h + m] = w[h - m];
  }
}

void period(float* x, float* w, int L, int nfft, float* P) {
  Scratch product(L);
  for (int k = 1; k <= L; k++) product[k] = x[k] * w[k];
  Scratch complex(2L * (nfft > 0 ? nfft : 0));
  for (int k = 1; k <= L; k++) complex[2 * k - 1] = product[k];
  float energy = 0.0f;
  for (int k = 1; k <= L; k++) energy += w[k] * w[k];
  four1(complex.data(), static_cast<unsigned long>(nfft), 1);
  for (int k = 1; k <= nfft; k++) {
    const float re = complex[2 * k - 1];
    const float im = complex[2 * k];
    P[k] = (re * re + im * im) / energy;
  }
}

void power(float** X, int N, int L, int M, int D, int K, int nfft, float* f, float fs, float** S) {
  const int nf = spectrumLength(nfft);
  Scratch window(M);
  hamming(M, window.data());
  Scratch u(L), accumulated(nfft), periodogram(nfft);
  for (int i = 0; i < N; i++) {
    for (int t = 0; t < L; t++) u[t + 1] = X[i][t];
    float mu, variance;
    avevar(u.data(), u.size(), &mu, &variance);
    const float sigma = std::sqrt(variance);
    for (int t = 1; t <= L; t++) u[t] = (u[t] - mu) / sigma;

    for (int k = 1; k <= nfft; k++) accumulated[k] = 0.0f;
    for (int s = 1; s <= K; s++) {
      // u is 1-based: the segment starting at position p (from 0) is u + p, again 1-based.
      float* segment = u.data() + static_cast<long>(s - 1) * (M - D);
      period(segment, window.data(), M, nfft, periodogram.data());
      for (int k = 1; k <= nfft; k++) accumulated[k] += periodogram[k];
    }
    for (int k = 1; k <= nfft; k++) accumulated[k] = accumulated[k] / static_cast<float>(K);

    S[i][0] = accumulated[1] / fs;
    for (int m = 1; m <= nf - 2; m++)
      S[i][m] = static_cast<float>(2.0 * static_cast<double>(accumulated[m + 1]) /
                                   static_cast<double>(fs));
    S[i][nf - 1] = accumulated[nf] / fs;
  }
  for (int m = 0; m < nf; m++) {
    const float omega = static_cast<float>(static_cast<double>(m) * kTwoPi / nfft);
    f[m] = static_cast<float>(static_cast<double>(fs * omega) / kTwoPi);
  }
}

void search_val(float* f, float v, int n, int s, int* r) {
  if (n <= 0) return;
  // On an ascending axis that starts above v, the first value is the nearest one.
  if (f[0] > v) {
    r[s] = 0;
    return;
  }
  for (int j = 1; j < n; j++) {
    if (f[j] > v) {
      r[s] = std::fabs(f[j] - v) < std::fabs(f[j - 1] - v) ? j : j - 1;
      return;
    }
  }
}

void pow_contrib(float** S, int N, int nf, float* f, float** out) {
  const double fmax = f[nf - 1];
  const int bands = fmax > 0.1 ? 5 : (fmax >= 0.05 ? 4 : 3);
  // edge[b] is the first index of band b + 1; edge[0] = 0 and edge[bands] = nf close the axis.
  // An edge that no frequency exceeds is not written by search_val and stays at nf.
  int edge[kMaxBands + 1];
  edge[0] = 0;
  for (int b = 1; b <= bands; b++) edge[b] = nf;
  for (int b = 1; b <= bands - 1; b++) search_val(f, kBandEdges[b - 1], nf, b, edge);

  for (int i = 0; i < N; i++) {
    float total = 0.0f;
    for (int k = 0; k < nf; k++) total += S[i][k];
    for (int b = 0; b < bands; b++) {
      float sum = 0.0f;
      for (int k = edge[b]; k < edge[b + 1]; k++) sum += S[i][k];
      out[i][b] = sum / total;
    }
    for (int b = bands; b < kMaxBands; b++) out[i][b] = 0.0f;
  }
}

void histogram(float** X, int N, int L, int B, float** out) {
  if (B < 1) return;
  if (L < 1) {
    // No values, no distribution; the minimum and maximum of an empty series are not read.
    for (int i = 0; i < N; i++)
      for (int b = 0; b < B; b++) out[i][b] = std::numeric_limits<float>::quiet_NaN();
    return;
  }
  Scratch sorted(L);
  for (int i = 0; i < N; i++) {
    for (int t = 0; t < L; t++) sorted[t + 1] = X[i][t];
    hpsort(sorted.size(), sorted.data());
    const float lo = sorted[1], hi = sorted[L];
    const float width = (hi - lo) / static_cast<float>(B);
    float upper = lo + width;
    int next = 1;
    for (int b = 0; b < B; b++) {
      int count = 0;
      // The accumulated last edge can fall short of the maximum through rounding; the last bin
      // therefore takes every value left, so that no value is lost.
      const bool last = b == B - 1;
      while (next <= L && (last || sorted[next] <= upper)) {
        count++;
        next++;
      }
      out[i][b] = static_cast<float>(static_cast<double>(count) / static_cast<double>(L));
      upper += width;
    }
  }
}
