// The thread count and the worker team.
//
// A job is handed to the workers under the team's lock; each worker copies it and then claims
// tasks with a ticket that holds the job's generation beside the next task, so that a worker
// that arrives late can never take a task of a later job with an earlier job's function.
// Workers and the caller spin a little before they sleep: the decomposition hands out many
// short jobs in a row.
#include "thread_pool.h"

#include <sched.h>

#include <cstdlib>
#include <system_error>

namespace {

std::atomic<int> requestedThreads{0};
std::atomic<long long> minimumWork{static_cast<long long>(kDefaultMinimumWorkPerThread)};

constexpr int kSpins = 4000;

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

int threadsFor(double work) {
  const double perThread = static_cast<double>(minimumWork.load(std::memory_order_relaxed));
  const double most = work / perThread;
  const int count = threadCount();
  if (most < 2.0) return 1;
  return most < count ? static_cast<int>(most) : count;
}

// A thread the system refuses (a limit on threads, say) leaves the team smaller: the work is
// the same, only slower.
WorkerTeam::WorkerTeam(int threads) {
  for (int t = 1; t < threads; t++) {
    try {
      workers_.emplace_back([this] { work(); });
    } catch (const std::system_error&) {
      break;
    }
  }
}

WorkerTeam::~WorkerTeam() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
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
      if (pending_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        std::lock_guard<std::mutex> lock(mutex_);
        done_.notify_all();
      }
      return true;
    }
  }
}

void WorkerTeam::work() {
  unsigned seen = 0;
  for (;;) {
    for (int spin = 0; spin < kSpins && generation_.load(std::memory_order_acquire) == seen; spin++)
      relax();
    Job job;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      wake_.wait(lock, [&] { return stop_ || job_.generation != seen; });
      if (stop_) return;
      job = job_;
    }
    seen = job.generation;
    while (claimAndRun(job)) {
    }
  }
}

void WorkerTeam::runTasks(int tasks, Task task, void* context) {
  Job job;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    job_.task = task;
    job_.context = context;
    job_.tasks = tasks;
    job_.generation++;
    job = job_;
    pending_.store(tasks, std::memory_order_relaxed);
    ticket_.store(static_cast<unsigned long long>(job.generation) << 32, std::memory_order_release);
    generation_.store(job.generation, std::memory_order_release);
  }
  wake_.notify_all();
  while (claimAndRun(job)) {
  }
  for (int spin = 0; spin < kSpins && pending_.load(std::memory_order_acquire) != 0; spin++)
    relax();
  if (pending_.load(std::memory_order_acquire) != 0) {
    std::unique_lock<std::mutex> lock(mutex_);
    done_.wait(lock, [&] { return pending_.load(std::memory_order_acquire) == 0; });
  }
}
