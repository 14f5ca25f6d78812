// The interpreter's switch interval while runs with Python real-time nodes
// are in progress.
//
// A Python real-time node takes the interpreter lock for every callback. A
// pure-Python thread beside it keeps the lock until the interpreter's switch
// interval (5 ms by default) has passed since the node asked for it, so a
// 500 Hz node would wait longer than its whole period on every tick. While
// such a run lasts the interval is lowered to a quarter of the shortest
// real-time period of the run, so another Python thread delays a tick by a
// fraction of its period; when the last such run ends the interval it had
// before comes back (unless the program changed it meanwhile, which is then
// kept). Code that holds the lock without running Python (a C extension) is
// not bound by the interval and can still delay a tick.
//
// Both calls are made with the interpreter lock held, which also guards the
// process-wide bookkeeping.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "scheduling/run/scheduler.hpp"

namespace tavik::py {

// The shortest period of the scheduler's real-time nodes (a node's rate, else
// the scheduler's tick period); nothing without real-time nodes.
std::optional<std::chrono::nanoseconds> shortest_rt_period(const Scheduler& core);

// Lowers the interval for a run whose shortest real-time period is `period`;
// returns the token that ends it (0: nothing was requested).
std::uint64_t begin_rt_switch_interval(std::optional<std::chrono::nanoseconds> period);
void end_rt_switch_interval(std::uint64_t token);

}  // namespace tavik::py
