// A private /proc, /sys and /run tree for the real-time controls, so tests never
// read the host's kernel facts as given nor write its interrupt affinity or
// governors. Removed when the fixture goes away.
#pragma once

#include <stdlib.h>
#include <sys/resource.h>
#include <grp.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "support/test_env.hpp"
#include "sys/host_paths.hpp"

namespace tavik::test {

class FakeHost {
public:
    // The tree lies in the temporary directory, or below `parent` (a tmpfs
    // such as /dev/shm keeps a test that rewrites its files many times off
    // the disk).
    explicit FakeHost(const std::filesystem::path& parent = {}) : dir_("tavikhost", parent) {
        paths_.proc = root_ / "proc";
        paths_.sys = root_ / "sys";
        paths_.run = root_ / "run";
        std::filesystem::create_directories(paths_.proc);
        std::filesystem::create_directories(paths_.cpu_dir());
    }

    const sys::HostPaths& paths() const { return paths_; }

    // Writes `text` to a file below the tree root ("proc/version", ...).
    void write(const std::string& rel, const std::string& text) const {
        auto p = root_ / rel;
        std::filesystem::create_directories(p.parent_path());
        std::ofstream(p) << text;
    }
    std::string read(const std::string& rel) const { return read_file(root_ / rel); }
    void mkdir(const std::string& rel) const { std::filesystem::create_directories(root_ / rel); }

    // Lowers what this process sees to `n` CPUs through a cgroup v2 quota.
    void limit_cpus(unsigned n) const {
        write("proc/self/cgroup", "0::/tavik\n");
        write("sys/fs/cgroup/tavik/cpu.max", std::to_string(n * 100000) + " 100000\n");
    }

private:
    TempDir dir_;
    std::filesystem::path root_ = dir_.path();
    sys::HostPaths paths_;
};

// The address sanitizer replaces mlock and mlockall with calls that do
// nothing and succeed, so memory locking cannot be refused under it.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kMlockIntercepted = true;
#else
inline constexpr bool kMlockIntercepted = false;
#endif

// In a forked child: drop root for "nobody" with no real-time priority and no
// lockable memory allowed. Returns false when that failed.
inline bool drop_privileges() {
    rlimit zero{0, 0};
    if (::setrlimit(RLIMIT_RTPRIO, &zero) != 0) return false;
    if (::setrlimit(RLIMIT_MEMLOCK, &zero) != 0) return false;
    if (::geteuid() == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) return false;
    }
    return ::geteuid() != 0;
}

}  // namespace tavik::test
