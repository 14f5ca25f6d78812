// NodeRegistration: a node together with every option that decides how and
// where it runs, as handed to the scheduler's add_configured.
//
// The class steps (on, compute, async_io) choose the execution class, each
// replacing the previous choice. validate() completes the record - it derives
// real-time budget and deadline from the timing rate and decides whether the
// node is real-time - and refuses contradictory combinations with an error
// that names the node and the fix. It never prints.
//
// A node with only a rate becomes real-time with budget and deadline at 80%
// and 95% of its period; a rate with an explicit class keeps the class and
// derives nothing; a budget or deadline without a class makes it real-time;
// Compute, Event and AsyncIo nodes may not carry a budget or deadline. A
// budget above the deadline is refused, both given or one derived, and so is
// a node without a name.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/node.hpp"
#include "core/node_policies.hpp"
#include "scheduling/executors/execution_class.hpp"
#include "scheduling/safety/budget_policy.hpp"
#include "scheduling/safety/failure_policy.hpp"
#include "scheduling/safety/subscription_freshness.hpp"

namespace tavik {

struct NodeRegistration {
    using Nanos = std::chrono::nanoseconds;

    std::optional<double> rate_hz;          // pacing rate
    std::optional<double> timing_rate_hz;   // rate that budget and deadline derive from
    std::optional<size_t> core;             // CPU of the node's real-time thread
    std::vector<std::unique_ptr<SubscriptionFreshness>> freshness;
    ExecutionClass execution_class;
    std::optional<int32_t> rt_priority;
    std::optional<FailurePolicy> failure_policy;
    std::optional<Nanos> budget;
    std::optional<Nanos> deadline;
    std::optional<Nanos> watchdog;
    std::unique_ptr<Node> node;
    uint32_t order = 0;  // execution order; smaller runs earlier
    bool timing_derived = false;   // the budget or the deadline was derived from the rate
    bool budget_derived = false;   // which of them: the budget,
    bool deadline_derived = false; // the deadline
    // Where the rate came from, as the note on derived timing names it.
    const char* rate_source = ".rate()";
    bool is_rt = false;
    bool sched_deadline = false;
    bool no_alloc = false;
    BudgetPolicy budget_enforcement = BudgetPolicy::None;
    Miss on_miss = Miss::Warn;

    explicit NodeRegistration(std::unique_ptr<Node> n, uint32_t order_key = 0)
        : node(std::move(n)), order(order_key) {}

    // Class steps; each replaces the class chosen before.
    NodeRegistration& on(std::string_view topic) {
        execution_class = ExecutionClass::event(topic);
        return *this;
    }
    NodeRegistration& compute() {
        execution_class = ExecutionClass::compute();
        return *this;
    }
    NodeRegistration& async_io() {
        execution_class = ExecutionClass::async_io();
        return *this;
    }

    // Completes the record in place, then checks it; the first failing
    // check's InvalidInput error is returned.
    [[nodiscard]] TResult<> validate();
};

// 1/rate_hz seconds, rounded to the nearest nanosecond; nothing when the rate
// is not finite and positive or its period does not fit in nanoseconds.
std::optional<std::chrono::nanoseconds> period_of(double rate_hz) noexcept;

// `seconds` as whole nanoseconds, rounded to nearest; nothing when it is not
// finite, negative or too large.
std::optional<std::chrono::nanoseconds> nanos_from_secs(double seconds) noexcept;

}  // namespace tavik
