// The clustering stage: the question for C, the fuzzifier, and the starts of fuzzy c-means.
#include "clustering_stage.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <utility>
#include <vector>

#include "fuzzifier.h"
#include "fuzzy_cmeans.h"
#include "host_calls.h"
#include "random_source.h"
#include "session_state.h"
#include "thread_pool.h"

namespace {

void logProgress(int iteration, double lastChange, void*) {
  logFormatted("// Plugin>  Iteration  %i", iteration);
  logFormatted("// last obj fcn improvment  %f", lastChange);
}

double finalObjective(const FuzzyCMeansResult& r) { return r.objective[r.iterations]; }

// Whether a start's final objective beats the best so far: lower, and a number.
bool beats(double objective, double best) {
  if (std::isnan(objective)) return false;
  return std::isnan(best) || objective < best;
}

double chooseFuzzifier(const SessionState& s, const ClusteringOptions& options,
                       ClusteringRecord& record) {
  record.fuzzifierEstimate = s.K >= 1 ? estimateFuzzifier(s.V, s.K) : kDefaultFuzzifier;
  record.autoFuzzifier = options.autoFuzzifier;
  if (!options.autoFuzzifier) return options.fuzzifier;
  return std::fmin(record.fuzzifierEstimate, kLargestFuzzifier);
}

// The figures a host needs to tell coinciding centres from distinct ones: the data's spread
// and the closest pair of centres, in double precision over the K columns. Each column's mean
// and sum of squares take the voxels in ascending order, and the columns' sums are added in
// ascending order; the columns go to a team in ranges, each walking the rows for its columns
// only, so the rows are read in order and the bits do not depend on the team.
void measureSpreadAndCentres(const SessionState& s, ClusteringRecord& record) {
  const int V = s.V, K = s.K, C = s.C;
  float** Y = s.reducedData.get();
  std::vector<double> columnSquares(K + 1, 0.0);
  // One range of columns per thread: every thread reads each row's cache lines for its columns.
  WorkerTeam team(std::max(1, std::min(threadsFor(2.0 * V * K), K)));
  const int ranges = team.size();
  team.run(ranges, [&](int q) {
    const int k0 = 1 + K * q / ranges, k1 = 1 + K * (q + 1) / ranges;
    std::vector<double> mean(k1 - k0, 0.0), squares(k1 - k0, 0.0);
    for (int j = 1; j <= V; j++)
      for (int k = k0; k < k1; k++) mean[k - k0] += Y[j][k];
    for (double& m : mean) m /= V;
    for (int j = 1; j <= V; j++)
      for (int k = k0; k < k1; k++) {
        const double d = Y[j][k] - mean[k - k0];
        squares[k - k0] += d * d;
      }
    for (int k = k0; k < k1; k++) columnSquares[k] = squares[k - k0];
  });
  double squares = 0;
  for (int k = 1; k <= K; k++) squares += columnSquares[k];
  record.dataSpread = std::sqrt(squares / V);
  double** W = s.clustering.centres.get();
  for (int a = 1; a <= C; a++)
    for (int b = a + 1; b <= C; b++) {
      double d2 = 0;
      for (int k = 1; k <= K; k++) d2 += (W[a][k] - W[b][k]) * (W[a][k] - W[b][k]);
      const double d = std::sqrt(d2);
      if (record.closestA == 0 || d < record.closestCentreDistance) {
        record.closestCentreDistance = d;
        record.closestA = a;
        record.closestB = b;
      }
    }
}

// ---- One number of clusters ---------------------------------------------------------------------

// What the starts of one number of clusters gave: the start kept, the record of the starts and
// the progress lines (iteration, change) of every start in order, for a session to log.
struct CountResult {
  int C = 0;
  FuzzyCMeansResult clustering;
  ClusteringRecord record;
  std::vector<std::pair<int, double>> progress;
};

// Keeps a progress line of a count clustered ahead, for its session to log.
void keepProgress(int iteration, double lastChange, void* context) {
  static_cast<std::vector<std::pair<int, double>>*>(context)->push_back({iteration, lastChange});
}

// Start k (from 0) of a count, seeded `seed`, recorded; kept when it is the first or beats the
// start kept so far.
void considerStart(CountResult& out, int k, unsigned seed, FuzzyCMeansResult& start) {
  ClusteringRecord& record = out.record;
  record.starts.push_back(ClusteringStart{seed, start.iterations, finalObjective(start)});
  if (k == 0) {
    out.clustering = std::move(start);
  } else if (beats(finalObjective(start), finalObjective(out.clustering))) {
    out.clustering = std::move(start);
    record.keptStart = k + 1;
  }
}

// The starts seeded firstSeed, firstSeed + 1, ... (wrapping past 2^32 - 1).
unsigned seedOfStart(unsigned firstSeed, int k) { return firstSeed + static_cast<unsigned>(k); }

// The starts seeded firstSeed, firstSeed + 1, ... with the C library's generator, the session
// as the plug-in's host knows it, one after another, logging their progress as they go.
void runStarts(float** Y, int V, int K, CountResult& out, unsigned firstSeed, double fuzzifier,
               int restarts) {
  ClusteringRecord& record = out.record;
  record.firstSeed = firstSeed;
  record.fuzzifier = fuzzifier;
  for (int k = 0; k < restarts; k++) {
    const unsigned seed = seedOfStart(firstSeed, k);
    FuzzyCMeansResult start;
    // The C library's generator, seeded for each start, as the plug-in has always drawn it:
    // its host may rely on the session seeding the process's rand().
    CLibraryRandom random(seed);
    fuzzyCMeans(Y, V, K, out.C, random, start, logProgress, nullptr, kFuzzyMaxIterations, fuzzifier,
                kFuzzyStopChange);
    considerStart(out, k, seed, start);
  }
  record.seed = record.starts[record.keptStart - 1].seed;
}

// ---- The counts of a sweep, side by side ------------------------------------------------------

// A host that runs one session per number of clusters, the other answers the same, may
// announce the numbers (setClusteringSweep). The counts are independent once the reduced
// data is known, so the first session of the sweep clusters every announced count from its
// own up at once on one pool of threads (fuzzyCMeansSideBySide: the threads go to whichever
// count's iteration has room, so the count that runs longest ends with all it can use), and
// keeps the others' results for the sessions that follow. A later session takes its count's result
// when its reduced data (by a 128-bit fingerprint), fuzzifier, starts and seed match, logs the same
// progress lines, and leaves the C library's generator as drawing its starts would have. The
// results are those of the sessions one by one: the engine's results do not depend on its threads,
// and the engine's copy of the generator draws what rand() draws, which is checked before the
// counts run apart.
struct SweepPlan {
  int first = 0, last = 0;  // announced; 0: no sweep
} sweepPlan;

struct KeptKey {
  int V = 0, K = 0;
  std::uint64_t a = 0, b = 0;
  double fuzzifier = 0;
  int restarts = 0;
  bool fixedSeed = false;
  unsigned firstSeed = 0;
  bool operator==(const KeptKey& o) const {
    return V == o.V && K == o.K && a == o.a && b == o.b && fuzzifier == o.fuzzifier &&
           restarts == o.restarts && fixedSeed == o.fixedSeed &&
           (!fixedSeed || firstSeed == o.firstSeed);
  }
};

struct KeptCounts {
  KeptKey key;
  std::vector<CountResult> counts;
  void release() { counts = std::vector<CountResult>(); }
};

KeptCounts& keptCounts() {
  static KeptCounts kept;  // released by its destructor when the library is unloaded
  return kept;
}

// Two independent 64-bit mixes of the reduced data, row by row.
KeptKey keyOf(float** Y, int V, int K, double fuzzifier, int restarts, bool fixedSeed,
              unsigned firstSeed) {
  std::uint64_t a = 0xcbf29ce484222325ULL, b = 0x9e3779b97f4a7c15ULL;
  for (int j = 1; j <= V; j++)
    for (int k = 1; k <= K; k++) {
      std::uint32_t word;
      std::memcpy(&word, &Y[j][k], sizeof word);
      a = (a ^ word) * 0x100000001b3ULL;
      b += word * 0xbf58476d1ce4e5b9ULL + 0x94d049bb133111ebULL;
      b = (b << 27 | b >> 37) * 0x9e3779b97f4a7c15ULL;
    }
  KeptKey key;
  key.V = V;
  key.K = K;
  key.a = a;
  key.b = b;
  key.fuzzifier = fuzzifier;
  key.restarts = restarts;
  key.fixedSeed = fixedSeed;
  key.firstSeed = firstSeed;
  return key;
}

// Whether the engine's copy of the generator draws what this process's rand() draws (glibc):
// only then may a count's starts be drawn away from rand(). Reseeds rand(); the caller seeds
// it again before its own draws.
bool engineGeneratorMatchesRand(unsigned seed) {
  GlibcRandom copy(seed);
  std::srand(seed);
  for (int i = 0; i < 64; i++)
    if (std::rand() != copy.next()) return false;
  return true;
}

// The C library's generator as the starts of one count would leave it: each start seeds it
// and draws C values per voxel.
void drawAsTheStartsWould(const CountResult& result, int V) {
  for (const ClusteringStart& start : result.record.starts) {
    std::srand(start.seed);
    for (long i = 0; i < static_cast<long>(result.C) * V; i++) (void)std::rand();
  }
}

// Counts C..last (held to V) at once: C's result into `own` on the calling thread's behalf,
// the others kept. Every start of every count is one clustering of the engine's side-by-side
// runs, the starts of a count one after another, drawn with the engine's copy of the
// generator; their progress lines are kept for the sessions to log. Returns false (nothing
// run) when the counts cannot run apart.
bool clusterCountsTogether(SessionState& s, int last, unsigned firstSeed, double fuzzifier,
                           int restarts, const KeptKey& key, CountResult& own) {
  std::vector<int> counts;
  for (int c = s.C; c <= std::min(last, s.V); c++) counts.push_back(c);
  if (counts.size() < 2 || !engineGeneratorMatchesRand(firstSeed)) return false;
  const std::size_t n = counts.size(), starts = static_cast<std::size_t>(restarts);
  std::vector<CountResult> results(n);
  std::vector<GlibcRandom> randoms;
  randoms.reserve(n * starts);
  std::vector<FuzzyCMeansResult> made(n * starts);
  std::vector<FuzzyCMeansJob> jobs;
  for (std::size_t q = 0; q < n; q++) {
    results[q].C = counts[q];
    for (std::size_t k = 0; k < starts; k++) {
      randoms.emplace_back(seedOfStart(firstSeed, static_cast<int>(k)));
      FuzzyCMeansJob job;
      job.C = counts[q];
      job.random = &randoms.back();
      job.result = &made[q * starts + k];
      job.progress = keepProgress;
      job.context = &results[q].progress;
      job.group = static_cast<int>(q);
      jobs.push_back(job);
    }
  }
  fuzzyCMeansSideBySide(s.reducedData.get(), s.V, s.K, jobs.data(), static_cast<int>(jobs.size()),
                        kFuzzyMaxIterations, fuzzifier, kFuzzyStopChange, threadCount());
  for (std::size_t q = 0; q < n; q++) {
    ClusteringRecord& record = results[q].record;
    record.firstSeed = firstSeed;
    record.fuzzifier = fuzzifier;
    for (std::size_t k = 0; k < starts; k++)
      considerStart(results[q], static_cast<int>(k), seedOfStart(firstSeed, static_cast<int>(k)),
                    made[q * starts + k]);
    record.seed = record.starts[record.keptStart - 1].seed;
  }
  own = std::move(results[0]);
  KeptCounts& kept = keptCounts();
  kept.release();
  kept.key = key;
  for (std::size_t q = 1; q < n; q++) kept.counts.push_back(std::move(results[q]));
  return true;
}

// The kept result of count C for this key, moved out, or false.
bool takeKeptCount(const KeptKey& key, int C, CountResult& out) {
  KeptCounts& kept = keptCounts();
  if (kept.counts.empty() || !(kept.key == key)) return false;
  for (CountResult& result : kept.counts)
    if (result.C == C && !result.record.starts.empty()) {
      out = std::move(result);
      result.record.starts.clear();
      return true;
    }
  return false;
}

}  // namespace

