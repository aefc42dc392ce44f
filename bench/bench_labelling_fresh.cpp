// One call of nclu3D in a fresh process, as a program that labels one map calls it: the map
// (raw float32, x fastest, then y, then z) is read from a file, every voxel's coordinates are
// listed in grid order, and the single call is timed together with the page faults it takes.
// bench/run_all starts this program once per sample and compares it with
// scipy.ndimage.label, started the same way on the same file.
//
// Usage: bench_labelling_fresh MAP.f32 NX NY NZ THRESHOLD
// Prints one line: FRESH <seconds> <minor page faults> <clusters kept>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "fuzzy_clustering/arrays.h"
#include "fuzzy_clustering/cluster_labelling.h"

namespace {

long minorFaults() {
  struct rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_minflt;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: bench_labelling_fresh MAP.f32 NX NY NZ THRESHOLD\n");
    return 2;
  }
  const int nx = std::atoi(argv[2]), ny = std::atoi(argv[3]), nz = std::atoi(argv[4]);
  const float threshold = static_cast<float>(std::atof(argv[5]));
  const int n = nx * ny * nz;
  std::vector<float> map(static_cast<std::size_t>(n));
  std::FILE* file = std::fopen(argv[1], "rb");
  if (!file || std::fread(map.data(), sizeof(float), map.size(), file) != map.size()) {
    std::fprintf(stderr, "bench_labelling_fresh: cannot read %s\n", argv[1]);
    return 1;
  }
  std::fclose(file);
  int** coords = imatrix(0, n - 1, 0, 2);
  for (int v = 0; v < n; v++) {
    coords[v][0] = v % nx;
    coords[v][1] = (v / nx) % ny;
    coords[v][2] = v / (nx * ny);
  }
  std::vector<int> result(static_cast<std::size_t>(n));
  const long faultsBefore = minorFaults();
  const auto start = std::chrono::steady_clock::now();
  const int kept = nclu3D(map.data(), coords, n, threshold, 1, result.data());
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  const long faults = minorFaults() - faultsBefore;
  std::printf("FRESH %.9f %ld %d\n", took.count(), faults, kept);
  free_imatrix(coords, 0, n - 1, 0, 2);
  return 0;
}
