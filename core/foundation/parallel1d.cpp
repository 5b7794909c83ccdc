#include "foundation/parallel1d.hpp"

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "foundation/interrupt.hpp"

namespace quorvane {

// ---- threshold -----------------------------------------------------------------

std::uint64_t parse_parallel_threshold(const char* value) {
  if (value == nullptr) return kDefaultParallelThreshold;
  const char* p = value;
  if (*p == '+') ++p;
  if (*p == '\0') return kDefaultParallelThreshold;  // empty, or a sign alone
  std::uint64_t v = 0;
  for (; *p != '\0'; ++p) {
    // Any byte outside '0'..'9' (blanks, '-', '_', 'x', 'e', non-ASCII bytes of
    // a UTF-8 or invalid sequence) makes the whole value invalid.
    if (*p < '0' || *p > '9') return kDefaultParallelThreshold;
    if (__builtin_mul_overflow(v, std::uint64_t{10}, &v) ||
        __builtin_add_overflow(v, static_cast<std::uint64_t>(*p - '0'), &v))
      return kDefaultParallelThreshold;
  }
  return std::clamp<std::uint64_t>(v, 64, 1000000);
}

namespace {
constexpr std::uint64_t kThresholdUnread = ~std::uint64_t{0};
std::atomic<std::uint64_t> g_threshold{kThresholdUnread};
std::atomic<std::size_t> g_threads{0};
}  // namespace

std::uint64_t parallel_threshold() {
  std::uint64_t v = g_threshold.load(std::memory_order_relaxed);
  if (v == kThresholdUnread) {
    // Concurrent first uses may each parse; they store the same value.
    v = parse_parallel_threshold(std::getenv("KESTRIN_PARALLEL_THRESHOLD"));
    g_threshold.store(v, std::memory_order_relaxed);
  }
  return v;
}

// ---- processor count ---------------------------------------------------------------

std::optional<std::size_t> cpus_from_quota(long long quota_us, long long period_us) {
  if (quota_us <= 0 || period_us <= 0) return std::nullopt;
  const long long cpus = quota_us / period_us + (quota_us % period_us != 0 ? 1 : 0);
  return static_cast<std::size_t>(std::max(1LL, cpus));
}

std::optional<std::size_t> cpus_from_cpu_max(const char* text) {
  std::istringstream in(text);
  std::string quota;
  long long period = 0;
  if (!(in >> quota >> period) || quota == "max") return std::nullopt;
  char* end = nullptr;
  const long long q = std::strtoll(quota.c_str(), &end, 10);
  if (end == quota.c_str() || *end != '\0') return std::nullopt;
  return cpus_from_quota(q, period);
}

namespace {

std::optional<std::string> read_file(const std::string& path) {
  std::ifstream f(path);
  if (!f) return std::nullopt;
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

std::optional<long long> read_number(const std::string& path) {
  auto s = read_file(path);
  if (!s) return std::nullopt;
  char* end = nullptr;
  const long long v = std::strtoll(s->c_str(), &end, 10);
  if (end == s->c_str()) return std::nullopt;
  return v;
}

// The CPU quota of this process's cgroup, v2 first, then v1.  The cgroup path
// of /proc/self/cgroup is tried below the mount point, then the mount root
// (inside a container the path often names the host's hierarchy).
std::optional<std::size_t> cgroup_cpu_limit() {
  const auto table = read_file("/proc/self/cgroup");
  if (!table) return std::nullopt;
  std::istringstream lines(*table);
  std::string line;
  while (std::getline(lines, line)) {
    const auto c1 = line.find(':');
    const auto c2 = c1 == std::string::npos ? std::string::npos : line.find(':', c1 + 1);
    if (c2 == std::string::npos) continue;
    const std::string controllers = line.substr(c1 + 1, c2 - c1 - 1);
    std::string path = line.substr(c2 + 1);
    if (path == "/") path.clear();
    if (controllers.empty()) {  // v2 unified hierarchy
      for (const std::string& dir : {"/sys/fs/cgroup" + path, std::string("/sys/fs/cgroup")}) {
        if (auto text = read_file(dir + "/cpu.max")) return cpus_from_cpu_max(text->c_str());
      }
      continue;
    }
    bool has_cpu = false;
    std::istringstream names(controllers);
    std::string name;
    while (std::getline(names, name, ',')) has_cpu |= name == "cpu";
    if (!has_cpu) continue;
    for (const std::string& mount : {std::string("/sys/fs/cgroup/cpu,cpuacct"), std::string("/sys/fs/cgroup/cpu")}) {
      for (const std::string& dir : {mount + path, mount}) {
        const auto quota = read_number(dir + "/cpu.cfs_quota_us");
        const auto period = read_number(dir + "/cpu.cfs_period_us");
        if (quota && period) return cpus_from_quota(*quota, *period);
      }
    }
  }
  return std::nullopt;
}

std::size_t affinity_count() {
  for (int ncpu = 1024; ncpu <= (1 << 16); ncpu *= 2) {
    cpu_set_t* set = CPU_ALLOC(ncpu);
    if (set == nullptr) break;
    const std::size_t size = CPU_ALLOC_SIZE(ncpu);
    CPU_ZERO_S(size, set);
    if (sched_getaffinity(0, size, set) == 0) {
      const int count = CPU_COUNT_S(size, set);
      CPU_FREE(set);
      return count > 0 ? static_cast<std::size_t>(count) : 1;
    }
    const int err = errno;
    CPU_FREE(set);
    if (err != EINVAL) break;  // EINVAL: the mask is too small for this kernel
  }
  const long online = sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? static_cast<std::size_t>(online) : 1;
}

}  // namespace

std::size_t query_available_threads() {
  std::size_t count = affinity_count();
  if (auto limit = cgroup_cpu_limit()) count = std::min(count, *limit);
  return std::max<std::size_t>(count, 1);
}

std::size_t available_threads() {
  std::size_t v = g_threads.load(std::memory_order_relaxed);
  if (v == 0) {
    v = query_available_threads();
    g_threads.store(v, std::memory_order_relaxed);
  }
  return v;
}

std::size_t thread_budget() {
  if (parallel1d_thread_override) return *parallel1d_thread_override;
  return available_threads();
}

ChunkPlan plan_chunks(std::size_t n, std::size_t budget, std::uint64_t threshold) {
  const std::uint64_t per = threshold == 0 ? 1 : threshold;
  const std::size_t by_size = static_cast<std::size_t>(n / per);
  ChunkPlan plan;
  plan.workers = std::min(budget, by_size);
  if (plan.workers <= 1) {
    plan.chunk = n;
    plan.chunks = 1;
    return plan;
  }
  plan.chunk = n / plan.workers + (n % plan.workers != 0 ? 1 : 0);
  plan.chunks = n / plan.chunk + (n % plan.chunk != 0 ? 1 : 0);
  return plan;
}

// ---- worker pool -----------------------------------------------------------------
//
// Starting threads costs hundreds of microseconds per step here, so the chunks
// of every fan-out run on one process-wide pool of detached threads that wait
// on a condition variable between calls.  A fan-out is a Batch in the caller's
// frame: threads claim its chunks in order under the pool mutex, and the caller
// claims chunks too, so a batch always completes even when every pool thread is
// busy elsewhere.  The caller returns only after every claimed chunk has
// finished (done == count, counted under the mutex), so no pool thread touches
// a batch after its call has returned.

namespace detail {
namespace {

thread_local bool t_on_pool = false;

struct Batch {
  ChunkFn fn;
  void* ctx;
  std::size_t count;
  std::size_t next = 0;  // next chunk to claim
  std::size_t done = 0;  // chunks finished
  bool panicked = false;
  // The calling thread's interrupt hook (null: none); its stop is forwarded to
  // the pool threads through `stop`.
  ScopedInterruptHook* caller_hook = nullptr;
  std::atomic<bool> stop{false};
};

// How often a calling thread with an interrupt hook wakes while it waits for
// the pool threads, to poll its hook.
constexpr std::chrono::milliseconds kWaitPoll{2};

// Runs chunk k; true when it threw.  A pool thread follows the caller's stop.
bool run_one(Batch& b, std::size_t k, bool on_pool) noexcept {
  std::optional<ScopedStopFollower> follow;
  if (on_pool && b.caller_hook != nullptr) follow.emplace(&b.stop);
  try {
    b.fn(b.ctx, k);
    return false;
  } catch (...) {
    return true;
  }
}

// After the calling thread ran a chunk or polled: forward its stop.
void forward_caller_stop(Batch& b) {
  if (b.caller_hook != nullptr && b.caller_hook->stopped()) b.stop.store(true, std::memory_order_relaxed);
}

class Pool {
 public:
  // Runs the batch to completion on up to `helpers` pool threads and the caller.
  // With caller_first the caller runs chunk 0 itself and the pool starts
  // from chunk 1.
  void run(Batch& b, std::size_t helpers, bool caller_first) {
    std::unique_lock<std::mutex> lk(m_);
    grow(helpers);
    if (caller_first) b.next = 1;
    if (b.next < b.count) queue_.push_back(&b);
    const std::size_t wake = std::min(helpers, threads_);
    lk.unlock();
    for (std::size_t k = 0; k < wake; ++k) work_cv_.notify_one();
    if (caller_first) {
      const bool threw = run_one(b, 0, false);
      forward_caller_stop(b);
      lk.lock();
      finish(b, threw);
    } else {
      lk.lock();
    }
    while (b.next < b.count) {
      const std::size_t k = claim(b);
      lk.unlock();
      const bool threw = run_one(b, k, false);
      forward_caller_stop(b);
      lk.lock();
      finish(b, threw);
    }
    const auto all_done = [&] { return b.done == b.count; };
    if (b.caller_hook == nullptr) {
      done_cv_.wait(lk, all_done);
      return;
    }
    // The caller keeps polling its hook while the pool threads finish, so a
    // stop requested now still ends their multi-step chunks at their next poll.
    while (!done_cv_.wait_for(lk, kWaitPoll, all_done)) {
      lk.unlock();
      (void)poll_interrupt_while_waiting();
      forward_caller_stop(b);
      lk.lock();
    }
  }

