// HostPaths: where the OS layer finds the /proc and /sys trees.
//
// The real-time controls read CPU lists, kernel facts and cgroup quotas and
// write governors and interrupt affinities below these roots. Production code
// uses the real ones; tests hand in a temporary tree so that nothing changes
// the host's interrupt affinity or governors. A test run that starts whole
// processes points them all at one such tree with `TAVIK_HOST_ROOT` (a
// directory holding "proc" and "sys"), read once by `system()`.
#pragma once

#include <filesystem>

namespace tavik::sys {

struct HostPaths {
    std::filesystem::path proc = "/proc";
    std::filesystem::path sys = "/sys";

    // The real /proc and /sys, or "<TAVIK_HOST_ROOT>/proc" and
    // "<TAVIK_HOST_ROOT>/sys" when that variable is set and not empty.
    static const HostPaths& system();

    // "<sys>/devices/system/cpu".
    std::filesystem::path cpu_dir() const { return sys / "devices/system/cpu"; }
};

}  // namespace tavik::sys
