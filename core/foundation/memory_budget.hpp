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
// and RLIMIT_DATA.  Read once, when first asked.
std::uint64_t process_memory_limit_bytes() noexcept;

// The memory limit of the cgroups of a process whose /proc/self/mountinfo
// reads `mountinfo` and /proc/self/cgroup reads `cgroups`: the smallest of
// memory.max (cgroup v2) and memory.limit_in_bytes (v1, memory controller)
// of its own group and of every group above it within the mounted
// hierarchy, "max" and missing files meaning none; UINT64_MAX when there is
// none.  `root` is put before every path read (empty for the system's own
// files).
std::uint64_t cgroup_memory_limit(std::string_view mountinfo, std::string_view cgroups, const std::string& root);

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
