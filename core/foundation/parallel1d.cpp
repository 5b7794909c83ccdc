#include "foundation/parallel1d.hpp"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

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

TicketPlan plan_tickets(std::size_t n, std::size_t workers, std::size_t max_size) {
  TicketPlan t;
  if (n == 0) return t;
  const std::size_t w = std::max<std::size_t>(workers, 1);
  const std::size_t wanted = w > n / kTicketsPerWorker ? n : w * kTicketsPerWorker;
  t.size = std::min(n / wanted + (n % wanted != 0 ? 1 : 0), std::max<std::size_t>(max_size, 1));
  t.count = n / t.size + (n % t.size != 0 ? 1 : 0);
  return t;
}

}  // namespace quorvane
