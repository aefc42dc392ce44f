// sort, sort2 and hpsort over random floats from 10^3 to 10^7 values, each against std::sort
// of the same values. The three keep the exact moves of their rules and are measured as they
// are; std::sort shows what an introsort of the library gives on the same data.
//
// Every timed call sorts a fresh copy of the same input (the copy is not timed).
#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "bench_common.h"
#include "fuzzy_clustering/sorting.h"

namespace {

// x[1..n] uniform in [-1, 1); x[0] is unused.
std::vector<float> randomValues(unsigned long n, unsigned seed) {
  std::mt19937 engine(seed);
  std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
  std::vector<float> x(n + 1, 0.0f);
  for (unsigned long i = 1; i <= n; i++) x[i] = uniform(engine);
  return x;
}

}  // namespace

int main() {
  const double budget = 0.5;
  const char* powers[] = {"10^3", "10^4", "10^5", "10^6", "10^7"};
  unsigned long n = 1000;
  for (const char* power : powers) {
    const std::vector<float> input = randomValues(n, 7 + static_cast<unsigned>(n % 1000003));
    std::vector<float> x(input.size()), y(input.size());
    auto fresh = [&] { std::memcpy(x.data(), input.data(), input.size() * sizeof(float)); };
    // sort2 carries the positions 1..n along as the second array.
    auto freshPair = [&] {
      fresh();
      for (unsigned long i = 0; i <= n; i++) y[i] = static_cast<float>(i);
    };

    const double library =
        bench::timeFresh(budget, fresh, [&] { std::sort(x.begin() + 1, x.end()); });
    std::vector<float> sorted = x;

    const double quick = bench::timeFresh(budget, fresh, [&] { sort(n, x.data()); });
    const bool quickOk = x == sorted;
    const double paired =
        bench::timeFresh(budget, freshPair, [&] { sort2(n, x.data(), y.data()); });
    const bool pairedOk = x == sorted;
    const double heap = bench::timeFresh(budget, fresh, [&] { hpsort(n, x.data()); });
    const bool heapOk = x == sorted;

    const std::string size = std::string(" n=") + power;
    bench::printRow(
        "sort" + size, quick, "std::sort", library,
        quickOk ? "quicksort, exact moves of the rule" : "RESULT DIFFERS from std::sort");
    bench::printRow("sort2" + size, paired, "std::sort", library,
                    pairedOk ? "carries a second array; std::sort moves the keys alone"
                             : "RESULT DIFFERS from std::sort");
    bench::printRow("hpsort" + size, heap, "std::sort", library,
                    heapOk ? "heapsort, exact moves of the rule" : "RESULT DIFFERS from std::sort");
    n *= 10;
  }
  return 0;
}
