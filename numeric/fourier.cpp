// Radix-2 fast Fourier transforms in place over 1-based float arrays.
//
// The twiddle factors come from the trigonometric recurrence w <- w + w * (alpha + i beta) in
// double precision, with alpha = -2 sin^2(theta / 2) and beta = sin(theta): two sines per stage
// and no table. The rounding of each step (which products are formed in double, which in float)
// is part of the result and is kept exactly as written below.
//
// Every routine first checks its lengths. The index arithmetic of the bit reversal and of the
// butterflies only stays inside the array for powers of two, so any other length is refused
// through nrerror before the data are touched.
#include "fourier.h"

#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <utility>

#include "arrays.h"

namespace {

// 2 pi as a decimal rounding; it lies a little above the double nearest to 2 pi and is used
// exactly as written in four1, fourn and rlft3.
const double kTwoPi = 6.28318530717959;
// pi to double precision, the angle constant of realft.
const double kPi = 3.141592653589793;

bool isPowerOfTwo(unsigned long n) { return n != 0 && (n & (n - 1)) == 0; }

// Ends the process through the library's fatal report.
[[noreturn]] void refuse(const char* message) { nrerror(const_cast<char*>(message)); }

// Sets up the recurrence for the angle theta: alpha = -2 sin^2(theta / 2), beta = sin(theta).
void twiddleStep(double theta, double& alpha, double& beta) {
  const double half = std::sin(0.5 * theta);
  alpha = -2.0 * half * half;
  beta = std::sin(theta);
}

// w <- w * (1 + alpha + i beta), that is wr' = wr alpha - wi beta + wr, wi' = wi alpha + wr beta
// + wi, evaluated left to right.
void advance(double& wr, double& wi, double alpha, double beta) {
  const double old = wr;
  wr = wr * alpha - wi * beta + wr;
  wi = wi * alpha + old * beta + wi;
}

}  // namespace

void four1(float* data, unsigned long N, int s) {
  if (!isPowerOfTwo(N) || N > ULONG_MAX / 2) refuse("four1: length is not a power of 2");
  const unsigned long n = N << 1;

  // Bit-reversal reordering of the complex pairs.
  unsigned long j = 1;
  for (unsigned long i = 1; i < n; i += 2) {
    if (j > i) {
      std::swap(data[j], data[i]);
      std::swap(data[j + 1], data[i + 1]);
    }
    unsigned long m = N;
    while (m >= 2 && j > m) {
      j -= m;
      m >>= 1;
    }
    j += m;
  }

  // Danielson-Lanczos butterflies; the product of twiddle and datum is formed in double and
  // rounded to float.
  unsigned long span = 2;
  while (n > span) {
    const unsigned long step = span << 1;
    const double theta = (kTwoPi / span) * s;
    double alpha, beta;
    twiddleStep(theta, alpha, beta);
    double wr = 1.0, wi = 0.0;
    for (unsigned long m = 1; m < span; m += 2) {
      for (unsigned long i = m; i <= n; i += step) {
        j = i + span;
        const float tr = static_cast<float>(wr * data[j] - wi * data[j + 1]);
        const float ti = static_cast<float>(wr * data[j + 1] + wi * data[j]);
        data[j] = data[i] - tr;
        data[j + 1] = data[i + 1] - ti;
        data[i] += tr;
        data[i + 1] += ti;
      }
      advance(wr, wi, alpha, beta);
    }
    span = step;
  }
}