void clusterVoxels(SessionState& s, const ClusteringOptions& options) {
  stopBusyCursor();
  s.C = askInteger("Select number of Clusters", 4, 1, s.V);
  showBusyCursor();
  ClusteringRecord& record = s.clusteringRecord;
  record = ClusteringRecord();
  const unsigned firstSeed =
      options.fixedSeed ? *options.fixedSeed : static_cast<unsigned>(std::time(nullptr));
  const double fuzzifier = chooseFuzzifier(s, options, record);
  const double estimate = record.fuzzifierEstimate;
  const int restarts = options.restarts < 1 ? 1 : options.restarts;

  CountResult result;
  result.C = s.C;
  bool done = false;
  const bool inSweep = sweepPlan.first >= 1 && s.C >= sweepPlan.first && s.C <= sweepPlan.last;
  if (inSweep) {
    const KeptKey key = keyOf(s.reducedData.get(), s.V, s.K, fuzzifier, restarts,
                              options.fixedSeed != nullptr, firstSeed);
    if (takeKeptCount(key, s.C, result)) {
      drawAsTheStartsWould(result, s.V);
      done = true;
    } else if (s.C < sweepPlan.last && clusterCountsTogether(s, sweepPlan.last, firstSeed,
                                                             fuzzifier, restarts, key, result)) {
      drawAsTheStartsWould(result, s.V);
      done = true;
    }
    if (done)
      for (const std::pair<int, double>& line : result.progress)
        logProgress(line.first, line.second, nullptr);
  } else {
    keptCounts().release();
  }
  if (!done) runStarts(s.reducedData.get(), s.V, s.K, result, firstSeed, fuzzifier, restarts);
  s.clustering = std::move(result.clustering);
  record.firstSeed = result.record.firstSeed;
  record.seed = result.record.seed;
  record.fuzzifier = result.record.fuzzifier;
  record.keptStart = result.record.keptStart;
  record.starts = result.record.starts;
  record.fuzzifierEstimate = estimate;
  measureSpreadAndCentres(s, record);
  s.reducedData.reset();
}

int setClusteringSweep(int first, int last) {
  if (first == 0 && last == 0) {
    sweepPlan = SweepPlan();
    keptCounts().release();
    return 1;
  }
  if (first < 1 || last < first) return 0;
  sweepPlan.first = first;
  sweepPlan.last = last;
  return 1;
}
