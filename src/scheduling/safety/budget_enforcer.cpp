/*
 * Keeps per-node timing state, created on first use. check records each tick's duration in the
 * node's ring, counts an overrun when the tick exceeds the budget, and clears consecutive misses
 * otherwise. reports copies out one entry per known node, in the map's name order.
 */
#include "scheduling/safety/budget_enforcer.hpp"

namespace tavik {

NodeTimingState& BudgetEnforcer::state(std::string_view name) {
    auto it = nodes.find(name);
    // The key is built as a std::string because the lookup took only a string_view.
    if (it == nodes.end()) it = nodes.emplace(std::string(name), NodeTimingState{}).first;
    return it->second;
}

std::optional<TickBudgetViolation> BudgetEnforcer::check(std::string_view name, std::chrono::nanoseconds d) {
    NodeTimingState& s = state(name);
    s.ring.record(whole_micros(d));
    // A node without a budget never overruns, and a tick equal to the budget is not an overrun.
    if (s.budget && d > *s.budget) {
        s.budget_overruns += 1;
        const uint64_t du = whole_micros(d);
        const uint64_t bu = whole_micros(*s.budget);
        // Guards the unsigned subtraction. Example: 1000500 ns against a 1000000 ns budget
        // truncates to 1000 µs each, so the excess is 0.
        const uint64_t excess_us = du > bu ? du - bu : 0;
        if (excess_us > s.max_excess_us) s.max_excess_us = excess_us;
        total_overruns += 1;
        return TickBudgetViolation{std::string(name), *s.budget, d, d - *s.budget};
    }
    s.consecutive_deadline_misses = 0;
    return std::nullopt;
}

std::vector<NodeTimingReport> BudgetEnforcer::reports() const {
    std::vector<NodeTimingReport> out;
    out.reserve(nodes.size());
    for (const auto& [name, s] : nodes) {
        out.push_back({name, s.budget, s.ring.stats(), s.budget_overruns, s.deadline_misses});
    }
    return out;
}

}  // namespace tavik
