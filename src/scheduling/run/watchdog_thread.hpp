// WatchdogThread ("tavik-watchdog"): watches a run's watchdogs while the
// scheduler's thread may be held inside a node's tick.
//
// The run loop grades the watchdogs once per cycle and acts on its own nodes
// (its per-cycle safety check), but a main-thread node hung inside
// its tick keeps the loop from ever reaching that check. This thread grades
// them on its own, a few times per shortest time-out: when a watchdog passes
// three times its time-out the monitor latches the emergency stop; the
// thread then asks every node on an executor to enter its safe state (their
// own threads do it, before and as they stop) and clears the running flag so
// that the executors end and the loop stops as soon as it gets back. The
// scheduler's own nodes are safed by the loop when it gets back. A node on
// an executor that it catches is isolated, and said to be, as the loop would
// (isolate_executor_node): the same lines whichever of the two grades first.
//
// It starts with a run that has watchdogs and is stopped and joined when the
// run's loop ends; it touches no node, only the monitor, the control map
// and the running flag, all shared and thread-safe.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "core/loop_time.hpp"
#include "scheduling/executors/executors.hpp"
#include "scheduling/executors/node_control_map.hpp"
#include "scheduling/safety/safety_monitor.hpp"
#include "sys/fork_safe.hpp"
#include "sys/owned_thread.hpp"

namespace tavik {

class WatchdogThread {
public:
    using Nanos = std::chrono::nanoseconds;

    // Nothing when the monitor has no watchdog or the thread cannot start.
    // `executor_nodes` names the run's nodes on executors.
    static std::unique_ptr<WatchdogThread> start(std::shared_ptr<SafetyMonitor> monitor,
                                                 std::shared_ptr<NodeControlMap> control_map,
                                                 std::vector<std::string> executor_nodes, RunningFlag running,
                                                 std::shared_ptr<LoopTime> time);
    WatchdogThread(const WatchdogThread&) = delete;
    WatchdogThread& operator=(const WatchdogThread&) = delete;
    // Stops the thread and joins it.
    ~WatchdogThread();

    // How often a watchdog with the shortest time-out `shortest` is graded:
    // a quarter of it, within 1 ms and 100 ms.
    static Nanos interval_for(Nanos shortest) noexcept;

private:
    WatchdogThread() = default;
    void run(Nanos interval);

    std::shared_ptr<SafetyMonitor> monitor_;
    std::shared_ptr<NodeControlMap> control_map_;
    std::vector<std::string> executor_nodes_;
    RunningFlag running_;
    std::shared_ptr<LoopTime> time_;
    // A fork() child's copy has no thread (sys::OwnedThread) and a lock and
    // condition of its own: destroying it waits for nothing.
    sys::ForkSafeMutex mutex_;
    sys::ForkSafeCondition wake_;
    bool stop_ = false;  // under mutex_
    sys::OwnedThread thread_;
};

}  // namespace tavik
