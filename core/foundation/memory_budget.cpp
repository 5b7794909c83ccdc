#include "foundation/memory_budget.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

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

namespace {

// The whole of a small text file, or nothing when it cannot be read.
std::string read_text(const std::string& path) {
  std::string text;
  std::FILE* f = std::fopen(path.c_str(), "re");
  if (f == nullptr) return text;
  char buf[4096];
  std::size_t got;
  while ((got = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, got);
  std::fclose(f);
  return text;
}

// The fields of a line separated by `sep`.
std::vector<std::string_view> split(std::string_view line, char sep) {
  std::vector<std::string_view> out;
  std::size_t at = 0;
  for (;;) {
    const std::size_t next = line.find(sep, at);
    out.push_back(line.substr(at, next == std::string_view::npos ? std::string_view::npos : next - at));
    if (next == std::string_view::npos) return out;
    at = next + 1;
  }
}

bool has_item(std::string_view list, std::string_view item) {
  for (const std::string_view i : split(list, ',')) {
    if (i == item) return true;
  }
  return false;
}

bool octal(char c) { return c >= '0' && c <= '7'; }

// A mountinfo path with its octal escapes (\040 for a blank) decoded.
std::string unescape(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size() && octal(s[i + 1]) && octal(s[i + 2]) && octal(s[i + 3])) {
      out.push_back(static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0')));
      i += 3;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// A limit file's value: a decimal number, or none ("max", empty, unreadable).
std::uint64_t limit_value(const std::string& text) {
  std::uint64_t v = 0;
  std::size_t digits = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') break;
    if (__builtin_mul_overflow(v, 10, &v) || __builtin_add_overflow(v, static_cast<std::uint64_t>(c - '0'), &v))
      return UINT64_MAX;
    ++digits;
  }
  return digits == 0 ? UINT64_MAX : v;
}

struct Hierarchy {
  std::string mount_root;   // the part of the hierarchy mounted
  std::string mount_point;
  std::string path;         // the process's group in the hierarchy
  const char* file;         // the limit's file name
};

// The smallest limit of the group at `h.path` and the groups above it that
// the mount shows.
std::uint64_t hierarchy_limit(const Hierarchy& h, const std::string& root) {
  std::string rel = h.path;
  if (h.mount_root != "/") {
    if (rel.compare(0, h.mount_root.size(), h.mount_root) == 0 &&
        (rel.size() == h.mount_root.size() || rel[h.mount_root.size()] == '/'))
      rel.erase(0, h.mount_root.size());
    else
      rel.clear();  // the group lies outside the mounted part: read its top
  }
  while (!rel.empty() && rel.back() == '/') rel.pop_back();
  std::uint64_t limit = UINT64_MAX;
  for (;;) {
    limit = std::min(limit, limit_value(read_text(root + h.mount_point + rel + "/" + h.file)));
    if (rel.empty()) return limit;
    rel.erase(rel.rfind('/'));
  }
}

}  // namespace

std::uint64_t cgroup_memory_limit(std::string_view mountinfo, std::string_view cgroups, const std::string& root) {
  std::optional<Hierarchy> v2, v1;
  for (const std::string_view line : split(mountinfo, '\n')) {
    const std::size_t dash = line.find(" - ");
    if (dash == std::string_view::npos) continue;
    const std::vector<std::string_view> head = split(line.substr(0, dash), ' ');
    const std::vector<std::string_view> tail = split(line.substr(dash + 3), ' ');
    if (head.size() < 5 || tail.size() < 3) continue;
    if (tail[0] == "cgroup2" && !v2)
      v2 = Hierarchy{unescape(head[3]), unescape(head[4]), {}, "memory.max"};
    else if (tail[0] == "cgroup" && has_item(tail[2], "memory") && !v1)
      v1 = Hierarchy{unescape(head[3]), unescape(head[4]), {}, "memory.limit_in_bytes"};
  }
  std::uint64_t limit = UINT64_MAX;
  for (const std::string_view line : split(cgroups, '\n')) {
    const std::size_t a = line.find(':');
    const std::size_t b = a == std::string_view::npos ? a : line.find(':', a + 1);
    if (b == std::string_view::npos) continue;
    const std::string_view id = line.substr(0, a), controllers = line.substr(a + 1, b - a - 1);
    const std::string path(line.substr(b + 1));
    Hierarchy* h = nullptr;
    if (id == "0" && controllers.empty() && v2) h = &*v2;
    if (has_item(controllers, "memory") && v1) h = &*v1;
    if (h == nullptr || path.empty() || path[0] != '/') continue;
    h->path = path;
    limit = std::min(limit, hierarchy_limit(*h, root));
  }
  return limit;
}

std::uint64_t process_memory_limit_bytes() noexcept {
  static const std::uint64_t limit = [] {
    std::uint64_t m = physical_memory_bytes();
    try {
      m = std::min(m, cgroup_memory_limit(read_text("/proc/self/mountinfo"), read_text("/proc/self/cgroup"), ""));
    } catch (...) {
      // Without memory to read them, the cgroup limits are left out.
    }
    for (const int resource : {RLIMIT_AS, RLIMIT_DATA}) {
      rlimit r{};
      if (getrlimit(resource, &r) == 0 && r.rlim_cur != RLIM_INFINITY)
        m = std::min<std::uint64_t>(m, static_cast<std::uint64_t>(r.rlim_cur));
    }
    return m;
  }();
  return limit;
}

void require_memory(std::uint64_t bytes) {
  if (bytes > physical_memory_bytes()) throw MemoryRequestRefused(bytes);
}

}  // namespace quorvane
