// Fuzzy c-means: one iteration and a whole clustering, against the plain transcription, and
// one iteration against the time of its own 2·C·V pow calls alone, on the same values: the
// floor that keeping every bit sets, since each membership needs its own library pow.
//
// One iteration is measured as the difference between a longer run and a run limited to 1
// iteration, divided by the iterations between them, so the random start and the first
// weights are left out.
//
// Beside them, the floors of one iteration on all the library's threads: the 2·C·V pow calls
// split across the threads, and the bare memory traffic of the iteration's two walks over the
// data (every row read twice, the per-voxel arrays written once and read once).
//
// Usage: bench_fcm                 all rows
//        bench_fcm [--threads N] --iteration V K C   prints "ours_seconds pow_seconds
//                                      pow_split_seconds traffic_seconds" for one case on N
//                                      threads (used by bench/run_all and bench/harness.py)
//        bench_fcm [--threads N] --floor V K C   prints "pow_split_seconds traffic_seconds"
#include <cmath>
#include <cstdint>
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
#include "thread_pool.h"

namespace {

using Clustering = void (*)(float**, int, int, int, unsigned, FuzzyCMeansResult&,
                            FuzzyCMeansProgress, void*, int, double);

constexpr unsigned kSeed = 20240u;

// Ours with the classic fuzzifier, in one signature beside the transcription's.
void oursClustering(float** Y, int V, int K, int C, unsigned seed, FuzzyCMeansResult& result,
                    FuzzyCMeansProgress progress, void* context, int limit, double) {
  fuzzyCMeans(Y, V, K, C, seed, result, progress, context, limit);
}

// The transcription, which knows the classic fuzzifier only, in the library's signature.
void plainClustering(float** Y, int V, int K, int C, unsigned seed, FuzzyCMeansResult& result,
                     FuzzyCMeansProgress progress, void* context, int limit, double) {
  fuzzyCMeansOracle(Y, V, K, C, seed, result, progress, context, limit);
}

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
  return bench::bestOf(repetitions, [&] {
    run(Y, V, K, C, kSeed, result, nullptr, nullptr, limit, kDefaultFuzzifier);
  });
}

// Times of a run limited to 1 iteration and of a run limited to `limit` iterations (at most
// the whole clustering); one iteration = (time of the longer - time of 1) / (its iterations
// - 1), counted from the iterations the longer run made, since it may converge first. The two
// runs alternate, and each keeps its fastest time, so that a burst of load on the machine
// does not fall on one of them only; the rounds fit the budget. `alongside` is called once
// per round, for a measurement that should see the same conditions.
struct IterationTimes {
  double first;      // the run limited to 1 iteration: start, first weights, one iteration
  double longer;     // the run limited to `limit`
  int iterations;    // that run's iterations
  double iteration;  // one more iteration
};

template <class Alongside>
IterationTimes iterationTimes(Clustering run, float** Y, int V, int K, int C, int limit,
                              double budget, Alongside&& alongside) {
  FuzzyCMeansResult r;
  double one = runSeconds(run, Y, V, K, C, 1, 1, r);
  double longer = runSeconds(run, Y, V, K, C, limit, 1, r);
  alongside();
  const int iterations = r.iterations;
  const int rounds = std::max(1, std::min(10, static_cast<int>(budget / (one + longer))));
  for (int round = 1; round < rounds; round++) {
    one = std::min(one, runSeconds(run, Y, V, K, C, 1, 1, r));
    longer = std::min(longer, runSeconds(run, Y, V, K, C, limit, 1, r));
    alongside();
  }
  return {one, longer, iterations, std::max(longer - one, 1e-9) / std::max(iterations - 1, 1)};
}

// The pow inputs of a real iteration: the distances to the centres of the last iteration and
// the memberships they give, as the plain rule computes them. Once the memberships have
// settled, which is after a few iterations, every iteration's values are much like these.
struct PowInputs {
  std::vector<double> distances, memberships;
};

