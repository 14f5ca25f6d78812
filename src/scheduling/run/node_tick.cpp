// Ticking one main-thread node on the scheduler's thread: the due test, the
// preparation (rate timing, the recorder's snapshot, replayed outputs) and
// the tick itself under the node's tick context, message capture and panic
// capture.
#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "core/node_context.hpp"
#include "core/run_flag.hpp"
#include "core/tick_context.hpp"
#include "scheduling/executors/rt_alloc_context.hpp"
#include "scheduling/executors/tick_traffic.hpp"
#include "scheduling/run/scheduler.hpp"
#include "sys/terminal.hpp"

namespace tavik {

bool Scheduler::should_tick_node(size_t i, const NodeFilter& filter) {
    RegisteredNode& n = nodes.at(i);
    if (n.stopped) return false;
    // The monotonic time, read only by the gates that need it.
    std::optional<MonoInstant> read;
    const auto t = [&] { return read ? *read : *(read = now()); };
    if (n.failure_handler && n.failure_handler->holds_back(t())) return false;
    const NodeHealthState h = n.health.load();
    if (h == NodeHealthState::Unhealthy || h == NodeHealthState::Isolated) {
        if (!n.probe_cycle()) return false;
        sys::print_line(fmt::format("[HEALTH] probe tick for suppressed node '{}' ({})", n.node_name(), health_name(h)));
    }
    if (monitors.control_map && monitors.control_map->is_paused(n.node_name())) return false;
    if (n.skip_next) {
        n.skip_next = false;
        return false;
    }
    if (!passes_filter(filter, n.node_name())) return false;
    if (!n.initialized) return false;
    // A node whose restart failed is initialised again, not ticked, until an
    // init succeeds.
    switch (n.restart_pending ? n.retry_restart(t()) : RestartRetry::Ready) {
        case RestartRetry::Ready: break;
        case RestartRetry::Waiting: return false;
        case RestartRetry::StopRun:
            // Pairs with the acquire loads of the loop and the executors.
            run_state.stop();
            return false;
    }
    if (!n.rate_hz) return true;
    // Half the period the loop runs at: a cycle that wakes a hair before a
    // slot takes it rather than leaving it to the next cycle.
    return n.rate_grid.due(gate_now(), *n.rate_hz, effective_period() / 2);
}

Scheduler::Nanos Scheduler::gate_now() const {
    // In deterministic mode rates follow the simulated clock.
    if (settings.deterministic) {
        return Nanos(static_cast<int64_t>(std::min<ClockInstant>(run_state.clock()->now(), INT64_MAX)));
    }
    return now().time_since_epoch();
}

void Scheduler::prepare_node_tick(size_t i) {
    RegisteredNode& n = nodes.at(i);
    if (n.rate_hz) {
        n.last_dispatch_at = now();
        n.rate_grid.take(gate_now());
    }
    // A replayed node has no tick of its own: the messages its replay places
    // are its recorded tick, which ends here; once its replay ended, it has
    // none to record.
    if (!n.info && record.replay_ended()) return;
    const bool replayed_and_recorded = !n.info && n.recorder;
    const MonoInstant started = replayed_and_recorded ? now() : MonoInstant{};
    record.before_tick(n.node_name(), n.recorder.get(), run_state.tick_count(), run_state.set_backs(),
                       *run_state.clock());
    if (replayed_and_recorded) n.recorder->end_tick(static_cast<uint64_t>(mono_since(started, now()).count()));
}

Scheduler::Nanos Scheduler::tick_step(RegisteredNode& n, ClockInstant at) {
    const Nanos period = n.period_or(run_state.tick_period());
    if (!settings.deterministic) return period;
    // Simulated time moves in whole loop periods: a node whose period is not
    // a multiple of the loop's steps by the time since its previous tick, so
    // its steps add up to the time that passed.
    return step_since_previous_tick(n, at, period);
}

bool Scheduler::execute_single_node(size_t i, const NodeFilter& filter) {
    if (!should_tick_node(i, filter)) return false;
    prepare_node_tick(i);
    RegisteredNode& n = nodes[i];
    if (!n.info) return false;
    const ClockInstant at = run_state.clock()->now();
    const TickStart tick = tick_start_at(n, at, tick_step(n, at));
    enter_tick(tick, run_state.clock());
    MonoInstant start;
    Nanos duration{0};
    std::optional<PanicPayload> panic;
    {
        const AllocCheckScope alloc_check(n.node_name(), tick.tick != 0 && n.no_alloc);
        start = now();
        mark_tick_started(n, start);
        {
            const CaptureScope capture(n.recorder.get());
            const TickTraffic traffic(&*n.info);
            const TickStopScope stopping(run_state.loop_stop());
            panic = catch_panic([&] { n.node->tick(); });
        }
        duration = mono_since(start, now());
    }
    clear_node_tick_context();
    // The tick forked and this is the child: the pass ends here, its outcome
    // is the parent's.
    if (run_state.forked_during_call()) return true;
    return process_tick_result(i, start, duration, std::move(panic));
}

}  // namespace tavik
