/*
 * Parses and formats CPU lists and works out how many CPUs the process may use. process_cpus()
 * reads the starting thread's affinity, forced while the library loads. available_parallelism()
 * lowers that count to the smallest CFS quota found in any cgroup v1 or v2 hierarchy of the
 * process. Host trees are read under TAVIK_HOST_ROOT when it is set and not empty.
 */
#include "sys/cpu_list.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <optional>
#include <sstream>

#include "sys/process_wide.hpp"

namespace tavik::sys {

const HostPaths& HostPaths::system() {
    struct System {
        HostPaths paths = [] {
            HostPaths p;
            const char* root = std::getenv("TAVIK_HOST_ROOT");
            if (root != nullptr && *root != '\0') {
                p.proc = std::filesystem::path(root) / "proc";
                p.sys = std::filesystem::path(root) / "sys";
                p.run = std::filesystem::path(root) / "run";
            }
            return p;
        }();
    };
    static constinit ProcessWide<System> made;
    return made.get().paths;
}

std::string_view trim(std::string_view t) {
    auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
    while (!t.empty() && space(t.front())) t.remove_prefix(1);
    while (!t.empty() && space(t.back())) t.remove_suffix(1);
    return t;
}

bool parse_unsigned(std::string_view t, unsigned long long& out) {
    // One leading plus is accepted; "+" alone is then empty and rejected, as is "++1".
    if (!t.empty() && t.front() == '+') t.remove_prefix(1);
    if (t.empty()) return false;
    unsigned long long v = 0;
    for (char c : t) {
        if (c < '0' || c > '9') return false;
        // Each digit multiplies and adds with overflow checks, so "18446744073709551615" parses
        // and "18446744073709551616" fails rather than wrapping.
        if (__builtin_mul_overflow(v, 10ull, &v) || __builtin_add_overflow(v, static_cast<unsigned>(c - '0'), &v))
            return false;
    }
    out = v;
    return true;
}

CpuList parse_cpu_list(std::string_view text) {
    CpuList cpus;
    while (true) {
        size_t comma = text.find(',');
        // Example: " 0-2, 5,x,,7-3" yields 0, 1, 2, 5. "x" fails to parse, the empty item is
        // skipped, and 7-3 adds nothing because the loop starts above its end.
        std::string_view item = trim(text.substr(0, comma));
        if (!item.empty()) {
            unsigned long long a = 0, b = 0;
            size_t dash = item.find('-');
            if (dash != std::string_view::npos) {
                if (parse_unsigned(trim(item.substr(0, dash)), a) && parse_unsigned(trim(item.substr(dash + 1)), b)) {
                    // Clamping bounds the loop; a start above kMaxCpuIndex then lies past the end
                    // and adds nothing.
                    b = std::min<unsigned long long>(b, kMaxCpuIndex);
                    for (unsigned long long c = a; c <= b; ++c) cpus.push_back(static_cast<size_t>(c));
                }
            } else if (parse_unsigned(item, a)) {
                cpus.push_back(static_cast<size_t>(a));
            }
        }
        if (comma == std::string_view::npos) break;
        text.remove_prefix(comma + 1);
    }
    return cpus;
}

std::string format_cpu_list(const CpuList& cpus) { return fmt::format("[{}]", fmt::join(cpus, ", ")); }

namespace {

std::optional<std::string> read_text(const std::filesystem::path& p) {
    std::ifstream in(p);
    if (!in) return std::nullopt;
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

CpuList read_process_cpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    CpuList cpus;
    // pid 0 asks for the calling thread's mask; a failure leaves the list empty for the fallback
    // below.
    if (::sched_getaffinity(0, sizeof set, &set) == 0) {
        for (size_t cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
            if (CPU_ISSET(cpu, &set)) cpus.push_back(cpu);
        }
    }
    if (cpus.empty()) {
        const long n = ::sysconf(_SC_NPROCESSORS_ONLN);
        for (long cpu = 0; cpu < std::max(n, 1L); ++cpu) cpus.push_back(static_cast<size_t>(cpu));
    }
    return cpus;
}

// Read while the library loads, before any thread of the program or of the
// runtime can have been pinned.
[[maybe_unused]] const bool g_process_cpus_read = !process_cpus().empty();

// quota / period in whole CPUs (at least 1), nothing for an unlimited quota.
std::optional<size_t> cpus_of_quota(long long quota, long long period) {
    if (quota <= 0 || period <= 0) return std::nullopt;
    // Example: quota 150000 over period 100000 gives 1 whole CPU; 50000 over 100000 rounds down to
    // 0 and is raised to 1; a quota of -1 yields nothing.
    return std::max<size_t>(1, static_cast<size_t>(quota / period));
}

// cgroup v2: "cpu.max" holds "max <period>" or "<quota> <period>".
std::optional<size_t> quota_v2(const std::filesystem::path& dir) {
    auto text = read_text(dir / "cpu.max");
    if (!text) return std::nullopt;
    std::istringstream in(*text);
    std::string q;
    long long period = 0;
    // The quota is read as a word first so that "max" can be told apart from a number.
    if (!(in >> q >> period) || q == "max") return std::nullopt;
    unsigned long long quota = 0;
    if (!parse_unsigned(q, quota) || quota > static_cast<unsigned long long>(std::numeric_limits<long long>::max()))
        return std::nullopt;
    return cpus_of_quota(static_cast<long long>(quota), period);
}

// cgroup v1: "cpu.cfs_quota_us" (-1 when unlimited) and "cpu.cfs_period_us".
std::optional<size_t> quota_v1(const std::filesystem::path& dir) {
    auto q = read_text(dir / "cpu.cfs_quota_us");
    auto p = read_text(dir / "cpu.cfs_period_us");
    if (!q || !p) return std::nullopt;
    try {
        // stoll skips leading space and stops at the trailing newline; text it cannot parse throws
        // and is taken as no limit.
        return cpus_of_quota(std::stoll(*q), std::stoll(*p));
    } catch (...) {
        return std::nullopt;
    }
}

// The smallest quota on the way from the process's cgroup up to the root.
template <class F>
std::optional<size_t> smallest_quota(const std::filesystem::path& mount, std::string_view cgroup, F quota_of) {
    std::optional<size_t> best;
    // relative_path drops the leading slash, so the cgroup path is appended under mount rather
    // than replacing it.
    std::filesystem::path rel = std::filesystem::path(std::string(cgroup)).relative_path();
    while (true) {
        if (auto q = quota_of(mount / rel)) best = best ? std::min(*best, *q) : *q;
        // The mount itself, reached once rel is empty, is checked last: "/a/b" checks mount/a/b,
        // then mount/a, then mount.
        if (rel.empty()) break;
        rel = rel.parent_path();
    }
    return best;
}

std::optional<size_t> cgroup_quota(const HostPaths& paths) {
    auto text = read_text(paths.proc / "self/cgroup");
    if (!text) return std::nullopt;
    const std::filesystem::path root = paths.sys / "fs/cgroup";
    std::optional<size_t> best;
    auto take = [&](std::optional<size_t> q) {
        if (q) best = best ? std::min(*best, *q) : *q;
    };
    std::istringstream in(*text);
    std::string line;
    while (std::getline(in, line)) {
        // Each line is id:controllers:path; a line with fewer than two colons is skipped.
        size_t c1 = line.find(':');
        size_t c2 = c1 == std::string::npos ? c1 : line.find(':', c1 + 1);
        if (c2 == std::string::npos) continue;
        std::string_view controllers = std::string_view(line).substr(c1 + 1, c2 - c1 - 1);
        std::string_view cgroup = std::string_view(line).substr(c2 + 1);
        // The cgroup v2 line has hierarchy id 0 and an empty controller list, and its limit is in
        // cpu.max.
        if (line.compare(0, c1, "0") == 0 && controllers.empty()) {
            take(smallest_quota(root, cgroup, quota_v2));
            continue;
        }
        bool has_cpu = false;
        // Controllers are matched whole, so "cpu,cpuacct" counts but "cpuacct" alone does not.
        for (std::string_view rest = controllers; !rest.empty();) {
            size_t comma = rest.find(',');
            if (rest.substr(0, comma) == "cpu") has_cpu = true;
            rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
        }
        if (has_cpu) {
            take(smallest_quota(root / std::string(controllers), cgroup, quota_v1));
            // A combined hierarchy such as cpu,cpuacct is also looked up under a plain cpu
            // directory; the smallest quota found wins.
            if (controllers != "cpu") take(smallest_quota(root / "cpu", cgroup, quota_v1));
        }
    }
    return best;
}

}  // namespace

const CpuList& process_cpus() {
    struct Read {
        CpuList cpus = read_process_cpus();
    };
    static constinit ProcessWide<Read> made;
    return made.get().cpus;
}

std::optional<size_t> process_cpu(size_t position) {
    const CpuList& cpus = process_cpus();
    // Positions index the list, not CPU numbers: with CPUs [2, 3], position 0 is CPU 2 and
    // position 2 gives nothing.
    if (position >= cpus.size()) return std::nullopt;
    return cpus[position];
}

size_t available_parallelism(const HostPaths& paths) {
    size_t n = process_cpus().size();
    // Example: 8 CPUs with a quota of 2 gives 2; with no readable quota it stays 8.
    if (auto q = cgroup_quota(paths)) n = std::min(n, *q);
    return std::max<size_t>(n, 1);
}

}  // namespace tavik::sys