void realft(float* data, unsigned long n, int s) {
  if (!isPowerOfTwo(n) || n < 2) refuse("realft: length is not a power of 2 of at least 2");
  const unsigned long half = n >> 1;
  double theta = kPi / static_cast<double>(half);
  const float g1 = 0.5f;
  float g2;
  if (s == 1) {
    g2 = -0.5f;
    four1(data, half, 1);
  } else {
    g2 = 0.5f;
    theta = -theta;
  }
  double alpha, beta;
  twiddleStep(theta, alpha, beta);
  double wr = 1.0 + alpha, wi = beta;

  // Separate the transforms of the even and odd samples, one mirrored pair of bins at a time.
  for (unsigned long i = 2; i <= (n >> 2); i++) {
    const unsigned long a = 2 * i - 1, b = a + 1, c = n + 3 - b, d = c + 1;
    const float pr = g1 * (data[a] + data[c]);
    const float pi = g1 * (data[b] - data[d]);
    const float qr = -g2 * (data[b] + data[d]);
    const float qi = g2 * (data[a] - data[c]);
    data[a] = static_cast<float>(pr + wr * qr - wi * qi);
    data[b] = static_cast<float>(pi + wr * qi + wi * qr);
    data[c] = static_cast<float>(pr - wr * qr + wi * qi);
    data[d] = static_cast<float>(-pi + wr * qi + wi * qr);
    advance(wr, wi, alpha, beta);
  }

  const float first = data[1];
  if (s == 1) {
    // X[0] and X[n/2], both real, share the first pair.
    data[1] = first + data[2];
    data[2] = first - data[2];
  } else {
    data[1] = g1 * (first + data[2]);
    data[2] = g1 * (first - data[2]);
    four1(data, half, -1);
  }
}

void fourn(float* data, unsigned long* dims, int ndim, int s) {
  unsigned long total = 1;
  for (int d = 1; d <= ndim; d++) {
    if (!isPowerOfTwo(dims[d]) || __builtin_mul_overflow(total, dims[d], &total) ||
        total > ULONG_MAX / 2)
      refuse("fourn: a dimension is not a power of 2");
  }

  unsigned long previous = 1;
  for (int d = ndim; d >= 1; d--) {
    const unsigned long N = dims[d];
    const unsigned long rest = total / (N * previous);
    const unsigned long p1 = previous << 1;
    const unsigned long p2 = p1 * N;
    const unsigned long p3 = p2 * rest;

    // Bit reversal along this dimension.
    unsigned long r = 1;
    for (unsigned long i2 = 1; i2 <= p2; i2 += p1) {
      if (i2 < r) {
        for (unsigned long i1 = i2; i1 <= i2 + p1 - 2; i1 += 2) {
          for (unsigned long i3 = i1; i3 <= p3; i3 += p2) {
            const unsigned long mirror = r + i3 - i2;
            std::swap(data[i3], data[mirror]);
            std::swap(data[i3 + 1], data[mirror + 1]);
          }
        }
      }
      unsigned long bit = p2 >> 1;
      while (bit >= p1 && r > bit) {
        r -= bit;
        bit >>= 1;
      }
      r += bit;
    }

    // Butterflies; unlike four1 the products are formed in float with w rounded to float.
    unsigned long f1 = p1;
    while (f1 < p2) {
      const unsigned long f2 = f1 << 1;
      const double theta = s * kTwoPi / static_cast<double>(f2 / p1);
      double alpha, beta;
      twiddleStep(theta, alpha, beta);
      double wr = 1.0, wi = 0.0;
      for (unsigned long i3 = 1; i3 <= f1; i3 += p1) {
        for (unsigned long i1 = i3; i1 <= i3 + p1 - 2; i1 += 2) {
          for (unsigned long i2 = i1; i2 <= p3; i2 += f2) {
            const unsigned long k1 = i2, k2 = k1 + f1;
            const float tr =
                static_cast<float>(wr) * data[k2] - static_cast<float>(wi) * data[k2 + 1];
            const float ti =
                static_cast<float>(wr) * data[k2 + 1] + static_cast<float>(wi) * data[k2];
            data[k2] = data[k1] - tr;
            data[k2 + 1] = data[k1 + 1] - ti;
            data[k1] += tr;
            data[k1 + 1] += ti;
          }
        }
        advance(wr, wi, alpha, beta);
      }
      f1 = f2;
    }
    previous *= N;
  }
}

