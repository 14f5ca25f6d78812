#include "scheduling/executors/event_executor.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>
#include <thread>

#include "core/panic.hpp"
#include "scheduling/executors/executor_primitives.hpp"
#include "scheduling/executors/executor_tick.hpp"
#include "scheduling/executors/rt_diag.hpp"
#include "sys/terminal.hpp"

namespace tavik {

namespace {

using Nanos = std::chrono::nanoseconds;
using namespace std::chrono_literals;

constexpr TickPath kEventPath{"[Event]", false};
constexpr Nanos kInitialWait = 1ms;
constexpr Nanos kMaxWait = 32ms;
constexpr Nanos kGateSleep = 1ms;
constexpr uint32_t kIdleBeforeGrowth = 16;

bool keeps_running(const RunningFlag& running) { return running->load(std::memory_order_acquire); }

// Whether the node may tick now; a node whose restart gave up ends the run.
bool may_tick(RegisteredNode& n, const RunningFlag& running) {
    if (!n.initialized || n.stopped) return false;
    switch (failure_gate(n, mono_now())) {
        case Gate::Open: return true;
        case Gate::Closed: return false;
        case Gate::StopRun:
            // Pairs with the acquire loads of the run loop and every executor.
            running->store(false, std::memory_order_release);
            return false;
    }
    return false;
}

// One tick for one notification. True when the failure policy stopped the run.
bool event_tick(RegisteredNode& n, uint64_t& ticks, const RunningFlag& running, const SharedMonitors& m) {
    if (!begin_recorded_tick(n, m)) return false;
    mark_tick_started(n);
    const TickResult r = run_job(0, n, m);
    record_tick_timing(n, r.duration, m);
    m.update_registry(n, static_cast<uint64_t>(r.duration.count()));
    if (r.panic) return settle_panic(n, *r.panic, m, kEventPath, running);
    if (settle_success(n, r, m)) ticks += 1;
    return false;
}

}  // namespace

std::unique_ptr<EventExecutor> EventExecutor::start(NodeList nodes, RunningFlag running, SharedMonitors monitors,
                                                    const WatcherSpawn& spawn) {
    start_rt_diag_drain();
    std::unique_ptr<EventExecutor> e(new EventExecutor());
    e->late_returns_ = monitors.late_returns;
    for (RegisteredNode& n : nodes) {
        if (!n.execution_class.is(ExecutionClass::Kind::Event)) {
            sys::print_line(fmt::format("[Event] Warning: node '{}' has non-Event execution class, skipping",
                                        n.node_name()));
            e->unwatched_.push_back(std::move(n));
            continue;
        }
        auto notifier = std::make_shared<EventNotifier>();
        const std::string name = n.node_name();
        // Registered before the watcher exists, so that no send made once
        // start() has returned is missed; the watcher counts from 0. The
        // node object tells this node from one of the same name in another
        // scheduler of the process, which keeps its own registration.
        if (n.info) {
            register_event_notifier(name, n.execution_class.topic(), notifier, n.node.get());
            n.info->event_notifier = notifier;
        }
        // The node stays here until its watcher exists.
        auto held = std::make_shared<RegisteredNode>(std::move(n));
        std::function<RegisteredNode()> body = [held, notifier, running, monitors]() {
            const std::string topic = held->execution_class.topic();
            return event_watcher(std::move(*held), topic, notifier, running, monitors);
        };
        try {
            std::string thread_name = "tavik-event-" + name;
            e->handles_.push_back(spawn ? spawn(std::move(thread_name), std::move(body))
                                        : ExecutorThread<RegisteredNode>::spawn(std::move(thread_name), std::move(body)));
            e->notifiers_.push_back(std::move(notifier));
        } catch (const std::system_error& err) {
            sys::print_line(
                fmt::format("[Event] ERROR: Failed to spawn watcher thread for '{}': {}", name, err.what()));
            e->unwatched_.push_back(std::move(*held));
        }
    }
    // Every watcher watches before the run goes on: the run's watchdogs,
    // fed once its executors have started, count from then.
    for (const auto& handle : e->handles_) handle.wait_until_ready();
    e->verbose_ = monitors.verbose;
    if (e->verbose_) sys::print_line(fmt::format("[Event] Started {} event watcher threads", e->handles_.size()));
    return e;
}

RegisteredNode event_watcher(RegisteredNode n, const std::string& topic, std::shared_ptr<EventNotifier> notifier,
                             const RunningFlag& running, const SharedMonitors& m) {
    const RunScope run(running.get());  // the node callbacks here end this run only
    if (m.verbose) sys::print_line(fmt::format("[Event] Watcher for '{}' watching topic '{}'", n.node_name(), topic));
    uint32_t last = 0;  // the notifier's sequence when it was registered
    uint64_t ticks = 0;
    const bool watched = n.watchdog.has_value() || n.is_rt;
    uint32_t idle = 0;
    Nanos timeout = kInitialWait;
    mark_thread_ready();
    while (keeps_running(running)) {
        primitives::honor_safe_state_request(n, m);
        if (!may_tick(n, running)) {
            // Pending notifications stay counted in the sequence.
            (void)running->sleep_until(mono_now() + kGateSleep);
            continue;
        }
        const uint32_t seen = notifier->sequence.load(std::memory_order_acquire);
        if (seen != last) {
            uint32_t pending = seen - last;
            last = seen;
            while (pending > 0 && keeps_running(running) && may_tick(n, running)) {
                pending -= 1;
                if (n.skip_next) {
                    n.skip_next = false;  // this notification is the skipped tick
                    continue;
                }
                if (!health_admits(n, m)) continue;  // an isolated node's notification passes
                if (event_tick(n, ticks, running, m)) break;
            }
            // Notifications not handled (gate closed, run ending) stay pending.
            last -= pending;
            idle = 0;
            timeout = kInitialWait;
            continue;
        }
        (void)notifier->wait(last, timeout, running.get());
        if (idle != UINT32_MAX) idle += 1;
        if (idle > kIdleBeforeGrowth && !watched) timeout = std::min(2 * timeout, kMaxWait);
    }
    if (n.initialized) primitives::honor_safe_state_request(n, m);
    if (m.verbose) sys::print_line(fmt::format("[Event] Watcher for '{}' stopped after {} ticks", n.node_name(), ticks));
    return n;
}

NodeList EventExecutor::join_all(const StopDeadline& deadline) {
    // A watcher that read the running flag just before it was cleared may
    // go to sleep after a wake-up: wake again every millisecond until every
    // watcher has ended (or the join limit is near).
    for (;;) {
        for (const auto& notifier : notifiers_) notifier->wake_all();
        const bool all_done = std::all_of(handles_.begin(), handles_.end(), [](const auto& h) { return h.finished(); });
        if (all_done || mono_now() >= deadline.at) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    NodeList nodes;
    ExecutorThread<RegisteredNode>::Late late;
    if (auto give_back = give_back_late(late_returns_, "[Event]")) {
        late = [give_back = std::move(give_back)](RegisteredNode n) {
            NodeList one;
            one.push_back(std::move(n));
            give_back(std::move(one));
        };
    }
    for (auto& handle : handles_) {
        if (auto node = join_with_timeout(std::move(handle), "Event", deadline, late)) nodes.push_back(std::move(*node));
    }
    handles_.clear();
    notifiers_.clear();
    for (RegisteredNode& n : unwatched_) nodes.push_back(std::move(n));
    unwatched_.clear();
    return nodes;
}

NodeList EventExecutor::stop(const StopDeadline& deadline) {
    NodeList nodes = join_all(deadline);
    stopped_ = true;
    // The lines its watchers left in the diagnostics ring are printed before
    // the run goes on to end: none comes after the run, or is lost with a
    // program that ends right after it.
    rt_diag_drain();
    if (verbose_) sys::print_line(fmt::format("[Event] Stopped ({} nodes returning to scheduler)", nodes.size()));
    return nodes;
}

EventExecutor::~EventExecutor() {
    if (stopped_) return;
    for (RegisteredNode& n : join_all(StopDeadline::from_now())) {
        if (n.initialized && !n.shut_down) (void)catch_panic([&] { (void)n.node->shutdown(); });
    }
}

}  // namespace tavik
