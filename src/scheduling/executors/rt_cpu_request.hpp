// RtCpuRequest: the CPUs a run offers its real-time chains. Every entry is a
// position in the CPUs the process had when it started (sys::process_cpus()),
// which is CPU n where the process could run on every CPU; under
// `taskset -c 4-7`, position 0 is CPU 4.
//
// A list the program named (Scheduler(cores=...), SchedulerConfig.cpu_cores,
// TAVIK_RT_CORES) is the chains' CPU list as it stands: the pool's chains go
// to its CPUs in rotation. Otherwise the list holds the CPUs the run may
// choose from, best first, and the pool takes those that the chains of no
// other live run on the host hold, at most `most` of them; when every one is
// held, it takes the one the fewest other runs hold (rt_chain_plan.hpp).
#pragma once

#include <cstddef>
#include <string>

#include "sys/cpu_list.hpp"

namespace tavik {

struct RtCpuRequest {
    sys::CpuList cpus;
    bool named = false;     // the program's own list
    size_t most = 0;        // of a list to choose from: how many CPUs the pool takes at most
    std::string scheduler;  // the run's scheduler name, which the host's account lists
};

}  // namespace tavik
