#include "foundation/memory_budget.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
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
  bool v2;
};

// The memory files of one group: its limit, its use and its statistics.
struct GroupFiles {
  std::string limit;
  std::string usage;
  std::string stat;
};

// The files of the group at `h.path` and of the groups above it that the
// mount shows, the group's own first.
void hierarchy_files(const Hierarchy& h, const std::string& root, std::vector<GroupFiles>& out) {
  std::string rel = h.path;
  if (h.mount_root != "/") {
    if (rel.compare(0, h.mount_root.size(), h.mount_root) == 0 &&
        (rel.size() == h.mount_root.size() || rel[h.mount_root.size()] == '/'))
      rel.erase(0, h.mount_root.size());
    else
      rel.clear();  // the group lies outside the mounted part: read its top
  }
  while (!rel.empty() && rel.back() == '/') rel.pop_back();
  for (;;) {
    const std::string dir = root + h.mount_point + rel + "/";
    out.push_back(h.v2 ? GroupFiles{dir + "memory.max", dir + "memory.current", dir + "memory.stat"}
                       : GroupFiles{dir + "memory.limit_in_bytes", dir + "memory.usage_in_bytes", dir + "memory.stat"});
    if (rel.empty()) return;
    rel.erase(rel.rfind('/'));
  }
}

// The memory files of the cgroups of a process whose /proc/self/mountinfo
// reads `mountinfo` and /proc/self/cgroup reads `cgroups` (see
// cgroup_memory_limit).
std::vector<GroupFiles> cgroup_memory_files(std::string_view mountinfo, std::string_view cgroups,
                                            const std::string& root) {
  std::optional<Hierarchy> v2, v1;
  for (const std::string_view line : split(mountinfo, '\n')) {
    const std::size_t dash = line.find(" - ");
    if (dash == std::string_view::npos) continue;
    const std::vector<std::string_view> head = split(line.substr(0, dash), ' ');
    const std::vector<std::string_view> tail = split(line.substr(dash + 3), ' ');
    if (head.size() < 5 || tail.size() < 3) continue;
    if (tail[0] == "cgroup2" && !v2)
      v2 = Hierarchy{unescape(head[3]), unescape(head[4]), {}, true};
    else if (tail[0] == "cgroup" && has_item(tail[2], "memory") && !v1)
      v1 = Hierarchy{unescape(head[3]), unescape(head[4]), {}, false};
  }
  std::vector<GroupFiles> files;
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
    hierarchy_files(*h, root, files);
  }
  return files;
}

// The value of the line "`name` N" of a statistics file (none: 0).
std::uint64_t stat_value(std::string_view text, std::string_view name) {
  for (const std::string_view line : split(text, '\n')) {
    if (line.size() > name.size() && line.compare(0, name.size(), name) == 0 && line[name.size()] == ' ')
      return limit_value(std::string(line.substr(name.size() + 1)));
  }
  return 0;
}

// The smallest headroom of the groups whose files are `files` (see
// cgroup_memory_headroom).
std::uint64_t headroom_of(const std::vector<GroupFiles>& files) {
  std::uint64_t room = UINT64_MAX;
  for (const GroupFiles& g : files) {
    const std::uint64_t limit = limit_value(read_text(g.limit));
    if (limit == UINT64_MAX) continue;
    std::uint64_t used = limit_value(read_text(g.usage));
    if (used == UINT64_MAX) continue;
    // The inactive file cache counts as used but is given back first under
    // the limit's pressure (the figure a container reports as its use).
    const std::string stat = read_text(g.stat);
    const std::uint64_t inactive = std::max(stat_value(stat, "inactive_file"), stat_value(stat, "total_inactive_file"));
    used -= std::min(used, inactive);
    room = std::min(room, limit > used ? limit - used : 0);
  }
  return room;
}

// MemAvailable of /proc/meminfo's text, in bytes (none: UINT64_MAX).
std::uint64_t meminfo_available(std::string_view text) {
  for (const std::string_view line : split(text, '\n')) {
    constexpr std::string_view kName = "MemAvailable:";
    if (line.compare(0, kName.size(), kName) != 0) continue;
    std::string_view rest = line.substr(kName.size());
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    const std::uint64_t kib = limit_value(std::string(rest));
    return kib == UINT64_MAX ? UINT64_MAX : bytes_of(kib, 1024);
  }
  return UINT64_MAX;
}

// The figure set by set_available_memory_override (UINT64_MAX: none).
std::atomic<std::uint64_t> g_available_override{UINT64_MAX};

}  // namespace

std::uint64_t cgroup_memory_limit(std::string_view mountinfo, std::string_view cgroups, const std::string& root) {
  std::uint64_t limit = UINT64_MAX;
  for (const GroupFiles& g : cgroup_memory_files(mountinfo, cgroups, root))
    limit = std::min(limit, limit_value(read_text(g.limit)));
  return limit;
}

std::uint64_t cgroup_memory_headroom(std::string_view mountinfo, std::string_view cgroups, const std::string& root) {
  return headroom_of(cgroup_memory_files(mountinfo, cgroups, root));
}

namespace {

// The figures of machine_memory_bytes and process_memory_limit_bytes, read
// together once: the process's store of kept memory reads them when it is
// made, so a later call of either finds them ready.
struct MemoryFigures {
  std::uint64_t machine;
  std::uint64_t process;
};

const MemoryFigures& memory_figures() noexcept {
  static const MemoryFigures figures = [] {
    std::uint64_t m = physical_memory_bytes();
    try {
      m = std::min(m, cgroup_memory_limit(read_text("/proc/self/mountinfo"), read_text("/proc/self/cgroup"), ""));
    } catch (...) {
      // Without memory to read them, the cgroup limits are left out.
    }
    MemoryFigures f{m, m};
    for (const int resource : {RLIMIT_AS, RLIMIT_DATA}) {
      rlimit r{};
      if (getrlimit(resource, &r) == 0 && r.rlim_cur != RLIM_INFINITY)
        f.process = std::min<std::uint64_t>(f.process, static_cast<std::uint64_t>(r.rlim_cur));
    }
    return f;
  }();
  return figures;
}

}  // namespace

std::uint64_t process_memory_limit_bytes() noexcept { return memory_figures().process; }

std::uint64_t machine_memory_bytes() noexcept { return memory_figures().machine; }

std::uint64_t available_memory_bytes() noexcept {
  const std::uint64_t faked = g_available_override.load(std::memory_order_relaxed);
  if (faked != UINT64_MAX) return faked;
  try {
    // The groups' files are found at every call, not kept in a static: a
    // fork while another thread filled a function-local static would leave
    // the child waiting on its guard.  A call precedes a table of 1 MiB or
    // more, so reading three small files costs little beside it.
    return std::min(meminfo_available(read_text("/proc/meminfo")),
                    cgroup_memory_headroom(read_text("/proc/self/mountinfo"), read_text("/proc/self/cgroup"), ""));
  } catch (...) {
    // Without memory to read the figures, none is available.
    return 0;
  }
}

void set_available_memory_override(std::optional<std::uint64_t> bytes) noexcept {
  g_available_override.store(bytes ? std::min(*bytes, UINT64_MAX - 1) : UINT64_MAX, std::memory_order_relaxed);
}

bool available_memory_leaves_room(std::uint64_t bytes) noexcept {
  if (bytes < kAvailableCheckedBytes) return true;
  return leaves_kept_margin(bytes, available_memory_bytes(), machine_memory_bytes());
}

void require_memory(std::uint64_t bytes) {
  if (bytes > physical_memory_bytes()) throw MemoryRequestRefused(bytes);
}

}  // namespace quorvane
