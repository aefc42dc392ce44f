// The thread count and the worker team.
//
// A job lives on the stack of the call that runs it and is handed out through an atomic pointer
// and a generation count, without a lock: the decomposition hands out a thousand short jobs in
// a row, and a lock and a wake-up per job cost more than many of the jobs. Workers claim tasks
// with a ticket that holds the job's generation beside the next task, so that a worker that
// arrives late can never take a task of a later job with an earlier job's function, and the
// call returns only when no worker can still be reading its job. Workers spin for a while on
// the generation before they sleep, and the caller takes the lock to wake them only when one
// sleeps; the last task to finish wakes the caller only when it sleeps.
//
// Each of those meetings is two threads that each write one variable and then read the other's
// (the job withdrawn and the readers counted; the generation raised and the sleepers counted;
// the caller asleep and the last task finished). Each write is a read-modify-write, never a
// plain store: on x86 the two compile to the same locked instruction, but qemu-user translates
// an aarch64 store-release followed by a load-acquire without a fence between them, so that the
// load could pass the store and a worker run a job whose caller has returned.
#include "thread_pool.h"

#include <sched.h>

#include <chrono>
#include <cstdlib>
#include <system_error>

namespace {

std::atomic<int> requestedThreads{0};
std::atomic<long long> minimumWork{static_cast<long long>(kDefaultMinimumWorkPerThread)};

// How long a worker waits for the next job before it sleeps, and the caller for the last task
// to finish: longer than the serial steps between the decomposition's jobs.
constexpr auto kWorkerSpin = std::chrono::microseconds(400);
constexpr auto kCallerSpin = std::chrono::microseconds(2000);

inline void relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

int coresInAffinityMask() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  const int count = CPU_COUNT(&set);
  return count >= 1 ? count : 1;
}

int threadsFromEnvironment() {
  const char* value = std::getenv("MZ_THREADS");
  if (!value || !*value) return 0;
  char* end = nullptr;
  const long n = std::strtol(value, &end, 10);
  if (*end != '\0' || n < 1) return 0;
  return n > 1024 ? 1024 : static_cast<int>(n);
}

// Spins until done() or until `limit` has passed; returns done().
template <class Done>
bool spinUntil(Done&& done, std::chrono::microseconds limit) {
  if (done()) return true;
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    for (int spin = 0; spin < 64; spin++) {
      relax();
      if (done()) return true;
    }
    if (std::chrono::steady_clock::now() >= end) return done();
  }
}

}  // namespace

int threadCount() {
  const int requested = requestedThreads.load(std::memory_order_relaxed);
  if (requested >= 1) return requested;
  const int fromEnvironment = threadsFromEnvironment();
  if (fromEnvironment >= 1) return fromEnvironment;
  return coresInAffinityMask();
}

void setThreadCount(int threads) {
  requestedThreads.store(threads < 0 ? 0 : (threads > 1024 ? 1024 : threads),
                         std::memory_order_relaxed);
}

void setMinimumWorkPerThread(double work) {
  minimumWork.store(work < 1.0 ? 1 : static_cast<long long>(work), std::memory_order_relaxed);
}

int threadsFor(double work) { return threadsFor(work, threadCount()); }

int threadsFor(double work, int count) {
  count = count < 1 ? 1 : (count > 1024 ? 1024 : count);  // as setThreadCount holds it
  const double perThread = static_cast<double>(minimumWork.load(std::memory_order_relaxed));
  const double most = work / perThread;
  if (most < 2.0) return 1;
  return most < count ? static_cast<int>(most) : count;
}

// A thread the system refuses (a limit on threads, say) leaves the team smaller: the work is
// the same, only slower.
WorkerTeam::WorkerTeam(int threads) {
  for (int t = 1; t < threads; t++) {
    try {
      workers_.emplace_back([this, t] { work(t); });
    } catch (const std::system_error&) {
      break;
    }
  }
}

WorkerTeam::~WorkerTeam() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_.store(true);
  }
  wake_.notify_all();
  for (std::thread& worker : workers_) worker.join();
}

bool WorkerTeam::claimAndRun(const Job& job) {
  const unsigned long long mine = static_cast<unsigned long long>(job.generation) << 32;
  unsigned long long ticket = ticket_.load(std::memory_order_acquire);
  for (;;) {
    if ((ticket & ~0xffffffffULL) != mine) return false;
    const int next = static_cast<int>(ticket & 0xffffffffULL);
    if (next >= job.tasks) return false;
    if (ticket_.compare_exchange_weak(ticket, ticket + 1, std::memory_order_acq_rel)) {
      job.task(job.context, next);
      finishTask();
      return true;
    }
  }
}

void WorkerTeam::finishTask() {
  if (pending_.fetch_sub(1) == 1 && callerAsleep_.load()) {
    std::lock_guard<std::mutex> lock(mutex_);
    done_.notify_all();
  }
}

// Waits until a job later than `seen` has been handed out (true) or the team stops (false).
// The count of sleepers rises before the last look at the generation, and the caller reads it
// after it has raised the generation, so that one of them sees the other.
bool WorkerTeam::awaitJob(unsigned seen) {
  auto ready = [&] { return stop_.load() || generation_.load() != seen; };
  if (!spinUntil(ready, kWorkerSpin)) {
    std::unique_lock<std::mutex> lock(mutex_);
    sleepers_.fetch_add(1);
    wake_.wait(lock, ready);
    sleepers_.fetch_sub(1);
  }
  return !stop_.load();
}

// Worker `thread` (1 and up; the caller is 0) takes tasks of the jobs in turn: any unclaimed
// task of a shared job, its own task of a pinned one. A pinned job cannot finish without every
// worker's task, so no worker misses one.
void WorkerTeam::work(int thread) {
  unsigned seen = 0;
  while (awaitJob(seen)) {
    const unsigned latest = generation_.load();
    // Counted as a reader before the job is looked at: the caller waits for the count to fall
    // to zero after it has withdrawn the job, so the job outlives every look at it.
    readers_.fetch_add(1);
    const Job* job = job_.load();
    if (job) {
      seen = job->generation;
      if (job->pinned) {
        job->task(job->context, thread);
        finishTask();
      } else {
        while (claimAndRun(*job)) {
        }
      }
    } else {
      seen = latest;
    }
    readers_.fetch_sub(1);
  }
}

void WorkerTeam::runTasks(int tasks, Task task, void* context, bool pinned) {
  const unsigned generation = generation_.load(std::memory_order_relaxed) + 1;
  const Job job{task, context, tasks, generation, pinned};
  pending_.store(tasks, std::memory_order_relaxed);
  ticket_.store(static_cast<unsigned long long>(generation) << 32, std::memory_order_relaxed);
  job_.store(&job);
  generation_.exchange(generation);
  if (sleepers_.load() > 0) {
    { std::lock_guard<std::mutex> lock(mutex_); }
    wake_.notify_all();
  }
  if (pinned) {
    task(context, 0);
    finishTask();
  } else {
    while (claimAndRun(job)) {
    }
  }
  auto finished = [&] { return pending_.load() == 0; };
  if (!spinUntil(finished, kCallerSpin)) {
    std::unique_lock<std::mutex> lock(mutex_);
    callerAsleep_.exchange(true);
    done_.wait(lock, finished);
    callerAsleep_.store(false);
  }
  job_.exchange(nullptr);
  while (readers_.load() != 0) relax();
}
