// The clustering stage: the question for C, the fuzzifier, and the starts of fuzzy c-means.
#include "clustering_stage.h"

#include <cmath>
#include <ctime>
#include <utility>

#include "fuzzifier.h"
#include "fuzzy_cmeans.h"
#include "host_calls.h"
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
    fuzzyCMeans(s.reducedData.get(), s.V, s.K, s.C, seed, into, logProgress, nullptr,
                kFuzzyMaxIterations, record.fuzzifier);
    record.starts.push_back(ClusteringStart{seed, into.iterations, finalObjective(into)});
    if (k > 0 && beats(finalObjective(start), finalObjective(s.clustering))) {
      s.clustering = std::move(start);
      record.keptStart = k + 1;
    }
  }
  record.seed = record.starts[record.keptStart - 1].seed;
  s.reducedData.reset();
}