PowInputs powInputs(float** Y, int V, int K, int C) {
  FuzzyCMeansResult r;
  fuzzyCMeans(Y, V, K, C, kSeed, r);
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

// The 2·C·V pow calls of one iteration, nothing else but storing their results; `best` keeps
// the fastest of all calls.
struct PowCalls {
  const PowInputs& in;
  std::vector<double> out;
  double best = 1e300;
  explicit PowCalls(const PowInputs& inputs) : in(inputs), out(inputs.distances.size() * 2) {}
  void operator()() {
    best = std::min(best, bench::bestOf(3, [&] {
                      for (std::size_t n = 0; n < in.distances.size(); n++) {
                        out[2 * n] = std::pow(in.distances[n], -8.0);
                        out[2 * n + 1] = std::pow(in.memberships[n], 1.25);
                      }
                      bench::keep(out[0]);
                    }));
  }
};

// The same 2·C·V pow calls split into voxel ranges across a team of the library's threads, as
// the iteration splits them: what the pow calls cost when every thread makes its share.
double powCallsSplit(const PowInputs& in, int repetitions) {
  WorkerTeam team(threadCount());
  const long n = static_cast<long>(in.distances.size());
  const int tasks = team.size() == 1 ? 1 : 4 * team.size();
  std::vector<double> out(2 * n);
  return bench::bestOf(repetitions, [&] {
    team.run(tasks, [&](int task) {
      const long begin = n * task / tasks, end = n * (task + 1) / tasks;
      for (long i = begin; i < end; i++) {
        out[2 * i] = std::pow(in.distances[i], -8.0);
        out[2 * i + 1] = std::pow(in.memberships[i], 1.25);
      }
    });
    bench::keep(out[0]);
  });
}

// The memory traffic of one iteration and nothing else, on a team of the library's threads:
// a first walk reads every row and writes the three per-voxel arrays (memberships, their
// weights, the objective's terms: V x C doubles each), a second reads every row again and two
// of those arrays. Each walk is split by voxels into as many chunks as the iteration uses.
// What is read is folded with exclusive or, which the compiler vectorises, so that the walks
// wait on memory only.
std::uint32_t foldRow(const float* row, int K) {
  std::uint32_t folded = 0;
  for (int k = 0; k < K; k++) {
    std::uint32_t bits;
    std::memcpy(&bits, row + k, sizeof bits);
    folded ^= bits;
  }
  return folded;
}

double trafficFloor(float** Y, int V, int K, int C, int repetitions) {
  WorkerTeam team(threadCount());
  const long Cp = (C + 3) / 4 * 4;
  const int tasks = team.size() == 1 ? 1 : 4 * team.size();
  std::vector<std::uint64_t> U(V * Cp), UW(V * Cp), terms(V * Cp), partial(tasks * 8);
  return bench::bestOf(repetitions, [&] {
    team.run(tasks, [&](int task) {
      const long begin = static_cast<long>(V) * task / tasks;
      const long end = static_cast<long>(V) * (task + 1) / tasks;
      for (long j = begin; j < end; j++) {
        const std::uint64_t folded = foldRow(Y[j + 1] + 1, K);
        for (long i = 0; i < Cp; i++) {
          U[j * Cp + i] = folded;
          UW[j * Cp + i] = folded;
          terms[j * Cp + i] = folded;
        }
      }
    });
    team.run(tasks, [&](int task) {
      const long begin = static_cast<long>(V) * task / tasks;
      const long end = static_cast<long>(V) * (task + 1) / tasks;
      std::uint64_t folded = 0;
      for (long j = begin; j < end; j++) {
        folded ^= foldRow(Y[j + 1] + 1, K);
        for (long i = 0; i < Cp; i++) folded ^= UW[j * Cp + i] ^ terms[j * Cp + i];
      }
      partial[task * 8] = folded;
    });
    bench::keep(partial[0]);
  });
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
  // Ours: the whole clustering, which also gives its iterations' time, and beside it, in the
  // same rounds, the pow calls alone.
  const PowInputs inputs = powInputs(Y.get(), V, K, C);
  PowCalls calls(inputs);
  const IterationTimes ours =
      iterationTimes(oursClustering, Y.get(), V, K, C, kFuzzyMaxIterations, 3.0, calls);
  const double pows = calls.best;
  // The transcription: as many of those iterations as a few seconds allow, at least 2.
  FuzzyCMeansResult probe;
  const double firstPlain = runSeconds(plainClustering, Y.get(), V, K, C, 1, 1, probe);
  const int plainLimit =
      std::max(2, std::min(ours.iterations, static_cast<int>(6.0 / std::max(firstPlain, 1e-6))));
  const IterationTimes plain =
      iterationTimes(plainClustering, Y.get(), V, K, C, plainLimit, 6.0, [] {});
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

  note = "the floor: the 2·C·V library pow calls of an iteration, on the last iteration's values";
  if (goalCase(V, C)) {
    if (ours.iteration <= 1.3 * pows)
      note += "; goal ours <= 1.3x (ratio >= 0.77): met";
    else
      note +=
          "; goal ours <= 1.3x (ratio >= 0.77): not met; beside the pow calls the iteration "
          "spends " +
          fixed(ours.iteration - pows, 4) +
          " s on the rest of the rule, which exactness leaves as it is: C·V·K distance terms "
          "(subtract, multiply, add) and centre terms (multiply, add), 4 lanes of AVX2 "
          "without fused multiply-add, and C·V square roots and divisions";
  }
  bench::printRow(name, ours.iteration, "its pow calls alone", pows, note);

  if (threadCount() > 1) {
    const double split = powCallsSplit(inputs, 5);
    const double traffic = trafficFloor(Y.get(), V, K, C, 5);
    bench::printRow(name + ", " + std::to_string(threadCount()) + " threads", ours.iteration,
                    "floor on all threads: pow calls split, or memory traffic",
                    std::max(split, traffic),
                    "pow calls split across the threads " + fixed(split, 5) +
                        " s; the bare memory traffic of the two walks " + fixed(traffic, 5) + " s");
  }

  // The whole clustering, to convergence. Where the transcription ran fewer iterations, its
  // time is extrapolated from the ones it ran.
  const std::string wholeName = "fuzzy c-means, whole clustering (" +
                                std::to_string(ours.iterations) + " iterations), " +
                                sizeName(V, K, C);
  if (plain.iterations == ours.iterations)
    bench::printRow(wholeName, ours.longer, "plain transcription", plain.longer);
  else
    bench::printRow(wholeName, ours.longer, "plain transcription",
                    plain.first + (ours.iterations - 1) * plain.iteration,
                    "transcription extrapolated from its first " +
                        std::to_string(plain.iterations) + " iterations");
}

}  // namespace

