// The clustering stage: the question for C, the fuzzifier, and the starts of fuzzy c-means.
#include "clustering_stage.h"

#include <cmath>
#include <ctime>
#include <utility>

#include "fuzzifier.h"
#include "fuzzy_cmeans.h"
#include "host_calls.h"
#include "random_source.h"
#include "session_state.h"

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
// and the closest pair of centres, in double precision over the K columns.
void measureSpreadAndCentres(const SessionState& s, ClusteringRecord& record) {
  const int V = s.V, K = s.K, C = s.C;
  float** Y = s.reducedData.get();
  double squares = 0;
  for (int k = 1; k <= K; k++) {
    double mean = 0;
    for (int j = 1; j <= V; j++) mean += Y[j][k];
    mean /= V;
    for (int j = 1; j <= V; j++) squares += (Y[j][k] - mean) * (Y[j][k] - mean);
  }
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

}  // namespace

void clusterVoxels(SessionState& s, const ClusteringOptions& options) {
  stopBusyCursor();
  s.C = askInteger("Select number of Clusters", 4, 1, s.V);
  showBusyCursor();
  ClusteringRecord& record = s.clusteringRecord;
  record = ClusteringRecord();
  record.firstSeed = options.fixedSeed ? *options.fixedSeed
                                       : static_cast<unsigned>(std::time(nullptr));  // low 32 bits
  record.fuzzifier = chooseFuzzifier(s, options, record);
  const int restarts = options.restarts < 1 ? 1 : options.restarts;

  for (int k = 0; k < restarts; k++) {
    const unsigned seed = record.firstSeed + static_cast<unsigned>(k);  // wraps past 2^32 - 1
    FuzzyCMeansResult start;
    FuzzyCMeansResult& into = k == 0 ? s.clustering : start;
    // The C library's generator, seeded for each start, as the plug-in has always drawn it:
    // its host may rely on the session seeding the process's rand().
    CLibraryRandom random(seed);
    fuzzyCMeans(s.reducedData.get(), s.V, s.K, s.C, random, into, logProgress, nullptr,
                kFuzzyMaxIterations, record.fuzzifier);
    record.starts.push_back(ClusteringStart{seed, into.iterations, finalObjective(into)});
    if (k > 0 && beats(finalObjective(start), finalObjective(s.clustering))) {
      s.clustering = std::move(start);
      record.keptStart = k + 1;
    }
  }
  record.seed = record.starts[record.keptStart - 1].seed;
  measureSpreadAndCentres(s, record);
  s.reducedData.reset();
}
