// The memory the process may use: the cgroup limits read from a fake tree of
// /proc and /sys files, and the process's own limit against the machine's.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <system_error>
#include <vector>

#include "foundation/kept_memory.hpp"
#include "foundation/memory_budget.hpp"

namespace quorvane {
namespace {

// The path is absolute, as in the real tree; make_fake_root drops its leading slash and places the
// file below the fake root.
struct LimitFile {
  std::string path;  // below the fake root
  std::string text;
};

// mountinfo and cgroups are given directly as the texts of the process's mountinfo and cgroup
// files; files are the limit files to create, and limit is the expected result.
struct CgroupCase {
  const char* name;
  std::string mountinfo;
  std::string cgroups;
  std::vector<LimitFile> files;
  std::uint64_t limit;
};

// Lets gtest show a failing case by its name instead of dumping its strings and vectors.
void PrintTo(const CgroupCase& c, std::ostream* os) { *os << c.name; }

// Writes the files below a new fake root, in the temporary directory the
// environment names (TMPDIR, else the system's).
void make_fake_root(const std::vector<LimitFile>& files, std::filesystem::path& root) {
  std::error_code error;
  const std::filesystem::path temp = std::filesystem::temp_directory_path(error);
  ASSERT_FALSE(error) << error.message();
  std::string pattern = (temp / "quorvane-cgroup-XXXXXX").string();
  // mkdtemp replaces the XXXXXX in place, which is why pattern is a mutable string whose data() is
  // passed. If it fails, the ASSERT returns from this void helper, and the caller's
  // ASSERT_NO_FATAL_FAILURE then stops the test.
  ASSERT_NE(mkdtemp(pattern.data()), nullptr) << pattern;
  root = std::filesystem::path(pattern);
  for (const LimitFile& f : files) {
    // substr(1) removes the leading slash, since joining an absolute path onto root would replace
    // root instead of going below it.
    const std::filesystem::path p = root / f.path.substr(1);
    // Creates every missing parent level, so the files can be listed in any order.
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p) << f.text;
  }
}

class CgroupLimit : public ::testing::TestWithParam<CgroupCase> {};

// The expected limit is the smallest one among the process's own group and each group above it up
// to the mount's root; a limit of max counts as no limit.
TEST_P(CgroupLimit, IsTheSmallestLimitOfTheGroupAndTheGroupsAboveIt) {
  const CgroupCase& c = GetParam();
  std::filesystem::path root;
  ASSERT_NO_FATAL_FAILURE(make_fake_root(c.files, root));
  EXPECT_EQ(cgroup_memory_limit(c.mountinfo, c.cgroups, root.string()), c.limit);
  // Runs even when the EXPECT_EQ above fails, because EXPECT does not return; the directory is
  // left behind only when making it failed.
  std::filesystem::remove_all(root);
}

constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;
// A cgroup v2 mountinfo line: the mounted hierarchy's root (/) and its mount point, then, after
// the dash, the filesystem type cgroup2.
const std::string kV2Mount = "30 23 0:26 / /sys/fs/cgroup rw,nosuid - cgroup2 cgroup2 rw,nsdelegate\n";
// Two cgroup v1 mounts; only the one whose super options include memory is the memory controller,
// mounted at /sys/fs/cgroup/memory.
const std::string kV1Mount =
    "36 32 0:33 / /sys/fs/cgroup/memory rw,relatime - cgroup cgroup rw,memory\n"
    "37 32 0:34 / /sys/fs/cgroup/cpu rw,relatime - cgroup cgroup rw,cpu\n";

// In the v1 case the path comes from the line naming memory, and the parent's 2 GiB wins over the
// very large values above and below it. When the group's path equals the mount's root, the group's
// own file is the mount point's memory.max (3 GiB), and the file at the full path, holding 1, is
// not counted. The mount point's \040 is read as a blank. With no cgroup mounted at all, the
// result is UINT64_MAX.
INSTANTIATE_TEST_SUITE_P(
    MemoryBudget, CgroupLimit,
    ::testing::Values(
        CgroupCase{"V2ParentLimitsChild",
                   kV2Mount,
                   "0::/user.slice/job\n",
                   {{"/sys/fs/cgroup/user.slice/job/memory.max", "max\n"},
                    {"/sys/fs/cgroup/user.slice/memory.max", "1073741824\n"}},
                   kGiB},
        CgroupCase{"V2ChildBelowParent",
                   kV2Mount,
                   "0::/a/b\n",
                   {{"/sys/fs/cgroup/a/b/memory.max", "536870912\n"}, {"/sys/fs/cgroup/a/memory.max", "1073741824\n"}},
                   kGiB / 2},
        CgroupCase{"V2NoLimitAnywhere",
                   kV2Mount,
                   "0::/a\n",
                   {{"/sys/fs/cgroup/a/memory.max", "max\n"}},
                   UINT64_MAX},
        CgroupCase{"V1MemoryController",
                   kV1Mount,
                   "5:cpu:/x\n4:memory:/x/y\n0::/\n",
                   {{"/sys/fs/cgroup/memory/x/y/memory.limit_in_bytes", "9223372036854771712\n"},
                    {"/sys/fs/cgroup/memory/x/memory.limit_in_bytes", "2147483648\n"},
                    {"/sys/fs/cgroup/memory/memory.limit_in_bytes", "9223372036854771712\n"}},
                   2 * kGiB},
        // A container's view: the mount shows the group's own part of the hierarchy.
        CgroupCase{"V2MountedBelowTheRoot",
                   "40 30 0:26 /docker/c1 /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n",
                   "0::/docker/c1\n",
                   {{"/sys/fs/cgroup/memory.max", "3221225472\n"}, {"/sys/fs/cgroup/docker/c1/memory.max", "1\n"}},
                   3 * kGiB},
        CgroupCase{"MountPointWithABlank",
                   "30 23 0:26 / /mnt/cg\\040two rw - cgroup2 none rw\n",
                   "0::/g\n",
                   {{"/mnt/cg two/g/memory.max", "4096\n"}},
                   4096},
        CgroupCase{"NoCgroupMounted", "22 1 8:1 / / rw - ext4 /dev/sda1 rw\n", "0::/a\n", {}, UINT64_MAX}),
    [](const ::testing::TestParamInfo<CgroupCase>& info) { return std::string(info.param.name); });

// The headroom of the groups: each group's limit less its use (its inactive
// file cache not counted as used), the smallest over the groups with a limit.
struct HeadroomCase {
  const char* name;
  std::string mountinfo;
  std::string cgroups;
  std::vector<LimitFile> files;
  std::uint64_t headroom;
};

void PrintTo(const HeadroomCase& c, std::ostream* os) { *os << c.name; }

class CgroupHeadroom : public ::testing::TestWithParam<HeadroomCase> {};

TEST_P(CgroupHeadroom, IsTheSmallestLimitLessUseOfTheGroupsWithALimit) {
  const HeadroomCase& c = GetParam();
  std::filesystem::path root;
  ASSERT_NO_FATAL_FAILURE(make_fake_root(c.files, root));
  EXPECT_EQ(cgroup_memory_headroom(c.mountinfo, c.cgroups, root.string()), c.headroom);
  std::filesystem::remove_all(root);
}

// Worked values. In the first case the parent's use is 512 MiB less 256 MiB inactive_file, which
// is 256 MiB, so its room is 1024 - 256 = 768 MiB, that is kGiB/2 + kGiB/4. The child has no
// limit, so its use of 100 bytes does not matter. In the second case the child's 4096 - 4000 = 96
// is smaller than the parent's room. In the v1 case, 3 GiB less 1 GiB total_inactive_file equals
// the 2 GiB limit, leaving 0; the cache line is not subtracted.
INSTANTIATE_TEST_SUITE_P(
    MemoryBudget, CgroupHeadroom,
    ::testing::Values(
        // The child has no limit of its own; its parent's limit less the parent's use, less the
        // inactive file cache.
        HeadroomCase{"V2ParentsLimitLessItsUse",
                     kV2Mount,
                     "0::/user.slice/job\n",
                     {{"/sys/fs/cgroup/user.slice/job/memory.max", "max\n"},
                      {"/sys/fs/cgroup/user.slice/job/memory.current", "100\n"},
                      {"/sys/fs/cgroup/user.slice/memory.max", "1073741824\n"},
                      {"/sys/fs/cgroup/user.slice/memory.current", "536870912\n"},
                      {"/sys/fs/cgroup/user.slice/memory.stat", "active_file 5\ninactive_file 268435456\nanon 9\n"}},
                     kGiB / 2 + kGiB / 4},
        // A child nearly full below a roomy parent: the child's room counts.
        HeadroomCase{"V2ChildNearlyFull",
                     kV2Mount,
                     "0::/a/b\n",
                     {{"/sys/fs/cgroup/a/b/memory.max", "4096\n"},
                      {"/sys/fs/cgroup/a/b/memory.current", "4000\n"},
                      {"/sys/fs/cgroup/a/memory.max", "1073741824\n"},
                      {"/sys/fs/cgroup/a/memory.current", "4000\n"}},
                     96},
        HeadroomCase{"V1UseAboveTheLimitLeavesNone",
                     kV1Mount,
                     "4:memory:/x\n",
                     {{"/sys/fs/cgroup/memory/x/memory.limit_in_bytes", "2147483648\n"},
                      {"/sys/fs/cgroup/memory/x/memory.usage_in_bytes", "3221225472\n"},
                      {"/sys/fs/cgroup/memory/x/memory.stat", "cache 1\ntotal_inactive_file 1073741824\n"}},
                     0},
        HeadroomCase{"V2NoLimitAnywhere",
                     kV2Mount,
                     "0::/a\n",
                     {{"/sys/fs/cgroup/a/memory.max", "max\n"}, {"/sys/fs/cgroup/a/memory.current", "5\n"}},
                     UINT64_MAX}),
    [](const ::testing::TestParamInfo<HeadroomCase>& info) { return std::string(info.param.name); });

// The process limit must be positive and must not exceed the machine's physical memory, nor the
// soft RLIMIT_AS and RLIMIT_DATA where these are set; RLIM_INFINITY means unset and is skipped.
// The global kept-memory store's cap is one eighth of that limit, so a 16 GiB limit gives a 2 GiB
// cap.
TEST(MemoryBudget, TheProcessLimitIsWithinTheMachineAndItsResourceLimitsAndSetsTheStoresCap) {
  const std::uint64_t limit = process_memory_limit_bytes();
  EXPECT_GT(limit, 0u);
  EXPECT_LE(limit, physical_memory_bytes());
  for (const int resource : {RLIMIT_AS, RLIMIT_DATA}) {
    rlimit r{};
    ASSERT_EQ(getrlimit(resource, &r), 0);
    if (r.rlim_cur != RLIM_INFINITY) {
      EXPECT_LE(limit, static_cast<std::uint64_t>(r.rlim_cur));
    }
  }
  EXPECT_EQ(kept_memory().cap_bytes(), limit / 8);
}

}  // namespace
}  // namespace quorvane
