// Fuzzy c-means: one iteration and a whole clustering, against the plain transcription, and
// one iteration against the time of its own 2·C·V pow calls alone, on the same values: the
// floor that keeping every bit sets, since each membership needs its own library pow.
//
// One iteration is measured as the difference between runs limited to 1 + n and to 1
// iterations, divided by n, so the random start and the first weights are left out.
//
// Usage: bench_fcm                 all rows
//        bench_fcm --iteration V K C   prints "ours_seconds pow_seconds" for one case (used by
//                                      the NumPy comparison script)
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "array_owners.h"
#include "bench_common.h"
#include "fuzzy_cmeans.h"
#include "fuzzy_cmeans_oracle.h"

namespace {

using Clustering = void (*)(float**, int, int, int, unsigned, FuzzyCMeansResult&,
                            FuzzyCMeansProgress, void*, int);

constexpr unsigned kSeed = 20240u;

// Reduced data as a session sees it: C groups of voxels around well-apart centres, with
// noise that shrinks over the columns as principal component scores do.
FloatMatrix groupedRows(int V, int K, int C) {
  std::mt19937 generator(1234u + V + K + C);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::vector<float> centres(static_cast<std::size_t>(C) * K);
  for (float& c : centres) c = 3.0f * normal(generator);
  FloatMatrix Y(1, V, 1, K);
  for (int j = 1; j <= V; j++) {
    const int group = static_cast<int>((j * 2654435761u) % static_cast<unsigned>(C));
    for (int k = 1; k <= K; k++)
      Y[j][k] = centres[static_cast<std::size_t>(group) * K + k - 1] +
                normal(generator) * 2.0f / std::sqrt(static_cast<float>(k));
  }
  return Y;
}

double runSeconds(Clustering run, float** Y, int V, int K, int C, int limit, int repetitions,
                  FuzzyCMeansResult& result) {
  return bench::bestOf(repetitions,
                       [&] { run(Y, V, K, C, kSeed, result, nullptr, nullptr, limit); });
}

// Times of a run limited to 1 iteration and of one more iteration: (time of 1 + n
// iterations - time of 1) / n. The two runs alternate, and each keeps its fastest time, so
// that a burst of load on the machine does not fall on one of them only. n and the number of
// rounds are chosen to fit the budget; a run whose first iteration already takes a good part
// of the budget is measured once at 1 and once at 2 iterations.
struct IterationTimes {
  double first, iteration;
};

IterationTimes iterationTimes(Clustering run, float** Y, int V, int K, int C, double budget) {
  FuzzyCMeansResult r;
  double one = std::max(runSeconds(run, Y, V, K, C, 1, 1, r), 1e-6);
  const int extra = std::max(1, std::min(4, static_cast<int>(budget / 20 / one)));
  const int rounds = std::max(1, std::min(10, static_cast<int>(budget / ((extra + 2) * one))));
  double more = 1e300;
  for (int round = 0; round < rounds; round++) {
    if (round > 0) one = std::min(one, runSeconds(run, Y, V, K, C, 1, 1, r));
    more = std::min(more, runSeconds(run, Y, V, K, C, 1 + extra, 1, r));
  }
  return {one, std::max(more - one, 1e-9) / extra};
}

// The pow inputs of a real iteration: the distances to the centres after two iterations
// and the memberships they give, as the plain rule computes them.
struct PowInputs {
  std::vector<double> distances, memberships;
};

PowInputs powInputs(float** Y, int V, int K, int C) {
  FuzzyCMeansResult r;
  fuzzyCMeans(Y, V, K, C, kSeed, r, nullptr, nullptr, 2);
  PowInputs in;
  in.distances.resize(static_cast<std::size_t>(C) * V);
  in.memberships.resize(in.distances.size());
  for (int j = 1; j <= V; j++) {
    double sum = 0.0;
    for (int i = 1; i <= C; i++) {
      double squares = 0.0;
      for (int k = 1; k <= K; k++) {
        const double d = static_cast<double>(Y[j][k]) - r.centres[i][k];
        squares += d * d;
      }
      const std::size_t at = static_cast<std::size_t>(i - 1) * V + (j - 1);
      in.distances[at] = std::sqrt(squares);
      in.memberships[at] = std::pow(in.distances[at], -8.0);
      sum += in.memberships[at];
    }
    for (int i = 1; i <= C; i++)
      in.memberships[static_cast<std::size_t>(i - 1) * V + (j - 1)] /= sum;
  }
  return in;
}

// The 2·C·V pow calls of one iteration, nothing else but storing their results.
double powSeconds(const PowInputs& in, double budget) {
  std::vector<double> out(in.distances.size() * 2);
  auto calls = [&] {
    for (std::size_t n = 0; n < in.distances.size(); n++) {
      out[2 * n] = std::pow(in.distances[n], -8.0);
      out[2 * n + 1] = std::pow(in.memberships[n], 1.25);
    }
    bench::keep(out[0]);
  };
  const double first = bench::bestOf(1, calls);
  return bench::bestOf(bench::repetitionsFor(first, budget), calls);
}

std::string sizeName(int V, int K, int C) {
  return "V=" + std::to_string(V) + " K=" + std::to_string(K) + " C=" + std::to_string(C);
}

std::string fixed(double x, int decimals) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, x);
  return text;
}

