// The set-up of a real-time chain thread before its first cycle: its stack
// touched, its cyclic wait read from the environment, its real-time class
// (SCHED_DEADLINE when a node asks for it, else SCHED_FIFO) and its CPU, each
// failure reported and the thread carrying on with what it has.
//
// Many chains may share one CPU - every rated node of a program is a chain,
// and a small machine has one real-time CPU - and SCHED_FIFO threads on one
// CPU run one after another, so whatever a thread does once it is there
// delays the start of every chain behind it. The thread therefore does its
// costly work first, on whatever CPU it started on and in parallel with the
// others (touching its stack, reading the environment, formatting its lines),
// then takes its class and its CPU, and writes its set-up lines in one write
// at the end rather than one write a line.
#pragma once

#include <chrono>
#include <cstdint>

#include "scheduling/executors/cyclic_wait.hpp"
#include "scheduling/executors/rt_chain_plan.hpp"
#include "sys/cpu_list.hpp"

namespace tavik {

struct ChainSetup {
    bool granted = false;  // a real-time policy (SCHED_DEADLINE or SCHED_FIFO) was granted
    WaitMode mode = WaitMode::AbsoluteSleep;
    uint64_t period_ns = 1;  // the chain period, at least 1
    uint64_t guard_ns = 0;
};

// Sets the calling thread up for `chain` with its `period`, pinned to `cpus`
// (none: not pinned); prints the set-up lines (the informational ones when
// `verbose`) in one write.
ChainSetup set_up_chain_thread(const RtChain& chain, std::chrono::nanoseconds period, const sys::CpuList& cpus,
                               bool verbose);

}  // namespace tavik
