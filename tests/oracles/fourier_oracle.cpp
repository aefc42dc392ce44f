// Reference transcription of the complex radix-2 transform; see fourier_oracle.h.
#include "fourier_oracle.h"

#include <cmath>
#include <utility>

void four1Oracle(float* data, unsigned long N, int s) {
  const unsigned long n = N << 1;

  // j follows i in bit-reversed order, and swapping only when j > i keeps a pair from being
  // exchanged twice. For N = 8, i = 3 meets j = 9, so points 1 and 4 trade places.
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

  unsigned long span = 2;
  while (n > span) {
    const unsigned long step = span << 1;
    const double theta = (6.28318530717959 / span) * s;
    const double half = std::sin(0.5 * theta);
    // cos(theta) - 1 through the half angle, which keeps the digits that a direct subtraction
    // loses when theta is small.
    const double alpha = -2.0 * half * half;
    const double beta = std::sin(theta);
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
      // The update of wi needs wr as it was before this step.
      const double old = wr;
      wr = wr * alpha - wi * beta + wr;
      wi = wi * alpha + old * beta + wi;
    }
    span = step;
  }
}
