#include "scheduling/run/watchdog_thread.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>

#include "core/format.hpp"
#include "scheduling/run/estop_safing.hpp"
#include "sys/terminal.hpp"
#include "sys/thread_name.hpp"

namespace tavik {

using namespace std::chrono_literals;

WatchdogThread::Nanos WatchdogThread::interval_for(Nanos shortest) noexcept {
    return std::clamp<Nanos>(shortest / 4, 1ms, 100ms);
}

std::unique_ptr<WatchdogThread> WatchdogThread::start(std::shared_ptr<SafetyMonitor> monitor,
                                                      std::shared_ptr<NodeControlMap> control_map,
                                                      std::vector<std::string> executor_nodes, RunningFlag running,
                                                      std::shared_ptr<LoopTime> time) {
    if (!monitor) return nullptr;
    const std::optional<Nanos> shortest = monitor->shortest_watchdog_timeout();
    if (!shortest) return nullptr;
    std::unique_ptr<WatchdogThread> w(new WatchdogThread());
    w->monitor_ = std::move(monitor);
    w->control_map_ = std::move(control_map);
    w->executor_nodes_ = std::move(executor_nodes);
    w->running_ = std::move(running);
    w->time_ = std::move(time);
    try {
        w->thread_ = sys::OwnedThread([raw = w.get(), interval = interval_for(*shortest)] { raw->run(interval); });
    } catch (const std::system_error& e) {
        sys::print_line(fmt::format("[SCHEDULER] Watchdog thread could not start: {} (watchdogs are checked by the "
                                    "loop only)",
                                    e.what()));
        return nullptr;
    }
    return w;
}

WatchdogThread::~WatchdogThread() {
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void WatchdogThread::run(Nanos interval) {
    sys::set_current_thread_name("tavik-watchdog");
    SafetyMonitor::WatchdogReport report;
    for (;;) {
        {
            // Held only while it waits: a fork() beside it takes it at once.
            sys::ForkSafeCondition::Lock lock(mutex_);
            if (wake_.wait_for(lock, interval, [&] { return stop_; })) return;
        }
        if (monitor_->emergency_stop_latched()) return;  // the loop or an executor acts on it
        monitor_->check_watchdogs_graduated(report, mono_ns(time_->now()));
        if (!monitor_->emergency_stop_latched()) continue;
        // A node on an executor holds only its own thread: it is isolated
        // and its line printed as the loop would, by whichever of the two
        // grades it first. A node of the scheduler's own thread caught here
        // may hold that thread inside its tick, and the run ends only once it
        // is free; the loop safes it then.
        std::string names;
        bool any_critical = false;
        for (const auto& [name, severity] : report) {
            if (severity != WatchdogSeverity::Critical) continue;
            any_critical = true;
            if (std::find(executor_nodes_.begin(), executor_nodes_.end(), name) != executor_nodes_.end()) {
                if (control_map_) {
                    isolate_executor_node(*control_map_, name);
                    continue;
                }
            }
            names += names.empty() ? name : ", " + name;
        }
        if (!any_critical) return;  // latched elsewhere meanwhile: whoever latched it acts on it
        if (!names.empty()) {
            sys::print_line(fmt::format(" Watchdog critical: '{}' (3x timeout) — EMERGENCY STOP; the nodes on executors "
                                        "enter their safe state and the run ends when the scheduler thread is free "
                                        "again",
                                        names));
        }
        request_executor_safe_states(monitor_, control_map_, executor_nodes_);
        // Pairs with the acquire loads of the loop and every executor.
        running_->store(false, std::memory_order_release);
        return;
    }
}

}  // namespace tavik
