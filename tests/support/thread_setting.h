// A thread count for the tests of one scope: n threads, each given any work however small, so
// that even small fixtures are split across the team; the automatic choice again on exit.
#pragma once

#include <dirent.h>

#include <chrono>
#include <thread>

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

// The threads of this process: the entries of /proc/self/task, or -1 if it cannot be read.
inline int threadsOfProcess() {
  DIR* dir = opendir("/proc/self/task");
  if (!dir) return -1;
  int count = 0;
  while (const dirent* entry = readdir(dir))
    if (entry->d_name[0] != '.') count++;
  closedir(dir);
  return count;
}

// The thread count once it has come down to `expected`, or as it stands after two seconds. A
// joined thread can stay listed for a moment: join returns when the thread has left its code,
// and the kernel drops its entry a little later. A thread that was never joined, such as a
// worker parked for the next job, stays listed and is still counted.
inline int threadsOfProcessSettledAt(int expected) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  int count = threadsOfProcess();
  while (count != expected && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    count = threadsOfProcess();
  }
  return count;
}
