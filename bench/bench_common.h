// Timing and reporting for the benchmark programs.
//
// A benchmark measures one routine on deterministic inputs, single-threaded, and prints one
// row per case through printRow. bench/run_all gathers the rows of every program (and of the
// Python comparison scripts, which print the same format) into docs/performance.md.
//
// Row format, tab-separated, one line: ROW, case, our seconds, comparison name, comparison
// seconds (or "-"), note. The ratio (comparison / ours) is computed by run_all. A line NOTE,
// text adds a paragraph below the table (printNote), for what a table cell cannot hold.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#if __has_include("thread_pool.h")
#include "thread_pool.h"
#define MZ_BENCH_HAVE_THREADS 1
#endif

// The streaming floors are built for AVX2 beside the portable build on x86, so that the floor
// moves data as fast as the routine it bounds; other processors have the portable build only.
#if defined(__x86_64__) || defined(__i386__)
#define MZ_BENCH_WIDE_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define MZ_BENCH_WIDE_CLONES
#endif

namespace bench {

// Seconds of the fastest of `repetitions` calls of fn() (at least one call).
template <class F>
double bestOf(int repetitions, F&& fn) {
  double best = 1e300;
  for (int r = 0; r < std::max(1, repetitions); r++) {
    const auto start = std::chrono::steady_clock::now();
    fn();
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    best = std::min(best, took.count());
  }
  return best;
}

// Repetitions that keep one case near `budgetSeconds`, given the time of a first call.
inline int repetitionsFor(double firstCallSeconds, double budgetSeconds = 1.0) {
  if (firstCallSeconds <= 0) return 10;
  return std::max(1, std::min(50, static_cast<int>(budgetSeconds / firstCallSeconds)));
}

// Seconds of the fastest of `repetitions` calls of run(), each after an untimed setup() that
// lays out a fresh input (at least one call).
template <class Setup, class Run>
double bestOfFresh(int repetitions, Setup&& setup, Run&& run) {
  double best = 1e300;
  for (int r = 0; r < std::max(1, repetitions); r++) {
    setup();
    best = std::min(best, bestOf(1, run));
  }
  return best;
}

// Times run() on fresh inputs for about `budgetSeconds` in all: a first call tells how many
// more fit the budget (repetitionsFor); with `firstCounts` that first call is one of them
// (there is still at least one more). The fastest call's seconds.
template <class Setup, class Run>
double timeFresh(double budgetSeconds, Setup&& setup, Run&& run, bool firstCounts = false) {
  const double first = bestOfFresh(1, setup, run);
  const int more = repetitionsFor(first, budgetSeconds) - (firstCounts ? 1 : 0);
  return std::min(first, bestOfFresh(std::max(1, more), setup, run));
}

// One result row. comparisonSeconds < 0 prints "-" (no comparison measured).
inline void printRow(const std::string& name, double oursSeconds, const std::string& comparison,
                     double comparisonSeconds, const std::string& note = "") {
  if (comparisonSeconds < 0)
    std::printf("ROW\t%s\t%.6g\t%s\t-\t%s\n", name.c_str(), oursSeconds, comparison.c_str(),
                note.c_str());
  else
    std::printf("ROW\t%s\t%.6g\t%s\t%.6g\t%s\n", name.c_str(), oursSeconds, comparison.c_str(),
                comparisonSeconds, note.c_str());
  std::fflush(stdout);
}

// One paragraph below the table.
inline void printNote(const std::string& text) {
  std::printf("NOTE\t%s\n", text.c_str());
  std::fflush(stdout);
}

// The number of worker threads the library uses from here on, for the benchmarks that compare
// one thread with all; returns false when this build of the library has no such control.
inline bool setLibraryThreads(int threads) {
#ifdef MZ_BENCH_HAVE_THREADS
  setThreadCount(threads);
  return true;
#else
  (void)threads;
  return false;
#endif
}

// A "--threads N" pair in argv sets the library's threads (and is removed from argv); returns
// the number asked for, or 0 when none was.
inline int takeThreadsOption(int& argc, char** argv) {
  for (int i = 1; i + 1 < argc; i++) {
    if (std::string(argv[i]) != "--threads") continue;
    const int threads = std::atoi(argv[i + 1]);
    for (int j = i; j + 2 <= argc; j++) argv[j] = argv[j + 2];
    argc -= 2;
    setLibraryThreads(threads);
    return threads;
  }
  return 0;
}

// Keeps a computed value alive so the optimiser cannot drop the work that made it.
template <class T>
inline void keep(const T& value) {
  asm volatile("" : : "g"(&value) : "memory");
}

}  // namespace bench