bool goalCase(int V, int C) { return V == 50000 && C == 4; }

void rows(int V, int K, int C) {
  FloatMatrix Y = groupedRows(V, K, C);
  const IterationTimes ours = iterationTimes(fuzzyCMeans, Y.get(), V, K, C, 1.5);
  const IterationTimes plain = iterationTimes(fuzzyCMeansOracle, Y.get(), V, K, C, 3.0);
  const double pows = powSeconds(powInputs(Y.get(), V, K, C), 1.0);
  const std::string name = "fuzzy c-means, one iteration, " + sizeName(V, K, C);
  const double speedup = plain.iteration / ours.iteration;

  std::string note;
  if (goalCase(V, C)) {
    note = speedup >= 3.0 ? "goal >= 3x: met" : "goal >= 3x: not met";
    if (speedup < 3.0)
      note += "; floor: its pow calls alone take " + fixed(pows, 4) +
              " s, and the transcription makes the same calls, so at most " +
              fixed(plain.iteration / pows, 2) + "x";
  }
  bench::printRow(name, ours.iteration, "plain transcription", plain.iteration, note);

  note = "the floor: 2·C·V library pow calls on this iteration's values";
  if (goalCase(V, C)) {
    if (ours.iteration <= 1.3 * pows)
      note += "; goal ours <= 1.3x (ratio >= 0.77): met";
    else
      note +=
          "; goal ours <= 1.3x (ratio >= 0.77): not met; the C·V·K arithmetic that "
          "exactness leaves (distances: subtract, multiply, add; centres: multiply, add; "
          "4 lanes of AVX2) adds " +
          fixed(ours.iteration - pows, 4) + " s";
  }
  bench::printRow(name, ours.iteration, "its pow calls alone", pows, note);

  // The whole clustering, to convergence. The transcription runs it too when that takes a
  // few seconds; beyond, its time is extrapolated from its measured iterations.
  FuzzyCMeansResult r;
  const double once = runSeconds(fuzzyCMeans, Y.get(), V, K, C, kFuzzyMaxIterations, 1, r);
  const int iterations = r.iterations;
  const int repetitions = bench::repetitionsFor(once, 2.0);
  const double whole = repetitions > 1
                           ? std::min(once, runSeconds(fuzzyCMeans, Y.get(), V, K, C,
                                                       kFuzzyMaxIterations, repetitions - 1, r))
                           : once;
  const std::string wholeName = "fuzzy c-means, whole clustering (" + std::to_string(iterations) +
                                " iterations), " + sizeName(V, K, C);
  const double estimate = plain.first + (iterations - 1) * plain.iteration;
  if (estimate <= 15.0) {
    FuzzyCMeansResult p;
    const double measured =
        runSeconds(fuzzyCMeansOracle, Y.get(), V, K, C, kFuzzyMaxIterations, 1, p);
    bench::printRow(wholeName, whole, "plain transcription", measured,
                    p.iterations == iterations ? "" : "iteration counts differ");
  } else {
    bench::printRow(wholeName, whole, "plain transcription", estimate,
                    "transcription extrapolated from its measured first iterations");
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::strcmp(argv[1], "--iteration") == 0) {
    const int V = std::atoi(argv[2]), K = std::atoi(argv[3]), C = std::atoi(argv[4]);
    FloatMatrix Y = groupedRows(V, K, C);
    const IterationTimes ours = iterationTimes(fuzzyCMeans, Y.get(), V, K, C, 1.5);
    const double pows = powSeconds(powInputs(Y.get(), V, K, C), 1.0);
    std::printf("%.6g %.6g\n", ours.iteration, pows);
    return 0;
  }
  const int sizes[] = {5000, 50000, 200000};
  const int columns[] = {10, 200};
  const int clusters[] = {4, 8};
  for (int V : sizes)
    for (int K : columns)
      for (int C : clusters) rows(V, K, C);
  return 0;
}
