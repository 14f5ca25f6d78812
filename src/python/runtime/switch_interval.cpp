#include "python/runtime/switch_interval.hpp"

#include <Python.h>

#include <algorithm>
#include <map>

namespace tavik::py {
namespace {

// The runs that lowered the interval, and what to give back after them.
struct Requests {
    std::map<std::uint64_t, unsigned long> active;  // token -> wanted interval, microseconds
    std::uint64_t next_token = 1;
    unsigned long saved_us = 0;    // the interval before the first of the active runs
    unsigned long applied_us = 0;  // the interval last set here
};

Requests& requests() {
    static auto* r = new Requests;  // never destroyed: runs may end while the interpreter exits
    return *r;
}

unsigned long wanted_us(const Requests& r) {
    unsigned long us = r.saved_us;
    for (const auto& [token, want] : r.active) us = std::min(us, want);
    return us;
}

void set_interval(Requests& r, unsigned long us) {
    _PyEval_SetSwitchInterval(us);
    r.applied_us = us;
}

}  // namespace

std::optional<std::chrono::nanoseconds> shortest_rt_period(const Scheduler& core) {
    std::optional<std::chrono::nanoseconds> shortest;
    for (const RegisteredNode& n : core.nodes) {
        if (!n.is_rt) continue;
        const std::chrono::nanoseconds p = n.period_or(core.run_state.tick_period());
        if (!shortest || p < *shortest) shortest = p;
    }
    return shortest;
}

std::uint64_t begin_rt_switch_interval(std::optional<std::chrono::nanoseconds> period) {
    if (!period) return 0;
    Requests& r = requests();
    const auto quarter_us = std::chrono::duration_cast<std::chrono::microseconds>(*period / 4).count();
    const unsigned long want = static_cast<unsigned long>(std::max<std::int64_t>(quarter_us, 1));
    if (r.active.empty()) r.saved_us = _PyEval_GetSwitchInterval();
    const std::uint64_t token = r.next_token++;
    r.active.emplace(token, want);
    const unsigned long current = _PyEval_GetSwitchInterval();
    if (current > want) set_interval(r, want);
    return token;
}

void end_rt_switch_interval(std::uint64_t token) {
    Requests& r = requests();
    if (token == 0 || r.active.erase(token) == 0) return;
    // An interval the program set during the run is its own choice and stays.
    if (_PyEval_GetSwitchInterval() != r.applied_us) return;
    set_interval(r, wanted_us(r));
}

}  // namespace tavik::py
