// Window, periodogram, Welch spectrum, band shares, nearest-frequency search and histograms.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <vector>

#include "fuzzy_clustering/spectral_features.h"
#include "support/float_matrix.h"

namespace {

// Outputs start as -7 everywhere, so that a routine's write past its range shows.
using float_matrix::Matrix;

// A 1-based copy of a list, as the window and periodogram routines take them.
std::vector<float> oneBased(const std::vector<float>& v) {
  // The result is one longer than the list, so that a routine handed data() finds the first value
  // at [1]. {5, 6} becomes {0, 5, 6}, and an empty list still yields the one padding element.
  std::vector<float> w(v.size() + 1, 0.0f);
  for (std::size_t i = 0; i < v.size(); i++) w[i + 1] = v[i];
  return w;
}

// The tolerance is relative for wanted values above 1 in size and absolute below that, so a wanted
// value near 0 does not ask for impossible precision. With 1e-5, a want of 15.6 allows 1.56e-4,
// while 0.88 allows 1e-5.
void expectRelativelyNear(float got, double want, double tolerance, const std::string& what) {
  EXPECT_NEAR(got, want, tolerance * std::max(1.0, std::fabs(want))) << what;
}

}  // namespace

TEST(SpectralFeatures, HammingWindowIsSymmetricAndMatchesTheFormula) {
  struct Case {
    int N;
    std::vector<double> want;
    const char* source;
  };
  // The closed forms come from 0.54 - 0.46 cos(2 pi (n - 1) / (N - 1)). The ends have cosine 1 and
  // give 0.08. For N = 4, n = 2 the cosine is -1/2, giving 0.54 + 0.23 = 0.77; for N = 5 the
  // middle has cosine -1, giving 1.
  const Case cases[] = {
      {2, {0.08, 0.08}, "closed form"},
      {4, {0.08, 0.77, 0.77, 0.08}, "closed form: cos(2 pi / 3) = -1/2"},
      {5, {0.08, 0.54, 1, 0.54, 0.08}, "closed form: quarter periods"},
      {7, {0.08, 0.31, 0.77, 1, 0.77, 0.31, 0.08}, "NumPy 1.24 hamming"},
      {8,
       {0.08, 0.25319469114498266, 0.6423596296199047, 0.9544456792351128, 0.9544456792351128,
        0.6423596296199047, 0.25319469114498266, 0.08},
       "NumPy 1.24 hamming"},
  };
  for (const Case& c : cases) {
    // Slot 0 is the unused 1-based padding, slots 1 to N take the window, and slot N + 1 is a
    // guard that must keep its -7.
    std::vector<float> w(static_cast<std::size_t>(c.N) + 2, -7.0f);
    hamming(c.N, w.data());
    for (int n = 1; n <= c.N; n++) {
      EXPECT_NEAR(w[n], c.want[n - 1], 2 * FLT_EPSILON) << c.source << ", N = " << c.N;
      // This is stricter than the tolerance above: two cosines rounded separately could each pass
      // that check and still differ in their last bit. For odd N the middle value is compared with
      // itself.
      EXPECT_EQ(w[n], w[c.N + 1 - n]) << "exactly symmetric, N = " << c.N;
    }
    EXPECT_EQ(w[c.N + 1], -7.0f) << "nothing written past w[N]";
  }
}

