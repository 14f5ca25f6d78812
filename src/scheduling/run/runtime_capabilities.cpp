/*
 * Probes the host once for real-time support and gathers the results in a RuntimeCapabilities
 * value. detect copies the kernel facts from sys::rt::detect_capabilities and the CPU facts from
 * RtCpuInfo. It then reads the NUMA nodes under the sysfs root of the given HostPaths. When none
 * is found, it falls back to one node holding every available CPU. It ends with the memory-lock
 * limit, the combined FIFO permission and how long the probe took.
 */
#include "scheduling/run/runtime_capabilities.hpp"

#include <sys/resource.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "sys/rt.hpp"

namespace tavik {

namespace {

// Each "node<N>" entry raises numa_nodes to N+1, so node0 and node2 alone still count three nodes.
// A directory that cannot be read ends the loop silently.
void detect_numa(RuntimeCapabilities& c, const sys::HostPaths& paths) {
    std::error_code ec;
    const auto dir = paths.sys / "devices/system/node";
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string entry = it->path().filename().string();
        if (entry.size() <= 4 || entry.compare(0, 4, "node") != 0) continue;
        unsigned long long n = 0;
        // Names such as "node+1" are refused, and so are indices above sys::kMaxCpuIndex, which
        // keeps the cast and the +1 bounded.
        if (!sys::parse_unsigned(std::string_view(entry).substr(4), n) || entry[4] == '+' || n > sys::kMaxCpuIndex)
            continue;
        c.numa_nodes = std::max(c.numa_nodes, static_cast<size_t>(n) + 1);
        std::ifstream f(it->path() / "cpulist");
        std::stringstream text;
        text << f.rdbuf();
        sys::CpuList cpus = sys::parse_cpu_list(text.str());
        if (!cpus.empty()) c.numa_cpus[static_cast<size_t>(n)] = std::move(cpus);
    }
}

}  // namespace

RuntimeCapabilities RuntimeCapabilities::detect(const sys::HostPaths& paths) {
    const auto start = std::chrono::steady_clock::now();
    RuntimeCapabilities c;
    const sys::rt::KernelCapabilities k = sys::rt::detect_capabilities(paths);
    c.kernel_version = k.kernel_version;
    c.preempt_rt = k.preempt_rt;
    c.fifo_priority_min = k.fifo_priority_min;
    c.fifo_priority_max = k.fifo_priority_max;
    c.memlock_ok = k.memlock_ok;
    c.cpus = RtCpuInfo::detect(paths);

    // Starting at 0 lets a 0 after detect_numa mean that sysfs showed no node.
    c.numa_nodes = 0;
    detect_numa(c, paths);
    if (c.numa_nodes == 0) {
        c.numa_nodes = 1;
        c.numa_cpus.clear();
        sys::CpuList all;
        const size_t n = sys::available_parallelism(paths);
        for (size_t i = 0; i < n; ++i) all.push_back(i);
        c.numa_cpus[0] = std::move(all);
    }

    rlimit lim{};
    if (::getrlimit(RLIMIT_MEMLOCK, &lim) == 0) c.memlock_limit_bytes = lim.rlim_cur;
    c.can_set_rt_priority = c.fifo_priority_max >= 1 && k.can_set_rt_priority;
    c.detection_us = static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count());
    c.detected = true;
    return c;
}

}  // namespace tavik
