/*
 * Checks the number of CPUs that UsableCpus reports, first against made-up systems and then on the
 * machine running the test. For each table row a FakeSystem writes the row's proc and cgroup texts
 * into a temporary tree, and the tree's root and an affinity are passed in, so the result does not
 * depend on the host. The last test passes nothing and can therefore check only bounds.
 */
#include "platform/cpus.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/temp_dir.h"

namespace platform {
namespace {

// A /proc/self and /sys/fs/cgroup of the files given, as paths under the tree and their texts.
class FakeSystem {
 public:
  explicit FakeSystem(const std::vector<std::pair<std::string, std::string>>& files) {
    for (const auto& [path, text] : files) {
      // Joined as strings because the given paths are absolute: the path operator "/" would drop
      // the temporary folder and name the real /proc or /sys.
      const std::filesystem::path file = dir_.path().string() + path;
      std::filesystem::create_directories(file.parent_path());
      // The unnamed stream closes at the end of the statement, so the text is on disk before
      // anything reads it.
      std::ofstream(file) << text;
    }
  }
  std::string root() const { return dir_.path().string(); }

 private:
  testing_support::TempDir dir_;
};

constexpr const char* kV2Mount =
    "30 24 0:26 / /sys/fs/cgroup rw,nosuid shared:4 - cgroup2 cgroup2 rw,nsdelegate\n";
// Only the cpu,cpuacct mount leads to the quota files of the cases; the cpuset line has a name
// that also begins with "cpu".
constexpr const char* kV1Mounts =
    "36 27 0:32 / /sys/fs/cgroup rw,relatime - tmpfs tmpfs rw,mode=755\n"
    "37 36 0:33 / /sys/fs/cgroup/cpu,cpuacct rw,relatime - cgroup cgroup rw,cpu,cpuacct\n"
    "39 36 0:35 / /sys/fs/cgroup/cpuset rw,relatime - cgroup cgroup rw,cpuset\n";

// The expected count is quota over period, rounded up, the least over the group and those above
// it, then capped by the affinity. For user.slice/run/job that is 400000/100000 = 4 against 3 for
// user.slice, with no file for run between them, so 3 of 8. A quota of "max" or -1 sets no limit.
TEST(UsableCpus, TheAffinityOrTheGroupsQuotaWhicheverIsLess) {
  const struct {
    const char* what;
    std::vector<std::pair<std::string, std::string>> files;
    unsigned affinity;
    unsigned expected;
  } cases[] = {
      {"no control groups at all", {}, 6, 6},
      {"v2 without a quota",
       {{"/proc/self/cgroup", "0::/system.slice/docreg.service\n"},
        {"/proc/self/mountinfo", kV2Mount},
        {"/sys/fs/cgroup/system.slice/docreg.service/cpu.max", "max 100000\n"}},
       8,
       8},
      {"v2: one and a half CPUs count as two",
       {{"/proc/self/cgroup", "0::/system.slice/docreg.service\n"},
        {"/proc/self/mountinfo", kV2Mount},
        {"/sys/fs/cgroup/system.slice/docreg.service/cpu.max", "150000 100000\n"}},
       8,
       2},
      {"v2: a group above holds less",
       {{"/proc/self/cgroup", "0::/user.slice/run/job\n"},
        {"/proc/self/mountinfo", kV2Mount},
        {"/sys/fs/cgroup/user.slice/run/job/cpu.max", "400000 100000\n"},
        {"/sys/fs/cgroup/user.slice/cpu.max", "300000 100000\n"}},
       8,
       3},
      {"v2: less than a CPU is one",
       {{"/proc/self/cgroup", "0::/\n"},
        {"/proc/self/mountinfo", kV2Mount},
        {"/sys/fs/cgroup/cpu.max", "20000 100000\n"}},
       8,
       1},
      {"v2: the affinity is less",
       {{"/proc/self/cgroup", "0::/a\n"},
        {"/proc/self/mountinfo", kV2Mount},
        {"/sys/fs/cgroup/a/cpu.max", "800000 100000\n"}},
       2,
       2},
      {"v1 with a quota",
       {{"/proc/self/cgroup", "4:memory:/x\n2:cpu,cpuacct:/docker/abc\n0::/\n"},
        {"/proc/self/mountinfo", kV1Mounts},
        {"/sys/fs/cgroup/cpu,cpuacct/docker/abc/cpu.cfs_quota_us", "200000\n"},
        {"/sys/fs/cgroup/cpu,cpuacct/docker/abc/cpu.cfs_period_us", "100000\n"},
        {"/sys/fs/cgroup/cpu,cpuacct/cpu.cfs_quota_us", "-1\n"},
        {"/sys/fs/cgroup/cpu,cpuacct/cpu.cfs_period_us", "100000\n"}},
       16,
       2},
      {"v1 without a quota",
       {{"/proc/self/cgroup", "2:cpu,cpuacct:/\n"},
        {"/proc/self/mountinfo", kV1Mounts},
        {"/sys/fs/cgroup/cpu,cpuacct/cpu.cfs_quota_us", "-1\n"},
        {"/sys/fs/cgroup/cpu,cpuacct/cpu.cfs_period_us", "100000\n"}},
       16,
       16},
      // A container's view: the mount's root is the container's own group.
      {"v1 mounted at the group itself",
       {{"/proc/self/cgroup", "2:cpu,cpuacct:/docker/abc\n"},
        {"/proc/self/mountinfo",
         "37 36 0:33 /docker/abc /sys/fs/cgroup/cpu rw - cgroup cgroup rw,cpuacct,cpu\n"},
        {"/sys/fs/cgroup/cpu/cpu.cfs_quota_us", "350000\n"},
        {"/sys/fs/cgroup/cpu/cpu.cfs_period_us", "100000\n"}},
       16,
       4},
  };
  for (const auto& c : cases) {
    const FakeSystem system(c.files);
    EXPECT_EQ(UsableCpus(c.affinity, system.root()), c.expected) << c.what;
  }
}

// On this machine: at least one, and no more than its affinity allows.
TEST(UsableCpus, OfThisProcessAtMostItsAffinity) {
  cpu_set_t set;
  // Asserted, since a failed call would leave the set uninitialised for CPU_COUNT below.
  ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
  const unsigned cpus = UsableCpus();
  EXPECT_GE(cpus, 1u);
  // Not an equality: a quota on the group running the tests may lower the count.
  EXPECT_LE(cpus, static_cast<unsigned>(CPU_COUNT(&set)));
}

}  // namespace
}  // namespace platform