TEST(SpectralFeatures, PeriodogramOfOneSegment) {
  // A constant segment under a window of ones: all energy at frequency 0, P[1] = 8^2 / 8.
  std::vector<float> ones = oneBased(std::vector<float>(8, 1.0f));
  std::vector<float> P(9, -7.0f);
  period(ones.data(), ones.data(), 8, 8, P.data());
  EXPECT_NEAR(P[1], 8.0f, 8 * FLT_EPSILON);
  // Eight equal values cancel at each non-zero frequency, but the sines and cosines are rounded,
  // so the check allows a small residue instead of exact zero.
  for (int k = 2; k <= 8; k++) EXPECT_NEAR(P[k], 0.0f, 8 * FLT_EPSILON) << k;

  // Eight values under an 8-point Hamming window, zero-padded to 16 points:
  // |fft(x * hamming(8), 16)|^2 / sum(hamming(8)^2), NumPy 1.24.
  const double want[16] = {15.600648465, 11.9658672,  8.587545816, 9.629328399,
                           8.784871163,  5.150247859, 2.190462696, 1.058852108,
                           0.882183317,  1.058852108, 2.190462696, 5.150247859,
                           8.784871163,  9.629328399, 8.587545816, 11.9658672};
  std::vector<float> x = oneBased({1, 2, 3, 4, 0, -1, 2, 5});
  std::vector<float> w(9);
  hamming(8, w.data());
  std::vector<float> P16(17, -7.0f);
  period(x.data(), w.data(), 8, 16, P16.data());
  // P16 is 1-based: k = 1 is frequency 0 and k = 9 is half the sampling rate. The input is real,
  // so the upper half mirrors the lower, for instance P16[2] = P16[16] = 11.9658672.
  for (int k = 1; k <= 16; k++)
    expectRelativelyNear(P16[k], want[k - 1], 1e-5, "NumPy fft, k = " + std::to_string(k));
}

TEST(SpectralFeatures, FrequencyAxisIsFilledEvenWithoutSeries) {
  std::vector<float> f(6, -7.0f);
  // With no series there is nothing to read or store, so both matrices may be null, but the axis
  // must still be written. Its step is 0.5 / 8 = 0.0625.
  power(nullptr, 0, 0, 4, 0, 1, 8, f.data(), 0.5f, nullptr);
  const float want[5] = {0, 0.0625f, 0.125f, 0.1875f, 0.25f};  // m * fs / nfft
  // Exact comparison works because these multiples of 1/16 have exact float representations.
  for (int m = 0; m < 5; m++) EXPECT_EQ(f[m], want[m]) << m;
  EXPECT_EQ(f[5], -7.0f) << "nf = nfft / 2 + 1 = 5 values";
}

TEST(SpectralFeatures, WelchSpectrumMatchesSciPy) {
  // scipy.signal.welch (SciPy 1.10) of each z-normalised row (divisor n - 1) with
  // window=numpy.hamming(16), nperseg=16, noverlap=8, nfft=32, fs=0.5, detrend=False,
  // scaling='density': three segments of 16 values, 8 apart, over 32 values.
  const std::vector<float> rows = {8,  2,  3,  8,  1, 5,  6,  -5, -8, -4, -4, 7,  8,  -9, 0,  6,
                                   -7, 6,  -7, -1, 6, -4, -3, -4, 4,  -5, 9,  -1, 0,  0,  2,  1,
                                   0,  9,  6,  6,  4, 2,  -3, 9,  -1, -5, 7,  -6, 7,  2,  -7, -9,
                                   -1, -9, -7, 0,  9, -1, 6,  8,  6,  2,  -1, 0,  -4, 0,  -2, -5};
  const double want[2][17] = {
      {0.48636985, 1.54305357, 3.076772218, 4.495190974, 5.119024872, 5.093060345, 4.820957626,
       3.833992946, 1.860466209, 1.578302878, 4.954993769, 8.435692677, 8.234486222, 6.348072255,
       5.447941227, 5.079771158, 2.406124808},
      {3.547338452, 8.137692586, 9.399130577, 8.264856193, 4.65465512, 1.43400155, 0.906772542,
       1.881122017, 3.257006063, 4.981009515, 5.687663188, 4.908420751, 4.210636039, 3.700087763,
       2.816947197, 2.140862004, 0.967903202}};
  // Rows are stored one after the other, so the first 32 values form row 0. The segments start at
  // 0, 8 and 16, and the last one ends exactly at value 31.
  Matrix X(2, 32, rows);
  // A 32-point transform has 32 / 2 + 1 = 17 one-sided frequencies. In the SciPy reference the
  // inner ones carry doubled power, while the first and last do not.
  Matrix S(2, 17, {}, -7.0f);
  std::vector<float> f(17);
  power(X, 2, 32, 16, 8, 3, 32, f.data(), 0.5f, S);
  for (int i = 0; i < 2; i++)
    for (int m = 0; m < 17; m++)
      expectRelativelyNear(S[i][m], want[i][m], 2e-5,
                           "row " + std::to_string(i) + ", m = " + std::to_string(m));
  for (int m = 0; m < 17; m++) EXPECT_NEAR(f[m], m * 0.5 / 32, FLT_EPSILON) << m;
  // Normalising in place would leave a z-score here instead of the raw 8.
  EXPECT_EQ(X[0][0], 8.0f) << "input left unchanged";
}