void rlft3(float*** data, float** nyquist, unsigned long N1, unsigned long N2, unsigned long N3,
           int s) {
  // The lengths come first: the contiguity test below already addresses data[N1][N2][N3].
  unsigned long total = 0;
  if (!isPowerOfTwo(N1) || !isPowerOfTwo(N2) || !isPowerOfTwo(N3) || N3 < 2 ||
      __builtin_mul_overflow(N1, N2, &total) || __builtin_mul_overflow(total, N3, &total))
    refuse("rlft3: a length is not a power of 2 (the last of at least 2)");

  // The transform runs over the tensor as one flat block; a tensor whose rows lie apart ends
  // the process at once, without a message.
  const std::uintptr_t first = reinterpret_cast<std::uintptr_t>(&data[1][1][1]);
  const std::uintptr_t last = reinterpret_cast<std::uintptr_t>(&data[N1][N2][N3]);
  if (last < first || (last - first) / sizeof(float) + 1 != total) std::exit(1);

  const float g1 = 0.5f;
  const float g2 = static_cast<float>(-0.5 * s);
  const double theta = (kTwoPi / N3) * s;
  double alpha, beta;
  twiddleStep(theta, alpha, beta);
  unsigned long dims[4] = {0, N1, N2, N3 >> 1};
  float* flat = &data[1][1][1] - 1;

  if (s == 1) {
    fourn(flat, dims, 3, 1);
    for (unsigned long i1 = 1; i1 <= N1; i1++)
      for (unsigned long i2 = 1; i2 <= N2; i2++) {
        nyquist[i1][2 * i2 - 1] = data[i1][i2][1];
        nyquist[i1][2 * i2] = data[i1][i2][2];
      }
  }

  for (unsigned long i1 = 1; i1 <= N1; i1++) {
    const unsigned long j1 = (i1 != 1) ? N1 - i1 + 2 : 1;
    double wr = 1.0, wi = 0.0;
    for (unsigned long i3 = 1; i3 <= (N3 >> 2) + 1; i3++) {
      const unsigned long h = 2 * i3 - 1;
      for (unsigned long i2 = 1; i2 <= N2; i2++) {
        if (i3 == 1) {
          // Frequency 0 along the last dimension pairs with the Nyquist plane.
          const unsigned long j2 = (i2 != 1) ? ((N2 - i2) << 1) + 3 : 1;
          const float A = data[i1][i2][1], B = data[i1][i2][2];
          const float C = nyquist[j1][j2], D = nyquist[j1][j2 + 1];
          const float pr = g1 * (A + C);
          const float pi = g1 * (B - D);
          const float qi = g2 * (A - C);
          const float qr = -g2 * (B + D);
          data[i1][i2][1] = pr + qr;
          data[i1][i2][2] = pi + qi;
          nyquist[j1][j2] = pr - qr;
          nyquist[j1][j2 + 1] = qi - pi;
        } else {
          const unsigned long j2 = (i2 != 1) ? N2 - i2 + 2 : 1;
          const unsigned long j3 = N3 + 3 - (i3 << 1);
          const float A = data[i1][i2][h], B = data[i1][i2][h + 1];
          const float C = data[j1][j2][j3], D = data[j1][j2][j3 + 1];
          const float pr = g1 * (A + C);
          const float pi = g1 * (B - D);
          const float qi = g2 * (A - C);
          const float qr = -g2 * (B + D);
          data[i1][i2][h] = static_cast<float>(pr + wr * qr - wi * qi);
          data[i1][i2][h + 1] = static_cast<float>(pi + wr * qi + wi * qr);
          data[j1][j2][j3] = static_cast<float>(pr - wr * qr + wi * qi);
          data[j1][j2][j3 + 1] = static_cast<float>(-pi + wr * qi + wi * qr);
        }
      }
      advance(wr, wi, alpha, beta);
    }
  }

  if (s == -1) fourn(flat, dims, 3, -1);
}
