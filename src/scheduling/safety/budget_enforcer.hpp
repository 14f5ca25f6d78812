// BudgetEnforcer: per-node tick budgets, the ring of recent tick times and
// the budget-overrun and deadline-miss counts. Plain data: the safety monitor
// keeps it behind its own lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "scheduling/safety/tick_timing_ring.hpp"

namespace tavik {

struct NodeTimingState {
    std::optional<std::chrono::nanoseconds> budget;
    TickTimingRing ring;
    uint64_t budget_overruns = 0;
    uint64_t max_excess_us = 0;
    uint64_t deadline_misses = 0;              // total
    uint64_t consecutive_deadline_misses = 0;  // since the last tick that met its deadline
};

struct TickBudgetViolation {
    std::string node;
    std::chrono::nanoseconds budget{0};
    std::chrono::nanoseconds actual{0};
    std::chrono::nanoseconds excess{0};
};

// A node's budget overruns and deadline misses, without the ring's figures.
struct NodeTimingCounts {
    uint64_t budget_overruns = 0;
    uint64_t deadline_misses = 0;
};

struct NodeTimingReport {
    std::string name;
    std::optional<std::chrono::nanoseconds> budget;
    TimingStats stats;
    uint64_t budget_overruns = 0;
    uint64_t deadline_misses = 0;
};

// Whole microseconds of a duration (0 for a negative one).
inline uint64_t whole_micros(std::chrono::nanoseconds d) noexcept {
    return d.count() < 0 ? 0 : static_cast<uint64_t>(d.count()) / 1000;
}

struct BudgetEnforcer {
    std::map<std::string, NodeTimingState, std::less<>> nodes;
    uint64_t total_overruns = 0;

    NodeTimingState& state(std::string_view name);

    // Records the tick time; a tick longer than the budget is a violation,
    // any other tick resets the consecutive deadline misses.
    std::optional<TickBudgetViolation> check(std::string_view name, std::chrono::nanoseconds d);

    std::vector<NodeTimingReport> reports() const;
};

}  // namespace tavik
