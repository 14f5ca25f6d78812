// EventExecutor: one watcher thread "tavik-event-<node>" per event-triggered
// node. start() registers the node's EventNotifier under the node's name and
// its topic's name before the watcher starts, so every send on the topic
// from then on bumps the notifier and wakes the watcher; the watcher runs
// one tick per notification (notifications are never
// merged), doing the per-tick bookkeeping itself. Between events it sleeps on
// the notifier with a time-out of 1 ms that doubles up to 32 ms while an
// unwatched node stays idle. start() returns once every watcher watches: the
// run's watchdogs, fed once its executors have started, never count the
// time a loaded machine took to start a watcher.
//
// A node whose failure back-off or restart holds it back keeps its pending
// notifications and catches up, one tick each, when the gate opens.
//
// Nodes that cannot be watched (another class, a watcher that cannot be
// created) are reported at start and handed back by stop(), so the scheduler
// shuts them down with the others. stop() wakes every watcher and joins them
// by the run's one stop deadline (join_with_timeout.hpp); a watcher still in
// a tick then is left behind, and its node comes back through the run's
// LateReturns once that tick returns.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/event_notifier.hpp"
#include "scheduling/executors/executors.hpp"
#include "scheduling/executors/join_with_timeout.hpp"
#include "scheduling/executors/late_returns.hpp"

namespace tavik {

class EventExecutor final : public Executor {
public:
    // Starts a watcher thread named `name` running `body`, or throws
    // std::system_error when no thread can be made; ExecutorThread::spawn
    // when none is given.
    using WatcherSpawn =
        std::function<ExecutorThread<RegisteredNode>(std::string name, std::function<RegisteredNode()> body)>;

    // Returns once every watcher started watches.
    static std::unique_ptr<EventExecutor> start(NodeList nodes, RunningFlag running, SharedMonitors monitors,
                                                const WatcherSpawn& spawn = {});

    // Wakes and joins the watchers (the running flag is cleared first by the
    // owner); returns the nodes of those that ended in time, then the nodes
    // that were never watched.
    using Executor::stop;
    NodeList stop(const StopDeadline& deadline) override;
    // Joins as stop() does and shuts the returned nodes down itself.
    ~EventExecutor() override;

private:
    EventExecutor() = default;
    NodeList join_all(const StopDeadline& deadline);

    std::vector<ExecutorThread<RegisteredNode>> handles_;
    std::vector<std::shared_ptr<EventNotifier>> notifiers_;
    NodeList unwatched_;
    std::shared_ptr<LateReturns> late_returns_;
    bool stopped_ = false;
    bool verbose_ = true;  // the run's verbose flag: start and stop lines
};

// The body of a watcher thread, given a notifier that was registered (when
// the node has information) while its sequence was still 0; returns the node.
RegisteredNode event_watcher(RegisteredNode node, const std::string& topic, std::shared_ptr<EventNotifier> notifier,
                             const RunningFlag& running, const SharedMonitors& monitors);

}  // namespace tavik
