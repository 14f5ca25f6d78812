#include "scheduling/executors/executor_tick.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>

#include "core/tick_context.hpp"
#include "scheduling/executors/executor_primitives.hpp"
#include "scheduling/executors/join_with_timeout.hpp"
#include "scheduling/executors/load_shedder.hpp"
#include "scheduling/executors/rt_alloc_context.hpp"
#include "scheduling/executors/rt_diag.hpp"
#include "scheduling/executors/tick_traffic.hpp"
#include "scheduling/telemetry/crash_report.hpp"
#include "sys/current_pid.hpp"
#include "sys/terminal.hpp"

namespace tavik {

namespace {

void profile(const SharedMonitors& m, std::string_view name, std::chrono::nanoseconds d) {
    if (m.profiler) (void)m.profiler->try_record(name, d);
}

void profile_failure(const SharedMonitors& m, std::string_view name) {
    if (m.profiler) (void)m.profiler->try_record_node_failure(name);
}

// The end of a child that a node's callback forked on a thread of the
// runtime's, set by the layer that runs the nodes' code (an atomic word any
// thread may fill).
std::atomic<ForkedChildEnd> g_forked_child_end{nullptr};

}  // namespace

void set_forked_child_end(ForkedChildEnd end) noexcept { g_forked_child_end.store(end); }

// The child holds only this thread, a copy of the parent's run whose
// scheduler and other threads live in the parent. Going on would run the
// parent's nodes a second time, for ever, since nothing in the child ends
// the run; returning from the thread would end only the thread, keeping
// what the child's objects hold. The child ends here instead.
void end_forked_child(std::string_view node, std::string_view callback) noexcept {
    sys::print_line(fmt::format("[Executor] Process {} was forked by node '{}' on an executor thread and its {} "
                                "returned there: the run stays with its parent, and this process ends as a program "
                                "ends (exec or os._exit() in the child to choose what it does)",
                                sys::current_pid(), sys::escape_control_chars(node), callback));
    (void)std::fflush(nullptr);
    if (const ForkedChildEnd end = g_forked_child_end.load()) end();
    ::_exit(0);
}

Gate failure_gate(RegisteredNode& n, MonoInstant now) {
    if (n.failure_handler && n.failure_handler->holds_back(now)) return Gate::Closed;
    switch (n.retry_restart(now)) {
        case RestartRetry::Ready: return Gate::Open;
        case RestartRetry::Waiting: return Gate::Closed;
        case RestartRetry::StopRun: return Gate::StopRun;
    }
    return Gate::Open;
}

bool health_admits(RegisteredNode& n, const SharedMonitors& m) {
    bool isolated = n.health.load() == NodeHealthState::Isolated;
    if (!isolated && m.control_map && m.control_map->health(n.node_name()) == NodeHealthState::Isolated) {
        // Its watchdog isolated it: the node's own record says so too, as
        // the run's reports will.
        n.health.store(NodeHealthState::Isolated);
        isolated = true;
    }
    if (!isolated || !n.probe_cycle()) return !isolated;
    SuppressedSuffix suffix;
    if (admit_report(n, RtReport::Probe, suffix)) {
        rt_diag("[HEALTH] probe tick for suppressed node '{}' (Isolated){}", n.node_name(), suffix);
    }
    return true;
}

bool admit_report(RegisteredNode& n, RtReport kind, SuppressedSuffix& suffix) noexcept {
    const auto k = static_cast<size_t>(kind);
    return RateLimitState{n.report_times_ns[k], n.suppressed_reports[k]}.admit(monotonic_nanos(), suffix);
}

bool due_for_cycle(RegisteredNode& n, MonoInstant cycle_start, std::chrono::nanoseconds early, bool shedding,
                   const RunningFlag& running, const SharedMonitors& m) {
    if (!n.initialized || n.stopped) return false;
    switch (failure_gate(n, mono_now())) {
        case Gate::Open: break;
        case Gate::Closed: return false;
        case Gate::StopRun:
            // Pairs with the acquire loads of the run loop and every executor.
            running->store(false, std::memory_order_release);
            return false;
    }
    if (n.rate_hz && !n.rate_grid.due(cycle_start.time_since_epoch(), *n.rate_hz, early)) return false;
    if (shedding && n.order >= kBackgroundOrder) return false;
    // The one-shot skip is spent on a cycle in which the node would tick.
    if (n.skip_next) {
        n.skip_next = false;
        return false;
    }
    return health_admits(n, m);
}

void mark_dispatched(RegisteredNode& n, MonoInstant at) {
    if (n.rate_hz) {
        n.rate_grid.take(at.time_since_epoch());
        n.last_dispatch_at = at;
    }
}

bool begin_recorded_tick(RegisteredNode& n, const SharedMonitors& m) {
    if (!n.recorder) return true;
    // Read once: the scheduler's loop may move the count meanwhile.
    const TickPosition at = scheduler_tick(m);
    if (n.recorder->refuses_tick(at.tick)) return false;
    n.recorder->begin_tick(at.tick, at.set_backs);
    return true;
}

TickResult run_pooled_tick(size_t index, RegisteredNode& n, const SharedMonitors& m) {
    if (!begin_recorded_tick(n, m)) {
        TickResult skipped;
        skipped.index = index;
        skipped.started = mono_now();
        skipped.skipped = true;
        return skipped;
    }
    mark_tick_started(n);
    return run_job(index, n, m, false, TickStep::SincePrevious);
}

TickResult run_job(size_t index, RegisteredNode& n, const SharedMonitors& m, bool mark_alloc, TickStep step) noexcept {
    TickResult r;
    r.index = index;
    r.started = mono_now();
    // The process the tick begins in: a child the tick forks has another
    // token, whatever its pid (pid 1 of a pid namespace of its own may be
    // its parent's).
    const uint64_t process = sys::process_token();
    // What the node's code ends is this tick's run (a pool worker serves no
    // run of its own).
    const RunScope run(m.run ? m.run.get() : RunScope::current());
    // A wait in the tick (a blocking send) ends once this run is told to stop.
    const RunStop stop{RunScope::current()};
    const TickStopScope stopping(&stop);
    // A run's end that comes to its deadline while this thread is in the
    // tick leaves it behind at once.
    const OwnTickScope own_tick;
    std::optional<PanicPayload> outside = catch_panic([&] {
        set_node_tick_context(n, m.clock, m.tick_period, step);
        {
            const AllocCheckScope alloc_check(n.node_name(), mark_alloc);
            r.started = mono_now();
            {
                const CaptureScope capture(n.recorder.get());
                const TickTraffic traffic(n.info ? &*n.info : nullptr);
                r.panic = catch_panic([&] { n.node->tick(); });
            }
            r.duration = mono_since(r.started, mono_now());
        }
        clear_node_tick_context();
    });
    if (outside) {
        clear_node_tick_context();
        r.panic = std::move(outside);
        r.duration = std::chrono::nanoseconds(0);
    }
    if (sys::process_token() != process) end_forked_child(n.node_name(), "tick");
    return r;
}

void record_tick_timing(RegisteredNode& n, std::chrono::nanoseconds d, const SharedMonitors& m) {
    n.timing.record(d);
    profile(m, n.node_name(), d);
    if (n.recorder) n.recorder->end_tick(static_cast<uint64_t>(d.count()));
}

bool settle_success(RegisteredNode& n, const TickResult& r, const SharedMonitors& m) {
    const std::chrono::nanoseconds d = r.duration;
    // The run gave up waiting for this tick and left its thread behind
    // (join_with_timeout.hpp): its watchdog went with the run, so the tick
    // is judged here, never fed.
    if (const std::optional<MonoInstant> let_go = left_behind_at();
        let_go && !r.handed_out && r.started + d > *let_go) {
        primitives::note_late_tick(n, d, m);
        return false;
    }
    // Every node is fed: a node without a watchdog is ignored by the table.
    const auto hung_past = m.watchdog_feeder ? m.watchdog_feeder->feed_after_tick(n.node_name(), d) : std::nullopt;
    if (hung_past) {
        primitives::note_hung_tick(n, d, *hung_past, m);
        return false;
    }
    // A tick its node cut short to end the run did not succeed.
    if (n.node->tick_cut_short()) {
        if (n.info) n.info->end_uncounted_tick();
        return false;
    }
    if (n.info) n.info->record_tick(mono_now());
    if (n.failure_handler) n.failure_handler->record_success();
    return true;
}

bool settle_panic(RegisteredNode& n, const PanicPayload& payload, const SharedMonitors& m, const TickPath& path,
                  const RunningFlag& running) {
    const std::string& name = n.node_name();
    profile_failure(m, name);
    const std::string text = payload.text ? fmt::format("{} Node '{}' panicked: {}", path.tag, name, *payload.text)
                                          : fmt::format("{} Node '{}' panicked (unknown)", path.tag, name);
    if (n.info) {
        n.info->record_tick_failure(text, mono_now(), failure_echo(name) == FailureEcho::Full);
        if (n.info->consecutive_failures > 2) {
            n.health.store(NodeHealthState::Unhealthy);
            if (m.control_map) m.control_map->set_health(name, NodeHealthState::Unhealthy);
        }
    }
    if (m.black_box) {
        bbe::NodeError event{name, text, Severity::Fatal};
        (void)m.black_box->try_record(std::move(event));
    }
    if (catch_panic([&] { n.node->on_error(text); })) {
        if (path.on_error_to_ring) {
            rt_diag("{} Node '{}' also panicked in on_error() — ignoring (advisory callback)", path.tag, name);
        } else {
            sys::print_line(
                fmt::format("{} Node '{}' also panicked in on_error() — ignoring (advisory callback)", path.tag, name));
        }
    }
    if (!n.apply_failure_policy_after_panic(mono_now())) return false;
    // Pairs with the acquire loads of the run loop and every executor.
    running->store(false, std::memory_order_release);
    return true;
}

bool finish_pooled_tick(RegisteredNode& n, const TickResult& r, const SharedMonitors& m, const TickPath& path,
                        const RunningFlag& running) {
    if (r.skipped) return false;
    record_tick_timing(n, r.duration, m);
    m.update_registry(n, static_cast<uint64_t>(r.duration.count()));
    if (!r.panic) {
        (void)settle_success(n, r, m);
        return false;
    }
    return settle_panic(n, *r.panic, m, path, running);
}

TickPosition scheduler_tick(const SharedMonitors& m) noexcept {
    return m.tick_count ? read_tick_position(*m.tick_count, m.tick_set_backs.get()) : TickPosition{};
}

}  // namespace tavik
