/*
 * Builds the scheduler's record from a validated registration and carries a node through failures,
 * ticks and the end of a run. Calls into the node's init(), enter_safe_state() and shutdown() go
 * through catch_panic, so a panic becomes a result. apply_failure_policy_after_panic either stops
 * the node or re-initialises it at once. If that init fails, restart_pending is set, and
 * retry_restart must then succeed before the node ticks again. The tick helpers read the scheduler
 * clock once and hand a TickStart to enter_tick, which sets the thread's node and tick context.
 */
#include "scheduling/executors/registered_node.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <utility>

#include "core/node_context.hpp"
#include "core/panic.hpp"
#include "core/tick_context.hpp"
#include "sys/current_pid.hpp"
#include "sys/terminal.hpp"

namespace tavik {

namespace {

void report_failed_restart(const RegisteredNode& n, const std::string& why) {
    sys::eprint_line(fmt::format(
        "[tavik] node '{}' failed to restart: {}. Driving it to its safe state; it is NOT running.", n.node_name(), why));
}

// The node's failure policy has stopped it and ends the run; its state says
// why (the last error it recorded), and it stays so after the run.
void stop_for_failure_policy(RegisteredNode& n) {
    n.stopped = true;
    n.ended_run = true;
    if (!n.info) return;
    // A Restart policy reaches this point only once its handler has given up, so the text says so.
    const char* policy = n.failure_handler && n.failure_handler->policy().kind == FailurePolicy::Kind::Restart
                             ? "restart, retries exhausted"
                             : "fatal";
    // The newest recorded error names the cause; a node with no recorded error gets a generic
    // phrase.
    const std::string last = n.info->recent_errors.empty() ? std::string("a failed tick") : n.info->recent_errors.back().second;
    n.info->set_state(NodeState::crashed(fmt::format("stopped by its failure policy ({}) after: {}", policy, last)));
}

}  // namespace

bool guarded_enter_safe_state(Node& node) noexcept {
    // catch_panic yields a value only when a panic was caught, so true means it panicked.
    return catch_panic([&] { node.enter_safe_state(); }).has_value();
}

std::optional<std::string> guarded_init(Node& node) noexcept {
    std::optional<std::string> failure;
    auto panic = catch_panic([&] {
        TResult<> r = node.init();
        if (!r.ok()) failure = r.error().to_string();
    });
    // A panic wins over an error result, although `failure` is left unset when init() panics.
    if (panic) return std::string("init() panicked");
    return failure;
}

TResult<> shut_down_after_run(RegisteredNode& n) {
    if (n.info) {
        const NodeState::Kind k = n.info->state.kind();
        // A Crashed or Error state is kept only when the node was also stopped; in every other
        // case it becomes Stopped.
        if (!(n.stopped && (k == NodeState::Kind::Crashed || k == NodeState::Kind::Error))) {
            n.info->set_state(NodeState::Kind::Stopped);
        }
    }
    // The state above is updated even when shutdown() already ran during the run.
    if (n.shut_down) return {};
    set_node_context(n.node_name(), n.info ? n.info->metrics.total_ticks : 0);
    TResult<> outcome;
    if (catch_panic([&] { outcome = n.node->shutdown(); })) outcome = err(TavikError(NodeError::ShutdownPanic{n.node_name()}));
    clear_node_tick();
    // It ticks again only after the next run's init.
    n.initialized = false;
    n.shut_down_at_run_end = true;
    return outcome;
}

void RegisteredNode::mark_initialized() noexcept {
    initialized = true;
    initialized_in = sys::process_token();
}

// A fork() child keeps `initialized` but has a different process token, so this returns false
// there.
bool RegisteredNode::initialized_here() const noexcept { return initialized && initialized_in == sys::process_token(); }

RegisteredNode RegisteredNode::admit(NodeRegistration reg, std::string name, MonoInstant now) {
    RegisteredNode n;
    n.rate_hz = reg.rate_hz;
    n.core = reg.core;
    n.info.emplace(name, now);
    n.freshness = std::move(reg.freshness);
    n.execution_class = std::move(reg.execution_class);
    n.rt_priority = reg.rt_priority;
    if (reg.failure_policy) n.failure_handler.emplace(*reg.failure_policy);
    // A node with a rate gets an admission-time baseline for its dispatch bookkeeping.
    if (n.rate_hz) n.last_dispatch_at = now;
    n.budget = reg.budget;
    n.deadline = reg.deadline;
    n.watchdog = reg.watchdog;
    n.node = std::move(reg.node);
    // The name is shared so that each TickStart copies a pointer and not the string.
    n.name = std::make_shared<const std::string>(std::move(name));
    n.order = reg.order;
    n.is_rt = reg.is_rt;
    n.sched_deadline = reg.sched_deadline;
    n.no_alloc = reg.no_alloc;
    n.budget_enforcement = reg.budget_enforcement;
    n.on_miss = reg.on_miss;
    return n;
}

bool RegisteredNode::apply_failure_policy_after_panic(MonoInstant now) {
    if (!failure_handler) return false;
    // Cooldown and Continue leave the node in the run, and the caller does not stop.
    switch (failure_handler->record_failure(now)) {
        case FailureAction::Cooldown:
        case FailureAction::Continue:
            return false;
        case FailureAction::Stop:
        case FailureAction::GiveUp:
            (void)guarded_enter_safe_state(*node);
            stop_for_failure_policy(*this);
            return true;
        case FailureAction::Restart:
            break;
    }
    // Restart runs init() again at once; if it fails, the node waits in its safe state for
    // retry_restart.
    if (auto failure = guarded_init(*node)) {
        report_failed_restart(*this, *failure);
        (void)guarded_enter_safe_state(*node);
        restart_pending = true;
    }
    return false;
}

RestartRetry RegisteredNode::retry_restart(MonoInstant now) {
    if (!restart_pending) return RestartRetry::Ready;
    // During the handler's back-off, init() is not attempted.
    if (failure_handler && failure_handler->holds_back(now)) return RestartRetry::Waiting;
    auto failure = guarded_init(*node);
    if (!failure) {
        restart_pending = false;
        return RestartRetry::Ready;
    }
    report_failed_restart(*this, *failure);
    (void)guarded_enter_safe_state(*node);
    if (!failure_handler) return RestartRetry::Waiting;
    // A failed retry counts as one more failure; Restart starts another back-off, and any other
    // action stops the node and the run.
    if (failure_handler->record_failure(now) == FailureAction::Restart) return RestartRetry::Waiting;
    stop_for_failure_policy(*this);
    return RestartRetry::StopRun;
}

RegisteredNode::Nanos RegisteredNode::period_or(Nanos default_period) const noexcept {
    if (!rate_hz) return default_period;
    if (auto p = period_of(*rate_hz)) return *p;
    // A positive rate that period_of refuses, such as an infinite one, gets the largest duration;
    // zero, negative or NaN rates use the default.
    return *rate_hz > 0.0 ? Nanos::max() : default_period;
}

void mark_tick_started(RegisteredNode& n, MonoInstant now) {
    if (n.info) n.info->begin_tick(now);
}

TickStart tick_start_at(const RegisteredNode& node, ClockInstant at, std::chrono::nanoseconds period) {
    TickStart s;
    s.name = node.name;
    s.budget = node.budget;
    s.tick = node.info ? node.info->metrics.total_ticks : 0;
    s.period = period;
    // Capped at INT64_MAX so that the signed nanosecond count stays non-negative.
    s.elapsed = std::chrono::nanoseconds(static_cast<int64_t>(std::min<ClockInstant>(at, INT64_MAX)));
    s.now = at;
    return s;
}

void enter_tick(const TickStart& s, const std::shared_ptr<Clock>& clock) {
    set_node_context(*s.name, s.tick);
    set_tick_context(*s.name, s.tick, clock, s.period, s.elapsed, s.now, s.budget);
}

std::chrono::nanoseconds step_since_previous_tick(RegisteredNode& node, ClockInstant at,
                                                  std::chrono::nanoseconds first) {
    // `at` becomes the previous tick before the step is computed, including the first time.
    const std::optional<ClockInstant> previous = std::exchange(node.last_tick_clock, at);
    if (!previous) return first;
    return std::chrono::nanoseconds(
        static_cast<int64_t>(std::min<ClockInstant>(at > *previous ? at - *previous : 0, INT64_MAX)));
}

void set_node_tick_context(RegisteredNode& node, const std::shared_ptr<Clock>& clock,
                           std::chrono::nanoseconds default_period, TickStep step) {
    const auto elapsed = clock->elapsed();
    // A negative reading counts as instant 0 for `at`.
    const ClockInstant at = elapsed.count() < 0 ? 0 : static_cast<ClockInstant>(elapsed.count());
    const std::chrono::nanoseconds period = node.period_or(default_period);
    TickStart s =
        tick_start_at(node, at, step == TickStep::SincePrevious ? step_since_previous_tick(node, at, period) : period);
    // The tick context gets the clock's uncapped elapsed reading, not the one derived from `at`.
    s.elapsed = elapsed;
    enter_tick(s, clock);
}

}  // namespace tavik
