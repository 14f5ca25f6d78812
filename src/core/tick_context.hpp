// The tick context: a per-thread record of the tick this thread is running -
// node name, tick number, period, clock, budget and a random state that
// repeats exactly for the same node at the same tick, live or replayed.
//
// Every thread that ticks nodes fills it right before a node's tick and
// clears it right after; the Python time functions read it. Outside a tick
// the record keeps the last name, period, tick number and random state, but
// its clock and budget are empty: a thread is inside a tick exactly when the
// clock is present. Everything is thread-local; nothing is locked.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/clock.hpp"
#include "core/wide_duration.hpp"

namespace tavik {

using RngState = std::array<uint64_t, 4>;

struct TickContext {
    std::string node_name;
    // The tick's step: the node's period, or in deterministic mode on the
    // scheduler's thread the simulated time since the node's previous tick.
    std::chrono::nanoseconds period{0};
    std::chrono::nanoseconds tick_elapsed{0};  // the clock's elapsed() at tick start
    std::optional<std::chrono::nanoseconds> budget;
    uint64_t tick = 0;  // the node's total ticks when this tick started
    std::shared_ptr<Clock> clock;
    RngState rng_state{};
    uint64_t tick_start_ns = 0;  // reference of the remaining budget

    bool inside_tick() const noexcept { return clock != nullptr; }
};

// The random state of a node's tick: SplitMix64 started at
// SipHash-1-3(key 0, name bytes + 0xFF) + tick * 0x517CC1B727220A95, four outputs.
RngState seed_tick_rng(std::string_view node_name, uint64_t tick) noexcept;

// One xoshiro256++ output; steps `s` in place.
uint64_t xoshiro256pp_next(RngState& s) noexcept;

// Fills the thread's context (the name's storage is reused) and seeds it.
void set_tick_context(std::string_view node_name, uint64_t tick, const std::shared_ptr<Clock>& clock,
                      std::chrono::nanoseconds period, std::chrono::nanoseconds tick_elapsed,
                      uint64_t tick_start_ns, std::optional<std::chrono::nanoseconds> budget);

// Marks the thread outside a tick: clock and budget empty, and the node log
// context's tick ended. Name, period, tick and random state stay.
void clear_node_tick_context() noexcept;

// The thread's context; nullptr on a thread that never ticked a node.
TickContext* tick_context() noexcept;

// Inside a tick the clock's now; outside, the monotonic nanoseconds since this
// thread first asked outside a tick.
ClockInstant ctx_now();

// The budget left in the running tick, zero once overrun; the largest
// duration outside a tick or for a node without a budget.
WideDuration ctx_budget_remaining();

}  // namespace tavik