 private:
  void grow(std::size_t want) {
    while (threads_ < want) {
      try {
        std::thread([this] { worker(); }).detach();
      } catch (...) {
        panic("failed to spawn thread");
      }
      ++threads_;
    }
  }

  // Under the mutex: take the next chunk, unlisting the batch once all are taken.
  std::size_t claim(Batch& b) {
    const std::size_t k = b.next++;
    if (b.next == b.count) queue_.erase(std::find(queue_.begin(), queue_.end(), &b));
    return k;
  }

  // Under the mutex.
  void finish(Batch& b, bool threw) {
    b.panicked |= threw;
    if (++b.done == b.count) done_cv_.notify_all();
  }

  void worker() {
    t_on_pool = true;
    std::unique_lock<std::mutex> lk(m_);
    for (;;) {
      work_cv_.wait(lk, [&] { return !queue_.empty(); });
      Batch& b = *queue_.front();
      const std::size_t k = claim(b);
      lk.unlock();
      const bool threw = run_one(b, k, true);
      lk.lock();
      finish(b, threw);
    }
  }

  std::mutex m_;
  std::condition_variable work_cv_;
  std::condition_variable done_cv_;
  std::deque<Batch*> queue_;
  std::size_t threads_ = 0;
};

// The pool is never destroyed: its threads are detached and may still be
// waiting when the process exits.  A forked child starts from a fresh pool (the
// parent's threads do not exist there and its mutex may be held).
std::atomic<Pool*> g_pool{nullptr};

void reset_pool_in_child() { g_pool.store(nullptr, std::memory_order_relaxed); }

Pool& pool() {
  Pool* p = g_pool.load(std::memory_order_acquire);
  if (p != nullptr) return *p;
  static std::once_flag fork_hook;
  std::call_once(fork_hook, [] { pthread_atfork(nullptr, nullptr, &reset_pool_in_child); });
  Pool* fresh = new Pool();
  if (g_pool.compare_exchange_strong(p, fresh, std::memory_order_acq_rel)) return *fresh;
  delete fresh;
  return *p;
}

}  // namespace

bool on_pool_thread() noexcept { return t_on_pool; }

void run_chunks(std::size_t chunks, std::size_t max_threads, ChunkFn fn, void* ctx, bool caller_first) {
  Batch b{fn, ctx, chunks};
  if (chunks == 0) return;
  if (t_on_pool || chunks == 1 || max_threads <= 1) {
    // Nested use from a pool thread (or nothing to share): in order, here.
    for (std::size_t k = 0; k < chunks; ++k) b.panicked |= run_one(b, k, false);
  } else {
    b.caller_hook = t_interrupt_hook;
    // The caller works too, so at most max_threads - 1 pool threads help; the
    // pool never grows beyond the processors this process may use.
    const std::size_t cap = std::max<std::size_t>(available_threads(), 2) - 1;
    const std::size_t helpers = std::min({chunks - 1, max_threads - 1, cap});
    pool().run(b, helpers, caller_first);
  }
  if (b.panicked) panic("a scoped thread panicked");
}

}  // namespace detail
}  // namespace quorvane
