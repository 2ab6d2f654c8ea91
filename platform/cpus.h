// How many CPUs the process may use, for sizing its threads: a pool of workers larger than that
// only makes the threads take turns.
#pragma once

#include <string>

namespace platform {

// The CPUs this process may run on at once: those of its affinity mask (taskset, a service's
// CPUAffinity), or fewer when the CPU quota of its control group, or of a group above it, allows
// less time than that (cgroup v2 cpu.max, v1 cpu.cfs_quota_us over cpu.cfs_period_us; a quota of
// 1.5 CPUs counts as 2). At least 1.
unsigned UsableCpus();

// UsableCpus for a process whose affinity mask holds `affinity` CPUs, reading /proc/self/cgroup,
// /proc/self/mountinfo and the control groups' files under `root` (the system's own for ""): for
// tests.
unsigned UsableCpus(unsigned affinity, const std::string& root);

}  // namespace platform