TEST(SpectralFeatures, NearestValueSearch) {
  struct Case {
    std::vector<float> f;
    float v;
    int want;  // -1: nothing written
    const char* why;
  };
  // For 1.6 the neighbours 1 and 2 lie 0.6 and 0.4 away, so index 2 wins. A target that nothing
  // exceeds gets no answer, even when it equals the last value, so a caller must preset the result
  // slot to recognise this.
  const Case cases[] = {
      {{0, 1, 2, 3}, 1.6f, 2, "nearer to the value above"},
      {{0, 1, 2, 3}, 1.4f, 1, "nearer to the value below"},
      {{0, 1, 2, 3}, 1.5f, 1, "a tie goes to the lower index"},
      {{0, 1, 2, 3}, 0.0f, 0, "equal to the first value"},
      {{0, 1, 2, 3}, 3.5f, -1, "no value exceeds the target"},
      {{0, 1, 2, 3}, 3.0f, -1, "equal to the last value does not exceed it"},
      {{2, 3, 4}, 1.0f, 0, "the first value already exceeds the target: it is the nearest"},
      {{2}, 1.0f, 0, "one value above the target"},
      {{2}, 2.5f, -1, "one value below the target"},
      {{}, 1.0f, -1, "an empty axis"},
  };
  for (const Case& c : cases) {
    // The result goes into the slot named by the fourth argument, here 2. The -1 presets reveal
    // both an unwritten result and a write to a neighbouring slot.
    int r[4] = {-1, -1, -1, -1};
    std::vector<float> f = c.f;
    search_val(f.data(), c.v, static_cast<int>(f.size()), 2, r);
    EXPECT_EQ(r[2], c.want) << c.why;
    EXPECT_TRUE(r[0] == -1 && r[1] == -1 && r[3] == -1) << "only slot 2 is written: " << c.why;
  }
}

TEST(SpectralFeatures, BandSharesFollowTheEdgesNearestFrequencies) {
  struct Case {
    std::vector<float> f, spectrum;
    double want[5];
    const char* why;
  };
  // Each edge index starts the next band. In the first case, edges 1, 1, 3, 7 split nine equal
  // values into index 0, nothing, 1 to 2, 3 to 6 and 7 to 8, hence 1/9, 0, 2/9, 4/9 and 2/9.
  const Case cases[] = {
      {{0, 0.015f, 0.03f, 0.045f, 0.06f, 0.075f, 0.09f, 0.105f, 0.12f},
       {1, 1, 1, 1, 1, 1, 1, 1, 1},
       {1.0 / 9, 0, 2.0 / 9, 4.0 / 9, 2.0 / 9},
       "five bands at indices 1, 1, 3, 7; the second band is empty"},
      {{0, 0.015f, 0.03f, 0.045f, 0.06f, 0.075f},
       {1, 1, 1, 1, 1, 1},
       {1.0 / 6, 0, 2.0 / 6, 3.0 / 6, 0},
       "last frequency 0.075: four bands, the fifth share 0"},
      {{0, 0.01f, 0.02f, 0.03f, 0.04f},
       {1, 1, 1, 1, 1},
       {0.2, 0.2, 0.6, 0, 0},
       "last frequency 0.04: three bands, the fourth and fifth shares 0"},
      {{0, 0.005f, 0.01f, 0.015f},
       {1, 1, 1, 1},
       {0.5, 0.5, 0, 0, 0},
       "no frequency exceeds 0.02: the rest stays in the band below that edge"},
      {{0.01f, 0.025f, 0.06f, 0.11f},
       {1, 2, 3, 4},
       {0, 0.1, 0.2, 0.3, 0.4},
       "an axis starting above 0.008: the first band is empty"},
  };
  for (const Case& c : cases) {
    const int nf = static_cast<int>(c.f.size());
    std::vector<float> spectra = c.spectrum;
    // Doubling the row doubles each band and the total alike (2/18 is still 1/9), so a share
    // divided by anything but its own row's total would fail.
    for (float v : c.spectrum) spectra.push_back(2.0f * v);  // a second row, same shares
    Matrix S(2, nf, spectra);
    // The -7 fill means that a band beyond the axis must be written as 0, not just skipped.
    Matrix out(2, 5, {}, -7.0f);
    std::vector<float> f = c.f;
    pow_contrib(S, 2, nf, f.data(), out);
    for (int i = 0; i < 2; i++)
      for (int b = 0; b < 5; b++)
        EXPECT_NEAR(out[i][b], c.want[b], 4 * FLT_EPSILON) << c.why << ", band " << b + 1;
  }
}