int main(int argc, char** argv) {
  bench::takeThreadsOption(argc, argv);
  if (argc == 5 && std::strcmp(argv[1], "--iteration") == 0) {
    const int V = std::atoi(argv[2]), K = std::atoi(argv[3]), C = std::atoi(argv[4]);
    FloatMatrix Y = groupedRows(V, K, C);
    const PowInputs inputs = powInputs(Y.get(), V, K, C);
    PowCalls calls(inputs);
    const IterationTimes ours =
        iterationTimes(oursClustering, Y.get(), V, K, C, kFuzzyMaxIterations, 3.0, calls);
    const double split = powCallsSplit(inputs, 5);
    const double traffic = trafficFloor(Y.get(), V, K, C, 5);
    std::printf("%.6g %.6g %.6g %.6g\n", ours.iteration, calls.best, split, traffic);
    return 0;
  }
  if (argc == 5 && std::strcmp(argv[1], "--floor") == 0) {
    const int V = std::atoi(argv[2]), K = std::atoi(argv[3]), C = std::atoi(argv[4]);
    FloatMatrix Y = groupedRows(V, K, C);
    const PowInputs inputs = powInputs(Y.get(), V, K, C);
    std::printf("%.6g %.6g\n", powCallsSplit(inputs, 7), trafficFloor(Y.get(), V, K, C, 7));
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
