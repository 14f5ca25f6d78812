#include "scheduling/executors/single_thread_executor.hpp"

#include <fmt/format.h>

#include <memory>
#include <system_error>

#include "scheduling/executors/node_groups.hpp"
#include "scheduling/executors/rt_diag.hpp"
#include "sys/terminal.hpp"

namespace tavik {

namespace {

// What a thread told that its run lets go of it has to end, when it is not
// in a tick of its own: the time to let go of the ticks its pool threads are
// still in, and to go back with its other nodes (tick_handoff.hpp).
constexpr std::chrono::seconds kHandOver{1};

}  // namespace

void SingleThreadExecutor::launch(std::string thread_name, ThreadBody body, NodeList nodes, RunningFlag running,
                                  std::chrono::nanoseconds tick_period, SharedMonitors monitors) {
    start_rt_diag_drain();
    sort_by_order(nodes);
    late_returns_ = monitors.late_returns;
    // The nodes stay here until the thread exists.
    auto held = std::make_shared<NodeList>(std::move(nodes));
    try {
        handle_.emplace(ExecutorThread<NodeList>::spawn(
            thread_name, [held, body, running = std::move(running), tick_period, monitors = std::move(monitors)] {
                return body(std::move(*held), running, tick_period, monitors, *LoopTime::system());
            }));
    } catch (const std::system_error& e) {
        sys::print_line(fmt::format("{} ERROR: Failed to spawn thread '{}': {} — its nodes are not ticked", tag_,
                                    thread_name, e.what()));
        unstarted_ = std::move(*held);
        return;
    }
    // The thread is about to tick before the run goes on: the run's
    // watchdogs, fed once its executors have started, count from then.
    handle_->wait_until_ready();
}

NodeList SingleThreadExecutor::stop(const StopDeadline& deadline) {
    if (unstarted_) {
        NodeList nodes = std::move(*unstarted_);
        unstarted_.reset();
        return nodes;
    }
    if (!handle_) {
        sys::print_line(fmt::format("{} Warning: thread handle already consumed — nothing to join", tag_));
        return {};
    }
    ExecutorThread<NodeList> handle = std::move(*handle_);
    handle_.reset();
    NodeList nodes =
        join_with_timeout(std::move(handle), label_, deadline, give_back_late(late_returns_, tag_), kHandOver)
            .value_or(NodeList{});
    // What its thread left in the diagnostics ring is printed before the run
    // goes on to end, as the real-time executor's is.
    rt_diag_drain();
    return nodes;
}

SingleThreadExecutor::~SingleThreadExecutor() {
    if (!handle_) return;
    (void)join_with_timeout(std::move(*handle_), label_, StopDeadline::from_now(), ExecutorThread<NodeList>::Late{});
}

}  // namespace tavik
