// Uniform and normal random deviates with process-wide static state.
#include "fuzzy_clustering/random.h"

#include <cmath>

namespace {

constexpr long IA = 16807;
constexpr long IM = 2147483647;
constexpr long IQ = 127773;  // IM / IA
constexpr long IR = 2836;    // IM % IA
constexpr int NTAB = 32;
constexpr long NDIV = 1 + (IM - 1) / NTAB;
constexpr double AM = 4.656612875245797e-10;  // 1 / IM
constexpr double RNMX = 0.99999988;           // keeps a result clear of 1

// seed * IA mod IM without overflow (Schrage's factorisation), which holds for 0 < seed < IM.
// A seed outside that range (a caller who changed it between draws) is first taken mod IM, a
// multiple of IM counting as 1: unreduced, the step would leave values outside the range in the
// shuffle table, and such a value, drawn later, would index past the table's end.
void advance(long* seed) {
  if (*seed <= 0 || *seed >= IM) {
    *seed %= IM;
    if (*seed < 0) *seed += IM;
    if (*seed == 0) *seed = 1;
  }
  const long k = *seed / IQ;
  *seed = IA * (*seed - k * IQ) - IR * k;
  if (*seed < 0) *seed += IM;
}

}  // namespace

float ran1(long* idum) {
  static long iy = 0;
  static long iv[NTAB];
  if (*idum <= 0 || iy == 0) {
    // -seed, or 1 when that is below 1; reduced mod IM first so that no seed overflows.
    *idum = *idum < 0 ? -(*idum % IM) : 1;
    // Eight warm-up steps, then the table is filled from its top end down.
    for (int j = NTAB + 7; j >= 0; j--) {
      advance(idum);
      if (j < NTAB) iv[j] = *idum;
    }
    iy = iv[0];
  }
  advance(idum);
  // The entry the previous result picks goes out; the fresh seed takes its place.
  const int j = static_cast<int>(iy / NDIV);
  iy = iv[j];
  iv[j] = *idum;
  const float temp = static_cast<float>(AM * iy);
  if (static_cast<double>(temp) > RNMX) return static_cast<float>(RNMX);
  return temp;
}

float gasdev(long* idum) {
  static int iset = 0;
  static float gset = 0.0f;
  if (iset) {
    iset = 0;
    return gset;
  }
  // Polar method: a point drawn uniformly in the unit disc gives two independent deviates.
  float v1, v2, rsq;
  do {
    v1 = static_cast<float>(2.0 * ran1(idum) - 1.0);
    v2 = static_cast<float>(2.0 * ran1(idum) - 1.0);
    rsq = v1 * v1 + v2 * v2;
  } while (rsq >= 1.0f || rsq == 0.0f);
  const float fac = static_cast<float>(std::sqrt(-2.0 * std::log(static_cast<double>(rsq)) / rsq));
  gset = v1 * fac;
  iset = 1;
  return v2 * fac;
}
