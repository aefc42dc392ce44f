// The worker team: every task of every job runs once and is finished when run returns, however
// the jobs follow one another (back to back while the workers spin, or after pauses long enough
// for them to sleep); a task run on each thread stays on its thread; no worker outlives its team;
// the thread count's sources in their order.
#include <sched.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "support/thread_setting.h"
#include "thread_pool.h"

namespace {

// A job of `tasks` tasks on `team`: each task adds one to its own counter and writes a plain
// (non-atomic) value that the caller reads after run returns.
void runCountedJob(WorkerTeam& team, int tasks, std::vector<std::atomic<int>>& counts,
                   std::vector<int>& written, int stamp) {
  team.run(tasks, [&](int task) {
    counts[task].fetch_add(1, std::memory_order_relaxed);
    written[task] = stamp;
  });
}

}  // namespace

TEST(WorkerTeam, RunsEveryTaskOnceInJobsBackToBackAndAfterPauses) {
  constexpr int kMostTasks = 40;
  for (int threads : {1, 2, 3, 8}) {
    WorkerTeam team(threads);
    std::vector<std::atomic<int>> counts(kMostTasks);
    std::vector<int> written(kMostTasks, -1);
    for (int job = 0; job < 600; job++) {
      const int tasks = job % (kMostTasks + 1);  // 0 and 1 included
      for (auto& count : counts) count.store(0);
      runCountedJob(team, tasks, counts, written, job);
      for (int task = 0; task < kMostTasks; task++) {
        ASSERT_EQ(counts[task].load(), task < tasks ? 1 : 0)
            << threads << " threads, job " << job << ", task " << task;
        if (task < tasks) {
          ASSERT_EQ(written[task], job);
        }
      }
      // Now and then a pause long enough for the workers to go to sleep.
      if (job % 50 == 49) std::this_thread::sleep_for(std::chrono::milliseconds(3));
    }
  }
}

TEST(WorkerTeam, TasksOfUnevenLengthAllFinishBeforeRunReturns) {
  WorkerTeam team(4);
  for (int job = 0; job < 20; job++) {
    std::atomic<int> finished{0};
    team.run(9, [&](int task) {
      if (task == job % 9) std::this_thread::sleep_for(std::chrono::milliseconds(4));
      finished.fetch_add(1);
    });
    ASSERT_EQ(finished.load(), 9) << "job " << job;
  }
}

// runOnEach runs thread t's task on the same thread in every job, interleaved with shared jobs
// and with pauses long enough for the workers to sleep, the caller's task on the caller.
TEST(WorkerTeam, RunOnEachKeepsEachTaskOnItsOwnThread) {
  for (int threads : {1, 2, 3, 8}) {
    WorkerTeam team(threads);
    std::vector<std::thread::id> owner(threads);
    std::vector<int> runs(threads, 0);
    for (int job = 0; job < 300; job++) {
      team.runOnEach([&](int t) {
        if (job == 0) owner[t] = std::this_thread::get_id();
        EXPECT_EQ(owner[t], std::this_thread::get_id()) << threads << " threads, job " << job;
        runs[t]++;
      });
      if (job % 7 == 3) team.run(5, [](int) {});
      if (job % 50 == 49) std::this_thread::sleep_for(std::chrono::milliseconds(3));
    }
    EXPECT_EQ(owner[0], std::this_thread::get_id());
    for (int t = 0; t < threads; t++) {
      EXPECT_EQ(runs[t], 300) << threads << " threads, thread " << t;
      for (int u = 0; u < t; u++) EXPECT_NE(owner[t], owner[u]);
    }
  }
}

// The team adds its five workers to the calling thread and takes them all away when it ends.
// Counted against the count while it lives, since a process may hold threads of its own that
// come and go (an emulator's, such as qemu-user's, among them).
TEST(WorkerTeam, JoinsItsWorkersWhenItGoesOutOfScope) {
  const int before = threadsOfProcess();
  ASSERT_GT(before, 0);
  int during = 0;
  {
    WorkerTeam team(6);
    EXPECT_EQ(team.size(), 6);
    during = threadsOfProcessSettledAt(before + 5);
    std::atomic<int> sum{0};
    team.run(12, [&](int task) { sum.fetch_add(task); });
    EXPECT_EQ(sum.load(), 66);
  }
  const int after = threadsOfProcessSettledAt(during - 5);
  EXPECT_EQ(during - after, 5) << "before " << before << ", during " << during;
  EXPECT_LE(after, before);
}

TEST(ThreadCount, TakesTheSettingThenTheEnvironmentThenTheAffinityMask) {
  cpu_set_t set;
  CPU_ZERO(&set);
  ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
  const int cores = CPU_COUNT(&set);
  const char* outer = std::getenv("MZ_THREADS");
  const std::string kept = outer ? outer : "";
  struct Case {
    const char* environment;  // nullptr: unset
    int setting;
    int expected;  // 0: the cores of the affinity mask
  };
  const Case cases[] = {
      {nullptr, 0, 0}, {"3", 0, 3},  {"3", 5, 5}, {"0", 0, 0},
      {"-2", 0, 0},    {"4x", 0, 0}, {"", 0, 0},  {nullptr, 7, 7},
  };
  for (const Case& c : cases) {
    if (c.environment)
      setenv("MZ_THREADS", c.environment, 1);
    else
      unsetenv("MZ_THREADS");
    setThreadCount(c.setting);
    EXPECT_EQ(threadCount(), c.expected ? c.expected : cores)
        << "MZ_THREADS=" << (c.environment ? c.environment : "(unset)") << ", setting "
        << c.setting;
  }
  if (outer)
    setenv("MZ_THREADS", kept.c_str(), 1);
  else
    unsetenv("MZ_THREADS");
  setThreadCount(0);
}

TEST(ThreadCount, SmallWorkStaysOnTheCallingThread) {
  const ThreadSetting eight(8);
  setMinimumWorkPerThread(1000.0);
  EXPECT_EQ(threadsFor(1999.0), 1);
  EXPECT_EQ(threadsFor(3000.0), 3);
  EXPECT_EQ(threadsFor(1e9), 8);
}
