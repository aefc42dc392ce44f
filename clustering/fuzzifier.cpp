// The fuzzifier estimate, in double precision throughout.
#include "fuzzifier.h"

#include <cmath>

double estimateFuzzifier(int N, int D) {
  const double n = N, d = D;
  const double first = (1418.0 / n + 22.05) / (d * d);
  const double second = (12.33 / n + 0.243) * std::pow(d, -0.0406 * std::log(n) - 0.1134);
  return 1.0 + first + second;
}
