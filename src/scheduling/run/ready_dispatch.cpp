// Parallel ready-dispatch: the due main-thread nodes of one cycle tick in
// dependency order, a node only after every due node it depends on has
// finished its tick, independent nodes at the same time on the run's
// persistent worker threads (the scheduler's thread working beside them).
// When every due node ticks under the one process-wide lock (Python nodes),
// nothing could run at once: the scheduler's thread ticks them all, in the
// same dependency order, and no worker is woken. Gating and preparation
// happen on the scheduler's thread before the ticks, outcome handling after
// the last one.
#include <fmt/format.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

#include "core/node_context.hpp"
#include "core/run_flag.hpp"
#include "core/tick_context.hpp"
#include "scheduling/executors/tick_traffic.hpp"
#include "scheduling/run/dispatch_pool.hpp"
#include "scheduling/run/scheduler.hpp"
#include "sys/terminal.hpp"

namespace tavik {

namespace {

using Nanos = std::chrono::nanoseconds;

// Positions whose dependencies are all satisfied. A worker waits for one
// until the dispatch's last tick closes the queue; nothing waits on a timer.
class ReadyQueue {
public:
    void push(size_t position) {
        {
            std::lock_guard lock(mutex_);
            queue_.push_back(position);
        }
        cv_.notify_one();
    }
    // The next position, or nothing once the queue is closed and empty.
    std::optional<size_t> pop() {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [&] { return closed_ || !queue_.empty(); });
        if (queue_.empty()) return std::nullopt;
        const size_t p = queue_.front();
        queue_.pop_front();
        return p;
    }
    void close() {
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
        }
        cv_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<size_t> queue_;
    bool closed_ = false;
};

struct TickOutput {
    size_t position = 0;
    MonoInstant started;
    Nanos duration{0};
    std::optional<PanicPayload> panic;
};

size_t usable_cpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof(set), &set) != 0) return 4;
    const int n = CPU_COUNT(&set);
    return n > 0 ? static_cast<size_t>(n) : 4;
}

}  // namespace

void Scheduler::execute_ready_dispatch(const NodeFilter& filter) {
    if (!nodes.graph() || nodes.empty()) return;
    const size_t n = nodes.size();
    if (nodes.graph()->node_count() != n) {
        // Never reached after a refresh; a graph over another list must not
        // index this one.
        build_dependency_graph_inner(true);
        if (!nodes.graph() || nodes.graph()->node_count() != n) return;
    }
    const std::vector<std::vector<size_t>>& dependents = nodes.graph()->dependents;
    const std::vector<uint64_t>& in_degree = nodes.graph()->in_degree;

    std::vector<bool> due(n, false);
    for (size_t i = 0; i < n; ++i) due[i] = should_tick_node(i, filter);
    for (size_t i = 0; i < n; ++i) {
        if (due[i]) prepare_node_tick(i);
    }
    // What a worker needs to set a node's tick context, taken here.
    std::vector<std::optional<TickStart>> contexts(n);
    bool all_under_process_lock = true;
    // One reading of each clock for the whole dispatch: its ticks start
    // together (a clock's elapsed time is its now on the same axis).
    const MonoInstant dispatched = now();
    const ClockInstant at = run_state.clock()->now();
    for (size_t i = 0; i < n; ++i) {
        if (!due[i]) continue;
        RegisteredNode& node = nodes[i];
        if (!node.info) {
            due[i] = false;  // prepared, never ticked, and holds nobody back
            continue;
        }
        mark_tick_started(node, dispatched);
        contexts[i] = tick_start_at(node, at, node.period_or(run_state.tick_period()));
        if (!node.node->ticks_under_process_lock()) all_under_process_lock = false;
    }

    // A node that does not tick counts as already finished for its dependents.
    auto remaining = std::make_unique<std::atomic<uint64_t>[]>(n);
    for (size_t i = 0; i < n; ++i) remaining[i].store(in_degree[i], std::memory_order_relaxed);
    for (size_t i = 0; i < n; ++i) {
        if (due[i]) continue;
        for (size_t d : dependents[i]) remaining[d].fetch_sub(1, std::memory_order_relaxed);
    }
    ReadyQueue ready;
    size_t total = 0;
    for (size_t i = 0; i < n; ++i) {
        if (!due[i]) continue;
        total += 1;
        if (remaining[i].load(std::memory_order_relaxed) == 0) ready.push(i);
    }
    if (total == 0) return;

    std::atomic<size_t> done{0};
    std::mutex results_mutex;
    std::vector<TickOutput> results;  // in the order the ticks finished
    results.reserve(total);
    const std::shared_ptr<Clock> tick_clock = run_state.clock();
    const RunStop* const loop_stop = run_state.loop_stop();

    const auto tick_ready = [&] {
        while (const std::optional<size_t> popped = ready.pop()) {
            const size_t p = *popped;
            // A tick forked and this is the child: the cycle's ticks are
            // the parent's.
            if (run_state.forked_during_call()) {
                ready.close();
                return;
            }
            enter_tick(*contexts[p], tick_clock);
            const MonoInstant start = now();
            std::optional<PanicPayload> panic;
            {
                const CaptureScope capture(nodes[p].recorder.get());
                const TickTraffic traffic(&*nodes[p].info);
                const TickStopScope stopping(loop_stop);
                panic = catch_panic([&] { nodes[p].node->tick(); });
            }
            const Nanos duration = mono_since(start, now());
            clear_node_tick_context();
            {
                std::lock_guard lock(results_mutex);
                results.push_back(TickOutput{p, start, duration, std::move(panic)});
            }
            for (size_t d : dependents[p]) {
                // Acquire-release: everything this tick did happens before
                // the dependent's tick on whichever thread runs it.
                if (due[d] && remaining[d].fetch_sub(1, std::memory_order_acq_rel) == 1) ready.push(d);
            }
            // The last tick wakes every waiting worker: the dispatch is over.
            if (done.fetch_add(1, std::memory_order_acq_rel) + 1 == total) ready.close();
        }
    };
    const std::function<void()> work = [&] {
        try {
            tick_ready();
        } catch (...) {
            // The ticks that waited for this one never become ready: the
            // other threads finish what is queued and return.
            ready.close();
            throw;
        }
    };

    // Independent ticks run at once on at most as many threads as there are
    // usable CPUs and due nodes, this thread being one of them.
    const size_t threads = all_under_process_lock ? 1 : std::min(usable_cpus(), total);
    std::optional<std::string> failed;
    try {
        if (threads <= 1) {
            work();
        } else {
            run_state.dispatch_pool().run(threads - 1, work);
        }
    } catch (const std::exception& e) {
        failed = e.what();
    } catch (...) {
        failed = "unknown error";
    }

    if (run_state.forked_during_call()) return;
    for (TickOutput& out : results) {
        // The tick's own start, not the dispatch's: its duration is its own.
        if (NodeInfo* info = nodes[out.position].info ? &*nodes[out.position].info : nullptr) {
            info->tick_started_at = out.started;
        }
        (void)process_tick_result(out.position, out.started, out.duration, std::move(out.panic));
    }
    if (failed) {
        // Every thread has returned; the run ends the ordinary way.
        sys::print_line(fmt::format("[SCHEDULER] Ready dispatch failed: {} — stopping the run", *failed));
        run_state.set_stop_cause(fmt::format("Ready dispatch failed: {}", *failed));
        run_state.stop();
    }
}

}  // namespace tavik
