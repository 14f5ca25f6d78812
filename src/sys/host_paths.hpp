// HostPaths: where the OS layer finds the /proc and /sys trees.
//
// The real-time controls read CPU lists, kernel facts and cgroup quotas and
// write governors and interrupt affinities below these roots. Production code
// uses the real ones; tests hand in a temporary tree so that nothing changes
// the host's interrupt affinity or governors.
#pragma once

#include <filesystem>

namespace tavik::sys {

struct HostPaths {
    std::filesystem::path proc = "/proc";
    std::filesystem::path sys = "/sys";

    // The real /proc and /sys.
    static const HostPaths& system();

    // "<sys>/devices/system/cpu".
    std::filesystem::path cpu_dir() const { return sys / "devices/system/cpu"; }
};

}  // namespace tavik::sys
