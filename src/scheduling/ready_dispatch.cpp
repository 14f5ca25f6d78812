// Parallel ready-dispatch: the due main-thread nodes of one cycle tick in
// dependency order on short-lived worker threads, a node only after every
// due node it depends on has finished its tick, independent nodes at the
// same time. Gating and preparation happen on the scheduler's thread before
// the workers start, outcome handling after they have all been joined.
#include <sched.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

#include "core/node_context.hpp"
#include "core/tick_context.hpp"
#include "scheduling/scheduler.hpp"

namespace tavik {

namespace {

using Nanos = std::chrono::nanoseconds;

// Positions whose dependencies are all satisfied.
class ReadyQueue {
public:
    void push(size_t position) {
        {
            std::lock_guard lock(mutex_);
            queue_.push_back(position);
        }
        cv_.notify_one();
    }
    // The next position, or nothing after `timeout`.
    std::optional<size_t> pop_for(Nanos timeout) {
        std::unique_lock lock(mutex_);
        if (!cv_.wait_for(lock, timeout, [&] { return !queue_.empty(); })) return std::nullopt;
        const size_t p = queue_.front();
        queue_.pop_front();
        return p;
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<size_t> queue_;
};

// What a worker needs to set a node's tick context; taken on the scheduler's
// thread.
struct NodeTickContext {
    std::shared_ptr<const std::string> name;
    std::optional<Nanos> budget;
    uint64_t tick = 0;
    Nanos elapsed{0};
    ClockInstant now = 0;
    Nanos period{0};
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
    if (!graph || nodes.empty()) return;
    const size_t n = nodes.size();
    if (graph->node_count() != n) {
        // Never reached after a refresh; a graph over another list must not
        // index this one.
        build_dependency_graph_inner(true);
        if (!graph || graph->node_count() != n) return;
    }
    const std::vector<std::vector<size_t>> dependents = graph->dependents;
    const std::vector<uint64_t> in_degree = graph->in_degree;

    std::vector<bool> due(n, false);
    for (size_t i = 0; i < n; ++i) due[i] = should_tick_node(i, filter);
    for (size_t i = 0; i < n; ++i) {
        if (due[i]) prepare_node_tick(i);
    }
    std::vector<std::optional<NodeTickContext>> contexts(n);
    for (size_t i = 0; i < n; ++i) {
        if (!due[i]) continue;
        RegisteredNode& node = nodes[i];
        if (!node.info) {
            due[i] = false;  // prepared, never ticked, and holds nobody back
            continue;
        }
        NodeInfo& info = *node.info;
        info.tick_started_at = now();
        if (info.state == NodeState(NodeState::Kind::Uninitialized)) {
            info.set_state(NodeState::Kind::Initializing);
            info.set_state(NodeState::Kind::Running);
        }
        contexts[i] = NodeTickContext{node.name,       node.budget,   info.metrics.total_ticks,
                                      clock->elapsed(), clock->now(), node.period_or(tick_period)};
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
    const std::shared_ptr<Clock> tick_clock = clock;

    auto worker = [&] {
        // Acquire pairs with the release increment below: a worker that sees
        // every tick done leaves.
        while (done.load(std::memory_order_acquire) < total) {
            const std::optional<size_t> popped = ready.pop_for(std::chrono::milliseconds(1));
            if (!popped) continue;
            const size_t p = *popped;
            const NodeTickContext& ctx = *contexts[p];
            set_node_context(*ctx.name, ctx.tick);
            set_tick_context(*ctx.name, ctx.tick, tick_clock, ctx.period, ctx.elapsed, ctx.now, ctx.budget);
            const MonoInstant start = now();
            std::optional<PanicPayload> panic;
            {
                const CaptureScope capture(nodes[p].recorder.get());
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
                // the dependent's tick on whichever worker runs it.
                if (due[d] && remaining[d].fetch_sub(1, std::memory_order_acq_rel) == 1) ready.push(d);
            }
            done.fetch_add(1, std::memory_order_release);
        }
    };

    const size_t wanted = std::min(usable_cpus(), total);
    std::vector<std::thread> workers;
    workers.reserve(wanted);
    for (size_t w = 0; w < wanted; ++w) {
        try {
            workers.emplace_back(worker);
        } catch (const std::system_error&) {
            break;  // fewer workers; this thread makes up for them below
        }
    }
    // Without a single worker thread the scheduler's thread ticks the nodes
    // itself, in the same order: no due node is left out.
    if (workers.empty()) worker();
    for (std::thread& t : workers) t.join();

    for (TickOutput& out : results) {
        (void)process_tick_result(out.position, out.started, out.duration, std::move(out.panic));
    }
}

}  // namespace tavik
