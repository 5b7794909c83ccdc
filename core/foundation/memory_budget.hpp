// Working sets refused before they are allocated.
//
// A size argument (a node count, a grid size, a number of stored steps) can
// ask for more memory than the machine has; allocating it anyway would fill
// the memory page by page before failing, or bring in the out-of-memory
// killer.  Builders whose memory is not bounded by data the caller already
// holds compute their working set first and call require_memory, which throws
// MemoryRequestRefused, a std::bad_alloc that names the bytes asked, when the
// request exceeds the machine's physical memory.  The binding reports it as a
// MemoryError with that text; nothing has been allocated by then.
#pragma once

#include <cstdint>
#include <new>
#include <optional>
#include <string>
#include <string_view>

namespace quorvane {

class MemoryRequestRefused : public std::bad_alloc {
 public:
  // "cannot allocate B bytes: the machine has P bytes of memory" ("more than
  // B bytes" when B is the saturated UINT64_MAX of bytes_of and bytes_sum).
  explicit MemoryRequestRefused(std::uint64_t bytes) noexcept;
  const char* what() const noexcept override { return message_; }
  std::uint64_t bytes() const noexcept { return bytes_; }

 private:
  std::uint64_t bytes_;
  char message_[112];
};

// The machine's physical memory in bytes (read once; the largest value when
// the system does not report it).
std::uint64_t physical_memory_bytes() noexcept;

// The memory the process may use: the physical memory, lowered by the memory
// limit of its cgroup (cgroup_memory_limit) and by the soft limits RLIMIT_AS
// and RLIMIT_DATA.  Read once, when first asked, with machine_memory_bytes.
std::uint64_t process_memory_limit_bytes() noexcept;

// The memory of the machine the process runs on as its cgroups bound it: the
// physical memory, or the memory limit of its cgroups (cgroup_memory_limit)
// where one is set and smaller.  Read once, with process_memory_limit_bytes.
std::uint64_t machine_memory_bytes() noexcept;

// The memory limit of the cgroups of a process whose /proc/self/mountinfo
// reads `mountinfo` and /proc/self/cgroup reads `cgroups`: the smallest of
// memory.max (cgroup v2) and memory.limit_in_bytes (v1, memory controller)
// of its own group and of every group above it within the mounted
// hierarchy, "max" and missing files meaning none; UINT64_MAX when there is
// none.  `root` is put before every path read (empty for the system's own
// files).
std::uint64_t cgroup_memory_limit(std::string_view mountinfo, std::string_view cgroups, const std::string& root);

// The headroom of the cgroups of such a process: the smallest of each group's
// limit less its use (memory.max − memory.current under v2,
// memory.limit_in_bytes − memory.usage_in_bytes under v1; the group's
// inactive file cache, which the limit's pressure reclaims first, not
// counted as used), over the groups that cgroup_memory_limit reads that have
// a limit; UINT64_MAX when none has.
std::uint64_t cgroup_memory_headroom(std::string_view mountinfo, std::string_view cgroups, const std::string& root);

// The memory the machine has available now: MemAvailable of /proc/meminfo,
// lowered by the headroom of the process's cgroups (cgroup_memory_headroom);
// UINT64_MAX when neither is reported, 0 when the figures cannot be read.
// Reads a few small files at every call (tens of microseconds): asked before
// an allocation that large, never per step.
std::uint64_t available_memory_bytes() noexcept;

// Makes available_memory_bytes() return `bytes` in every thread until
// cleared (nullopt): for tests, to show what a call does where the machine
// has little memory available.
void set_available_memory_override(std::optional<std::uint64_t> bytes) noexcept;

// The one rule for memory kept for later calls (a table built for a step
// size, a drift's analysis at the nodes, a plan): a block of `bytes` is
// allocated only where the machine keeps a margin after it of at least an
// eighth of its memory (of the cgroup's memory limit, where one is set),
// available − bytes >= total / kKeptMarginDivisor.  So several processes
// building tables at once stop while the machine still has that margin,
// instead of taking it to one table from empty.
inline constexpr std::uint64_t kKeptMarginDivisor = 8;
constexpr bool leaves_kept_margin(std::uint64_t bytes, std::uint64_t available, std::uint64_t total) noexcept {
  return available >= bytes && available - bytes >= total / kKeptMarginDivisor;
}
// The rule with the figures of now: leaves_kept_margin(bytes,
// available_memory_bytes(), machine_memory_bytes()).  Blocks below
// kAvailableCheckedBytes pass without reading the figures (a machine short
// of a few MiB is past what a kept block changes).
inline constexpr std::uint64_t kAvailableCheckedBytes = std::uint64_t{1} << 20;
bool available_memory_leaves_room(std::uint64_t bytes) noexcept;

// Throws MemoryRequestRefused when `bytes` exceeds physical_memory_bytes().
void require_memory(std::uint64_t bytes);

// count * size and a + b, saturating at the largest value (a size too large to
// represent is refused by require_memory like any other).
constexpr std::uint64_t bytes_of(std::uint64_t count, std::uint64_t size) noexcept {
  std::uint64_t r = 0;
  return __builtin_mul_overflow(count, size, &r) ? UINT64_MAX : r;
}
constexpr std::uint64_t bytes_sum(std::uint64_t a, std::uint64_t b) noexcept {
  std::uint64_t r = 0;
  return __builtin_add_overflow(a, b, &r) ? UINT64_MAX : r;
}

}  // namespace quorvane
