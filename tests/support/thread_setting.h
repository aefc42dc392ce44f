// A thread count for the tests of one scope: n threads, each given any work however small, so
// that even small fixtures are split across the team; the automatic choice again on exit.
#pragma once

#include "thread_pool.h"

class ThreadSetting {
 public:
  explicit ThreadSetting(int threads) {
    setThreadCount(threads);
    setMinimumWorkPerThread(1.0);
  }
  ~ThreadSetting() {
    setThreadCount(0);
    setMinimumWorkPerThread(kDefaultMinimumWorkPerThread);
  }
  ThreadSetting(const ThreadSetting&) = delete;
  ThreadSetting& operator=(const ThreadSetting&) = delete;
};

// The thread counts at which the optimised routines must give the plain transcriptions' bits.
constexpr int kThreadCounts[] = {1, 2, 3, 8};
