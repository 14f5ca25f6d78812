// HostPaths: where the OS layer finds the /proc, /sys and /run trees.
//
// The real-time controls read CPU lists, kernel facts and cgroup quotas and
// write governors and interrupt affinities below these roots, and keep the
// host's account of those changes below "run". Production code uses the real
// ones; tests hand in a temporary tree so that nothing changes the host's
// interrupt affinity or governors. A test run that starts whole processes
// points them all at one such tree with `TAVIK_HOST_ROOT` (a directory
// holding "proc", "sys" and "run"), read once by `system()`.
#pragma once

#include <filesystem>

namespace tavik::sys {

struct HostPaths {
    std::filesystem::path proc = "/proc";
    std::filesystem::path sys = "/sys";
    std::filesystem::path run = "/run";

    // The real /proc, /sys and /run, or "proc", "sys" and "run" inside
    // TAVIK_HOST_ROOT when that variable is set and not empty.
    static const HostPaths& system();

    // "<sys>/devices/system/cpu".
    std::filesystem::path cpu_dir() const { return sys / "devices/system/cpu"; }
};

}  // namespace tavik::sys
