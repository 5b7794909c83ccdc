#include "foundation/memory_budget.hpp"

#include <unistd.h>

#include <cstdio>

namespace quorvane {

MemoryRequestRefused::MemoryRequestRefused(std::uint64_t bytes) noexcept : bytes_(bytes) {
  // A saturated size stands for "2^64 or more".
  const char* form = bytes == UINT64_MAX ? "cannot allocate more than %llu bytes: the machine has %llu bytes of memory"
                                         : "cannot allocate %llu bytes: the machine has %llu bytes of memory";
  std::snprintf(message_, sizeof message_, form, static_cast<unsigned long long>(bytes),
                static_cast<unsigned long long>(physical_memory_bytes()));
}

std::uint64_t physical_memory_bytes() noexcept {
  static const std::uint64_t total = [] {
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long page = sysconf(_SC_PAGE_SIZE);
    if (pages <= 0 || page <= 0) return UINT64_MAX;
    return bytes_of(static_cast<std::uint64_t>(pages), static_cast<std::uint64_t>(page));
  }();
  return total;
}

void require_memory(std::uint64_t bytes) {
  if (bytes > physical_memory_bytes()) throw MemoryRequestRefused(bytes);
}

}  // namespace quorvane
