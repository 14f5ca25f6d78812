// After every tick of a main-thread node: statistics, recorder, registry
// slot, budget and deadline enforcement with their policies, safety monitor
// and degradation, failure policy, subscription freshness - and whether the
// cycle must end.
#include <fmt/format.h>

#include <chrono>

#include "core/format.hpp"
#include "core/node_context.hpp"
#include "core/tlog.hpp"
#include "core/unix_time.hpp"
#include "scheduling/run/scheduler.hpp"
#include "scheduling/safety/budget_enforcer.hpp"
#include "scheduling/telemetry/crash_report.hpp"
#include "sys/terminal.hpp"

namespace tavik {

namespace {

using Nanos = std::chrono::nanoseconds;

// Hands the tick's length to the node's recorder as whole nanoseconds; a node without a recorder
// records nothing.
void end_recorded_tick(RegisteredNode& n, Nanos d) {
    if (n.recorder) n.recorder->end_tick(static_cast<uint64_t>(d.count()));
}

}  // namespace

// Returns true when the cycle must end. That happens on a budget emergency stop, on a deadline
// miss under Miss::Stop, or when the failure policy stops the run after a panic. Hung, cut-short,
// successful and stale-subscription ticks all return false. The budget and deadline checks run for
// panicked ticks too, ahead of the panic's own handling.
bool Scheduler::process_tick_result(size_t i, MonoInstant started, Nanos d, std::optional<PanicPayload> panic) {
    RegisteredNode& n = nodes.at(i);
    const std::string& name = n.node_name();
    // Every class of node is fed: a watchdog may come from the node's own
    // option, the scheduler-wide one or add_critical_node (a name without a
    // watchdog is ignored). A tick that alone outlasted three time-outs is
    // the hang its watchdog caught, and feeds nothing (hung_past: that
    // time-out).
    std::optional<Nanos> hung_past;
    // A panicked tick feeds no watchdog, so hung_past stays empty for it.
    if (!panic && monitors.safety) hung_past = monitors.safety->feed_after_tick(name, d, mono_ns(now()));

    // A node failing again and again prints its failures at the crash
    // report's rhythm: in full the first time, then only the summary line.
    const bool echo = panic && failure_echo(name) == FailureEcho::Full;
    if (panic) {
        monitors.profiler->record_node_failure(name);
        if (echo) sys::print_line(fmt::format("Node '{}' panicked during execution", name));
    }
    // The profiler, the node's timing and its recorder see every tick, panicked ones included.
    monitors.profiler->record(name, d);
    n.timing.record(d);
    end_recorded_tick(n, d);

    bool missed = false;  // this tick missed its deadline
    if (n.is_rt && (n.budget || n.deadline)) {
        // The overrun must be strict. For example, with a 1 ms budget, a 1.5 ms tick is a
        // violation, but under StopNode it only warns; a 2.5 ms tick (over 2 ms) stops the node.
        if (n.budget && d > *n.budget) {
            const Nanos budget = *n.budget;
            sys::print_line(fmt::format(" budget violation in {}: {} > {}", name, format_duration(d), format_duration(budget)));
            n.timing.budget_overruns += 1;
            if (monitors.black_box) monitors.black_box->record(bbe::BudgetViolation{name, whole_micros(budget), whole_micros(d)});
            if (monitors.safety) (void)monitors.safety->check_tick_budget(name, d);
            // EmergencyStop, in the branch below, acts on any overrun, while StopNode waits for
            // twice the budget.
            if (n.budget_enforcement == BudgetPolicy::StopNode && d > 2 * budget) {
                sys::print_line(fmt::format(" BUDGET ENFORCE: '{}' exceeded 2x budget ({} > {}) — node stopped", name,
                                            format_duration(d), format_duration(2 * budget)));
                // shut_down is set whether or not shutdown() panicked, so the node is not shut
                // down again. A panic goes to note_safing_failure, which also sets stopped and may
                // latch an emergency stop.
                bool shutdown_panicked = catch_panic([&] { (void)n.node->shutdown(); }).has_value();
                n.shut_down = true;
                if (shutdown_panicked) {
                    note_safing_failure(i, "shutdown");
                } else {
                    n.stopped = true;
                }
            } else if (n.budget_enforcement == BudgetPolicy::EmergencyStop) {
                sys::print_line(fmt::format(" BUDGET E-STOP: '{}' budget violation ({} > {}) — triggering emergency stop",
                                            name, format_duration(d), format_duration(budget)));
                if (monitors.safety) {
                    monitors.safety->trigger_emergency_stop(fmt::format("Node {} exceeded tick budget: {} > {}", name,
                                                               format_duration(d), format_duration(budget)));
                }
                // Returns true even without a safety monitor. The deadline check and the success
                // or panic handling below are skipped for this tick.
                return true;
            }
        }
        if (n.deadline) {
            const Nanos deadline = *n.deadline;
            // Unlike the budget, which uses the tick's own length d, the deadline is measured from
            // the tick's start to now. It therefore also counts the time spent on the budget
            // handling above.
            const Nanos elapsed = mono_since(started, now());
            if (elapsed > deadline) {
                missed = true;
                if (monitors.safety) monitors.safety->record_deadline_miss(name);
                sys::print_line(fmt::format(" Deadline miss in {}: {} > {}", name, format_duration(elapsed),
                                            format_duration(deadline)));
                n.timing.deadline_misses += 1;
                if (monitors.black_box) monitors.black_box->record(bbe::DeadlineMiss{name, whole_micros(deadline), whole_micros(elapsed)});
                if (monitors.safety) {
                    // The miss count drives the degradation step. The node is marked degraded so
                    // that later successful ticks are offered for recovery (maybe_degraded below).
                    const uint64_t misses = monitors.safety->consecutive_misses(name);
                    DegradationAction action = monitors.safety->evaluate_degradation(name, misses, n.rate_hz);
                    nodes.mark_degraded(i);
                    apply_degradation_action(i, action);
                }
                switch (n.on_miss) {
                    case Miss::Warn: break;
                    case Miss::Skip:
                        // Only the flag is set here; this tick's remaining handling goes on as
                        // usual.
                        n.skip_next = true;
                        sys::print_line(fmt::format(" Deadline policy: skipping '{}' for one tick", name));
                        break;
                    case Miss::SafeMode:
                        // The guard makes enter_safe_state and the degrade activation count happen
                        // once per entry into safe mode, not once for each consecutive miss.
                        if (!n.in_safe_mode) {
                            n.in_safe_mode = true;
                            sys::print_line(fmt::format(" Deadline policy: '{}' entering safe state", name));
                            if (guarded_enter_safe_state(*n.node)) note_safing_failure(i, "enter_safe_state");
                            if (monitors.safety) monitors.safety->add_degrade_activation();
                        }
                        break;
                    case Miss::Stop:
                        sys::print_line(fmt::format(" Deadline policy: emergency stop triggered by '{}'", name));
                        if (monitors.safety) {
                            monitors.safety->trigger_emergency_stop(fmt::format("Deadline miss in '{}': {} > {}", name,
                                                                       format_duration(elapsed),
                                                                       format_duration(deadline)));
                        }
                        // Ends the cycle, skipping the success or panic handling below for this
                        // tick.
                        return true;
                }
            } else {
                // A met deadline ends the node's run of consecutive misses.
                if (monitors.safety) monitors.safety->record_deadline_met(name);
                // Leaving safe mode only clears the flag and prints; no node callback is called.
                if (n.in_safe_mode) {
                    n.in_safe_mode = false;
                    sys::print_line(fmt::format(" Deadline policy: '{}' met its deadline again, leaving safe state", name));
                }
            }
        }
    }

    if (!panic) {
        // A tick its node cut short to end the run did not succeed.
        const bool cut_short = !hung_past && n.node->tick_cut_short();
        // A hung tick is reported as one and a cut-short tick ends uncounted. Any other tick is
        // recorded with its end time, started + d.
        if (hung_past) {
            note_hung_tick(i, d, *hung_past);
        } else if (cut_short) {
            if (n.info) n.info->end_uncounted_tick();
        } else if (n.info) {
            n.info->record_tick(started + d);
        }
        // The registry slot is written for hung and cut-short ticks too, before the early return;
        // slots outside kSlots are skipped.
        if (const auto& registry = discovery.registry()) {
            const std::optional<uint32_t> slot = nodes.registry_slot(i, discovery.slots());
            if (slot && *slot < SchedulerRegistry::kSlots) {
                registry->write_slot(*slot, slot_update(n, static_cast<uint64_t>(d.count())));
            }
        }
        // Hung and cut-short ticks touch neither the failure handler, nor the health state, nor
        // recovery, nor freshness.
        if (hung_past || cut_short) return false;
        if (n.failure_handler) n.failure_handler->record_success();
        // A node recovering from Warning health is fed its watchdog again, as its first healthy
        // tick.
        if (n.health.load() == NodeHealthState::Warning) {
            n.health.store(NodeHealthState::Healthy);
            if (monitors.safety) monitors.safety->feed_watchdog(name, mono_ns(now()));
        }
        // Only a tick that also met its deadline counts towards recovery: a
        // node that keeps missing never climbs back down the ladder.
        if (monitors.safety && !missed && nodes.maybe_degraded(i)) {
            apply_degradation_action(i, monitors.safety->record_successful_tick(name));
        }
        if (!n.freshness.empty()) {
            const uint64_t now_ns = unix_time_ns();
            for (auto& check : n.freshness) {
                check->refresh(now_ns);
                const uint64_t seen = check->last_seen_ns();
                // A last-seen time ahead of the clock gives an age of 0, not a wrapped value. The
                // age is then capped at INT64_MAX so that the conversion to Nanos cannot overflow.
                const uint64_t age = now_ns > seen ? now_ns - seen : 0;
                // An age equal to the time-out still counts as fresh. For example, with now at 5.0
                // s, seen at 4.8 s and a 100 ms time-out, the age is 200 ms, so the subscription
                // is stale.
                if (Nanos(static_cast<int64_t>(std::min<uint64_t>(age, INT64_MAX))) <= check->timeout()) continue;
                // A Warn check only logs and moves on to the node's next subscription.
                if (check->policy() == StalePolicy::Warn) {
                    log_with_context(LogType::Warning,
                                     fmt::format("Subscription stale: topic '{}' on node '{}' — no data for {}ms",
                                                 check->topic(), name, fixed_decimal(static_cast<double>(age) / 1e6, 0)));
                    continue;
                }
                log_with_context(LogType::Error, fmt::format("Subscription stale: topic '{}' on node '{}' — triggering {}",
                                                             check->topic(), name, stale_policy_name(check->policy())));
                // SafeState tries the node's safe state; any other non-Warn policy stops the node.
                if (check->policy() == StalePolicy::SafeState) {
                    if (guarded_enter_safe_state(*n.node)) note_safing_failure(i, "enter_safe_state");
                } else {
                    n.stopped = true;
                }
                // The first stale subscription with a non-Warn policy ends the checks for this
                // tick.
                break;
            }
        }
        return false;
    }

    const std::string message = panic->node_message();
    if (monitors.black_box) monitors.black_box->record(bbe::NodeError{name, message, Severity::Fatal});
    // Without info, the failure is neither recorded nor passed to on_error. Only the black box and
    // the failure policy see it.
    if (n.info) {
        n.info->record_tick_failure(message, now(), echo);
        // The node context is set around on_error and cleared after it, so anything logged inside
        // carries the node's name and tick count.
        set_node_context(name, n.info->metrics.total_ticks);
        // A panic in on_error is reported and otherwise ignored; the failure policy still decides
        // below.
        if (catch_panic([&] { n.node->on_error(message); })) {
            sys::print_line(fmt::format(" Node '{}' also panicked in on_error() — ignoring (advisory callback)", name));
        }
        clear_node_tick();
        if (echo) sys::print_line(fmt::format(" Node '{}' failed: {}", name, sys::indent_following_lines(message)));
        // record_tick_failure has logged (when echoed) and counted this
        // failure already: the state changes without a second count.
        n.info->set_state(NodeState::error(message), now());
    }
    // The failure policy alone decides whether this panic ends the run. Stopping run_state makes
    // the loop and the executors wind down, besides ending this cycle.
    const bool stop = n.apply_failure_policy_after_panic(now());
    // Pairs with the acquire loads of the loop and every executor.
    if (stop) run_state.stop();
    return stop;
}

// Called when a node could not reach a safe state, after a panicking shutdown or a failed
// enter_safe_state. The node is always stopped; a critical node also latches an emergency stop,
// and any other node is only reported.
void Scheduler::note_safing_failure(size_t i, std::string_view operation) {
    RegisteredNode& n = nodes.at(i);
    n.stopped = true;
    if (monitors.safety && monitors.safety->is_critical_node(n.node_name())) {
        sys::print_line(fmt::format(" '{}' PANICKED in {} and could NOT reach a safe state — EMERGENCY STOP",
                                    n.node_name(), operation));
        monitors.safety->trigger_emergency_stop(fmt::format("critical node '{}' panicked in {} and could not reach a "
                                                            "safe state",
                                                            n.node_name(), operation));
    } else {
        sys::print_line(fmt::format(" '{}' panicked in {} and could NOT reach a safe state — node stopped",
                                    n.node_name(), operation));
    }
}

}  // namespace tavik
