// RuntimeCapabilities: what the platform offers for real-time work, detected
// once when a scheduler is created: kernel, SCHED_FIFO range and permission,
// memory-lock limit, CPUs (isolated, tickless, ranked) and NUMA topology.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "core/rt_config.hpp"
#include "sys/cpu_list.hpp"
#include "sys/host_paths.hpp"

namespace tavik {

struct RuntimeCapabilities {
    std::string kernel_version;
    bool preempt_rt = false;
    int32_t fifo_priority_min = 1;
    int32_t fifo_priority_max = 1;
    bool can_set_rt_priority = false;
    bool memlock_ok = false;  // memory-lock limit above 1 GiB
    RtCpuInfo cpus;
    uint64_t memlock_limit_bytes = 0;
    size_t numa_nodes = 1;
    std::map<size_t, sys::CpuList> numa_cpus;
    uint64_t detection_us = 0;
    bool detected = false;

    static RuntimeCapabilities detect(const sys::HostPaths& paths = sys::HostPaths::system());
};

}  // namespace tavik