TEST(SpectralFeatures, HistogramAsRelativeFrequencies) {
  struct Case {
    std::vector<float> x;
    int B;
    std::vector<double> want;
    const char* why;
  };
  // The bin width is (max - min) / B. For 1 to 4 in 3 bins it is 1, so 1 and 2 both fall at or
  // below the first edge and give 2/4. A constant series has width 0, which puts all edges on the
  // value itself, and the first bin takes everything.
  const Case cases[] = {
      {{1, 2, 3, 4}, 3, {0.5, 0.25, 0.25}, "edges 2, 3, 4"},
      {{4, 3, 2, 1}, 3, {0.5, 0.25, 0.25}, "the order of the series does not matter"},
      {{0, 4, 1, 3, 2}, 4, {0.4, 0.2, 0.2, 0.2}, "a value on an inner edge falls in the lower bin"},
      {{5, 5, 5}, 3, {1, 0, 0}, "a constant series fills the first bin"},
      {{-3, 1, -1, 2, -2}, 1, {1}, "one bin holds everything"},
      // 0 and 7 in 6 bins: six float additions of 7/6 reach 6.9999995 < 7 (NumPy float32), so
      // the maximum lies above the last accumulated edge; it still counts in the last bin.
      {{7, 0}, 6, {0.5, 0, 0, 0, 0, 0.5}, "the maximum beyond the accumulated last edge"},
  };
  for (const Case& c : cases) {
    const int L = static_cast<int>(c.x.size());
    Matrix X(1, L, c.x);
    // The extra column is a guard behind the B bins.
    Matrix out(1, c.B + 1, {}, -7.0f);
    histogram(X, 1, L, c.B, out);
    for (int b = 0; b < c.B; b++) EXPECT_NEAR(out[0][b], c.want[b], FLT_EPSILON) << c.why;
    EXPECT_EQ(out[0][c.B], -7.0f) << "nothing written past bin B: " << c.why;
    for (int t = 0; t < L; t++) EXPECT_EQ(X[0][t], c.x[t]) << "input left unchanged";
  }

  Matrix X(1, 3, {1, 2, 3});
  Matrix out(1, 2, {}, -7.0f);
  histogram(X, 1, 3, 0, out);
  EXPECT_EQ(out[0][0], -7.0f) << "B = 0 writes nothing";
  // The same output row is used again, now with two bins. Zero counts over zero values give NaN,
  // so both the -7 marks must be overwritten.
  histogram(X, 1, 0, 2, out);
  EXPECT_TRUE(std::isnan(out[0][0]) && std::isnan(out[0][1])) << "no values, no distribution";
}
