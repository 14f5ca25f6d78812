// Ticking one main-thread node on the scheduler's thread: the due test, the
// preparation (rate timing, the recorder's snapshot, replayed outputs) and
// the tick itself under the node's tick context, message capture and panic
// capture.
#include <fmt/format.h>

#include <algorithm>

#include "core/node_context.hpp"
#include "core/tick_context.hpp"
#include "scheduling/rt_alloc_context.hpp"
#include "scheduling/scheduler.hpp"
#include "sys/terminal.hpp"

namespace tavik {

namespace {

// An empty optional lets every node through. A present list, even an empty one, admits only the
// names it holds.
bool passes(const NodeFilter& filter, const std::string& name) {
    return !filter || std::find(filter->begin(), filter->end(), name) != filter->end();
}

}  // namespace

// The checks run in this order and some change state on the way: probe_counter grows for
// suppressed nodes, skip_next is used up, and a StopRun restart clears running.
bool Scheduler::should_tick_node(size_t i, const NodeFilter& filter) {
    RegisteredNode& n = nodes.at(i);
    if (n.stopped) return false;
    const MonoInstant t = now();
    if (n.failure_handler && n.failure_handler->holds_back(t)) return false;
    const NodeHealthState h = n.health.load();
    if (h == NodeHealthState::Unhealthy || h == NodeHealthState::Isolated) {
        n.probe_counter += 1;
        // A suppressed node gets a probe tick once every 100 calls. Counter values 100, 200 and so
        // on go on to the checks below and print a line; the other 99 calls return false.
        if (n.probe_counter % 100 != 0) return false;
        sys::print_line(fmt::format("[HEALTH] probe tick for suppressed node '{}' ({})", n.node_name(), health_name(h)));
    }
    if (control_map && control_map->is_paused(n.node_name())) return false;
    // skip_next is only used up once the earlier checks pass, so a paused or held-back node keeps
    // its skip pending.
    if (n.skip_next) {
        n.skip_next = false;
        return false;
    }
    if (!passes(filter, n.node_name())) return false;
    if (!n.initialized) return false;
    // A node whose restart failed is initialised again, not ticked, until an
    // init succeeds.
    switch (n.retry_restart(t)) {
        case RestartRetry::Ready: break;
        case RestartRetry::Waiting: return false;
        case RestartRetry::StopRun:
            // Pairs with the acquire loads of the loop and the executors.
            running->store(false, std::memory_order_release);
            return false;
    }
    // Deterministic runs, nodes without a rate and a node not yet dispatched are due with no
    // timing check.
    if (deterministic || !n.rate_hz || !n.last_dispatch_at) return true;
    const double elapsed = std::chrono::duration<double>(t - *n.last_dispatch_at).count();
    const double period = *n.rate_hz > 0.0 ? 1.0 / *n.rate_hz : 0.0;
    // The slack is half a scheduler period. With rate_hz 10 and tick_rate 100, 0.1 s minus 0.005 s
    // gives a threshold of 0.095 s, so a node dispatched 0.096 s ago is due. A rate of 0 or below
    // makes the period 0, so the node is always due.
    const double tolerance = tick_rate > 0.0 ? 0.5 / tick_rate : 0.0;
    const double threshold = period - tolerance;
    return !(elapsed < threshold);  // not comparable (NaN) counts as due
}

void Scheduler::prepare_node_tick(size_t i) {
    RegisteredNode& n = nodes.at(i);
    // The stamp is taken before the tick runs, so the next rate check measures from dispatch to
    // dispatch.
    if (n.rate_hz) n.last_dispatch_at = now();
    if (n.recorder) n.recorder->begin_tick(tick_count);
    // Runs after begin_tick, so the recorder handed to replay already has this tick's snapshot
    // open when it is due.
    if (replay) replay->inject_outputs(n.node_name(), tick_count, clock->elapsed(), n.recorder.get());
}

bool Scheduler::execute_single_node(size_t i, const NodeFilter& filter) {
    if (!should_tick_node(i, filter)) return false;
    prepare_node_tick(i);
    RegisteredNode& n = nodes[i];
    if (!n.info) return false;
    NodeInfo& info = *n.info;
    info.tick_started_at = now();
    // A node's first tick passes it through Initializing into Running.
    if (info.state == NodeState(NodeState::Kind::Uninitialized)) {
        info.set_state(NodeState::Kind::Initializing);
        info.set_state(NodeState::Kind::Running);
    }
    const uint64_t tick = info.metrics.total_ticks;
    set_node_context(n.node_name(), tick);
    const Nanos elapsed = clock->elapsed();
    set_tick_context(n.node_name(), tick, clock, n.period_or(tick_period), elapsed, clock->now(), n.budget);
    // The allocation check leaves out the node's first tick (total_ticks 0) and applies only to
    // nodes marked no_alloc.
    const bool alloc_checked = tick != 0 && n.no_alloc;
    if (alloc_checked) {
        RtAllocContext& a = rt_alloc_context();
        a.node_name.assign(n.node_name());
        a.active = true;
    }
    const MonoInstant start = now();
    std::optional<PanicPayload> panic;
    {
        // The inner block ends message capture before the duration is measured and the result is
        // processed.
        const CaptureScope capture(n.recorder.get());
        panic = catch_panic([&] { n.node->tick(); });
    }
    const Nanos duration = mono_since(start, now());
    if (alloc_checked) {
        RtAllocContext& a = rt_alloc_context();
        a.active = false;
        a.node_name.clear();
    }
    clear_node_tick_context();
    return process_tick_result(i, start, duration, std::move(panic));
}

}  // namespace tavik
