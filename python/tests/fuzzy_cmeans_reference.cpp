// The fuzzy c-means engine called straight from C++, for the Python tests to hold the package
// to: it reads a float32 matrix from a file, runs fuzzyCMeans once and writes what came out.
//
//   fuzzy_cmeans_reference DATA CLUSTERS SEED FUZZIFIER MAX_ITER TOL OUT
//
// DATA: int32 V, int32 K, then V x K float32, row by row (little-endian, as NumPy writes it on
// x86-64). OUT: int32 iterations, then the memberships V x C float32 sample by sample, the
// centres C x K float64 row by row, and the objective of each iteration, float64.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "array_owners.h"
#include "fuzzy_cmeans.h"

namespace {

bool readAll(std::FILE* f, void* into, size_t bytes) {
  return std::fread(into, 1, bytes, f) == bytes;
}

template <class T>
void writeValue(std::FILE* f, T value) {
  std::fwrite(&value, sizeof value, 1, f);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 8) {
    std::fprintf(stderr, "usage: %s DATA CLUSTERS SEED FUZZIFIER MAX_ITER TOL OUT\n", argv[0]);
    return 2;
  }
  std::FILE* in = std::fopen(argv[1], "rb");
  if (!in) {
    std::fprintf(stderr, "cannot open '%s'\n", argv[1]);
    return 2;
  }
  int32_t V = 0, K = 0;
  if (!readAll(in, &V, sizeof V) || !readAll(in, &K, sizeof K) || V < 1 || K < 1) {
    std::fprintf(stderr, "'%s' has no valid shape\n", argv[1]);
    return 2;
  }
  FloatMatrix Y(1, V, 1, K);
  for (int j = 1; j <= V; j++)
    if (!readAll(in, &Y[j][1], sizeof(float) * K)) {
      std::fprintf(stderr, "'%s' ends early\n", argv[1]);
      return 2;
    }
  std::fclose(in);

  const int C = std::atoi(argv[2]);
  const unsigned seed = static_cast<unsigned>(std::strtoul(argv[3], nullptr, 10));
  const double fuzzifier = std::strtod(argv[4], nullptr);
  const int maxIterations = std::atoi(argv[5]);
  const double stopChange = std::strtod(argv[6], nullptr);
  FuzzyCMeansResult r;
  fuzzyCMeans(Y.get(), V, K, C, seed, r, nullptr, nullptr, maxIterations, fuzzifier, stopChange);

  std::FILE* out = std::fopen(argv[7], "wb");
  if (!out) {
    std::fprintf(stderr, "cannot write '%s'\n", argv[7]);
    return 2;
  }
  writeValue<int32_t>(out, r.iterations);
  for (int j = 1; j <= V; j++)
    for (int i = 1; i <= C; i++) writeValue<float>(out, r.memberships[i][j]);
  for (int i = 1; i <= C; i++)
    for (int k = 1; k <= K; k++) writeValue<double>(out, r.centres[i][k]);
  for (int t = 1; t <= r.iterations; t++) writeValue<double>(out, r.objective[t]);
  return std::fclose(out) == 0 ? 0 : 2;
}
