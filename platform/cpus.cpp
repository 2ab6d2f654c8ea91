#include "platform/cpus.h"

#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string_view>
#include <thread>
#include <vector>

namespace platform {
namespace {

// The CPUs of the affinity mask; the mask is grown for machines of more than CPU_SETSIZE CPUs.
unsigned AffinityCpus() {
  for (std::size_t cpus = CPU_SETSIZE; cpus <= (std::size_t{1} << 20); cpus *= 2) {
    cpu_set_t* set = CPU_ALLOC(cpus);
    if (set == nullptr) break;
    const std::size_t size = CPU_ALLOC_SIZE(cpus);
    CPU_ZERO_S(size, set);
    const bool got = sched_getaffinity(0, size, set) == 0;
    const int error = errno;
    const int count = got ? CPU_COUNT_S(size, set) : 0;
    CPU_FREE(set);
    if (got) return static_cast<unsigned>(std::max(count, 1));
    if (error != EINVAL) break;
  }
  return std::max(std::thread::hardware_concurrency(), 1u);
}

std::optional<std::string> ReadLine(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  if (!in || !std::getline(in, line)) return std::nullopt;
  return line;
}

std::vector<std::string> Fields(const std::string& line, char separator) {
  std::vector<std::string> fields;
  std::string field;
  std::istringstream in(line);
  while (std::getline(in, field, separator)) fields.push_back(field);
  return fields;
}

bool HasItem(const std::string& list, std::string_view item) {
  const std::vector<std::string> items = Fields(list, ',');
  return std::find(items.begin(), items.end(), item) != items.end();
}

// A control group hierarchy: where it is mounted, the group of its mount's root, and the
// process's group in it.
struct Hierarchy {
  bool v2 = false;
  std::string mount_point, mount_root, group;
};

// The process's hierarchy that holds the cpu controller: the v1 one, or else the unified v2 one.
std::optional<Hierarchy> CpuHierarchy(const std::string& root) {
  std::optional<std::string> v1_group, v2_group;
  {
    std::ifstream in(root + "/proc/self/cgroup");
    for (std::string line; std::getline(in, line);) {
      // hierarchy-id:controllers:path, where the path may hold ':' itself.
      const std::size_t first = line.find(':'), second = line.find(':', first + 1);
      if (first == std::string::npos || second == std::string::npos) continue;
      const std::string controllers = line.substr(first + 1, second - first - 1);
      const std::string path = line.substr(second + 1);
      if (line.compare(0, first, "0") == 0 && controllers.empty()) v2_group = path;
      if (HasItem(controllers, "cpu")) v1_group = path;
    }
  }
  std::ifstream in(root + "/proc/self/mountinfo");
  std::optional<Hierarchy> v2;
  for (std::string line; std::getline(in, line);) {
    // id parent major:minor root mount-point options [optional fields] - type source options
    const std::vector<std::string> f = Fields(line, ' ');
    const auto dash = std::find(f.begin(), f.end(), "-");
    if (f.size() < 5 || dash == f.end() || f.end() - dash < 4) continue;
    const std::string& type = dash[1];
    const std::string& options = dash[3];
    if (type == "cgroup" && v1_group && HasItem(options, "cpu"))
      return Hierarchy{false, f[4], f[3], *v1_group};
    if (type == "cgroup2" && v2_group) v2 = Hierarchy{true, f[4], f[3], *v2_group};
  }
  return v2;
}

// The CPUs that one group's quota allows, none when it sets none.
std::optional<double> QuotaOf(const std::string& folder, bool v2) {
  double quota = 0, period = 0;
  if (v2) {
    const std::optional<std::string> max = ReadLine(folder + "/cpu.max");  // "max 100000"
    if (!max) return std::nullopt;
    std::istringstream in(*max);
    std::string limit;
    if (!(in >> limit >> period) || limit == "max") return std::nullopt;
    quota = std::strtod(limit.c_str(), nullptr);
  } else {
    const std::optional<std::string> q = ReadLine(folder + "/cpu.cfs_quota_us");  // -1: none
    const std::optional<std::string> p = ReadLine(folder + "/cpu.cfs_period_us");
    if (!q || !p) return std::nullopt;
    quota = std::strtod(q->c_str(), nullptr);
    period = std::strtod(p->c_str(), nullptr);
  }
  if (!(quota > 0) || !(period > 0)) return std::nullopt;
  return quota / period;
}

// The smallest quota of the process's group and the groups above it, in CPUs.
std::optional<double> GroupQuota(const std::string& root) {
  const std::optional<Hierarchy> h = CpuHierarchy(root);
  if (!h) return std::nullopt;
  // The group's path below the mount's root; a group outside it (another namespace's view) is
  // taken as the mount's own.
  std::string below;
  if (h->mount_root == "/")
    below = h->group;
  else if (h->group.compare(0, h->mount_root.size(), h->mount_root) == 0)
    below = h->group.substr(h->mount_root.size());
  while (!below.empty() && below.back() == '/') below.pop_back();
  const std::string mount = root + h->mount_point;
  std::optional<double> smallest;
  for (;;) {
    if (const std::optional<double> q = QuotaOf(mount + below, h->v2))
      smallest = std::min(smallest.value_or(*q), *q);
    if (below.empty()) break;
    const std::size_t slash = below.rfind('/');
    below.erase(slash == std::string::npos ? 0 : slash);
  }
  return smallest;
}

}  // namespace

unsigned UsableCpus(unsigned affinity, const std::string& root) {
  unsigned cpus = std::max(affinity, 1u);
  if (const std::optional<double> quota = GroupQuota(root)) {
    const double whole = std::ceil(*quota);
    if (whole < cpus) cpus = std::max(static_cast<unsigned>(whole), 1u);
  }
  return cpus;
}

unsigned UsableCpus() { return UsableCpus(AffinityCpus(), ""); }

}  // namespace platform
