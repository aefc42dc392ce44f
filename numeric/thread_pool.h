// Worker threads for the heavy stages, whose results never depend on how many there are.
//
// How many: setThreadCount(n) for n >= 1 (0 returns to the automatic choice), else the
// environment variable MZ_THREADS when it is a positive integer, else the cores in the
// process's affinity mask. threadsFor(work) is that number held so that each thread gets at
// least the minimum work (2^18 element operations unless setMinimumWorkPerThread says
// otherwise), so small problems stay on the calling thread. threadsFor(work, count) does the
// same for a count of the caller's own (at least 1) in place of the process's setting, for a
// caller that runs beside others with counts of their own.
//
// A WorkerTeam of n threads starts n - 1 workers when it is made (the calling thread is the
// first) and joins them when it goes out of scope: no worker exists outside a team, and none
// is started when the library is loaded. team.run(tasks, fn) calls fn(task) once for every
// task in 0..tasks-1, on any of the team's threads, and returns when all have finished. The
// caller splits its work so that every element sees the same operations in the same order,
// whichever thread takes it; a team of one runs the tasks in order on the calling thread.
// team.runOnEach(fn) calls fn(thread) once on each thread of the team, thread 0 being the
// caller and thread t always the same worker: a caller whose jobs keep one part of the data
// per thread finds that part still in the core's cache at the next job.
//
// forRanges(n, work, fn) is the common case: fn(first, last) for ranges [first, last) that
// cover 0..n-1, a few per thread of a team sized for `work` operations in all, each index in
// exactly one range.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

constexpr double kDefaultMinimumWorkPerThread = 262144.0;

int threadCount();
void setThreadCount(int threads);
void setMinimumWorkPerThread(double work);
int threadsFor(double work);
int threadsFor(double work, int count);

class WorkerTeam {
 public:
  explicit WorkerTeam(int threads);
  ~WorkerTeam();
  WorkerTeam(const WorkerTeam&) = delete;
  WorkerTeam& operator=(const WorkerTeam&) = delete;

  int size() const { return static_cast<int>(workers_.size()) + 1; }

  template <class F>
  void run(int tasks, F&& fn) {
    if (workers_.empty() || tasks <= 1) {
      for (int task = 0; task < tasks; task++) fn(task);
      return;
    }
    runTasks(
        tasks, [](void* f, int task) { (*static_cast<F*>(f))(task); }, &fn, false);
  }

  template <class F>
  void runOnEach(F&& fn) {
    if (workers_.empty()) {
      fn(0);
      return;
    }
    runTasks(
        size(), [](void* f, int task) { (*static_cast<F*>(f))(task); }, &fn, true);
  }

 private:
  using Task = void (*)(void* context, int task);
  // One job, on the stack of runTasks for as long as any worker may read it.
  struct Job {
    Task task;
    void* context;
    int tasks;
    unsigned generation;
    bool pinned;  // task t runs on thread t
  };

  void runTasks(int tasks, Task task, void* context, bool pinned);
  void work(int thread);
  bool claimAndRun(const Job& job);
  void finishTask();
  bool awaitJob(unsigned seen);

  std::vector<std::thread> workers_;
  std::mutex mutex_;
  std::condition_variable wake_, done_;
  std::atomic<const Job*> job_{nullptr};       // the job being run, or none
  std::atomic<unsigned> generation_{0};        // the latest job's generation
  std::atomic<unsigned long long> ticket_{0};  // generation << 32 | next task
  std::atomic<int> pending_{0};                // tasks of the current job not yet finished
  std::atomic<int> readers_{0};                // workers that may be reading *job_
  std::atomic<int> sleepers_{0};               // workers asleep on wake_, or about to be
  std::atomic<bool> callerAsleep_{false};      // the caller sleeps on done_, or is about to
  std::atomic<bool> stop_{false};
};

template <class F>
void forRanges(long n, double work, F&& fn) {
  if (n <= 0) return;
  WorkerTeam team(threadsFor(work));
  const int ranges = team.size() == 1 ? 1 : static_cast<int>(std::min<long>(n, 4L * team.size()));
  team.run(ranges, [&](int q) { fn(n * q / ranges, n * (q + 1) / ranges); });
}
