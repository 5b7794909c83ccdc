#include "foundation/memory_budget.hpp"

#include <unistd.h>

#include <cstdio>
#include <string>

#include "foundation/core_error.hpp"

namespace quorvane {

MemoryRequestRefused::MemoryRequestRefused(std::uint64_t bytes) noexcept : bytes_(bytes) {
  // A saturated size stands for "2^64 or more".  Sizes of more than 17 digits
  // are written in exponent form (format_integer); should even that text find
  // no memory, the plain digits are written.
  const char* lead = bytes == UINT64_MAX ? "cannot allocate more than " : "cannot allocate ";
  try {
    const std::string text = lead + format_integer(bytes) + " bytes: the machine has " +
                             format_integer(physical_memory_bytes()) + " bytes of memory";
    std::snprintf(message_, sizeof message_, "%s", text.c_str());
  } catch (...) {
    std::snprintf(message_, sizeof message_, "%s%llu bytes: the machine has %llu bytes of memory", lead,
                  static_cast<unsigned long long>(bytes), static_cast<unsigned long long>(physical_memory_bytes()));
  }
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
