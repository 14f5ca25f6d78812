// A call's signal state and a run's crash reporting: the process's crash
// reporter takes this scheduler as its context; the call that runs the
// scheduler owns its signal state (call_signals.hpp) from its first step to
// its return, and a forced exit meanwhile removes the presence files and
// the control topic the run made.
#include <algorithm>

#include "scheduling/discovery/node_presence.hpp"
#include "scheduling/run/scheduler.hpp"
#include "scheduling/telemetry/crash_report.hpp"
#include "topic/topic.hpp"

namespace tavik {

void Scheduler::install_panic_hook() { set_crash_report_context(settings.name, monitors.black_box); }

void Scheduler::open_call(CallSignals::Policy policy) {
    run_state.begin_call();
    run_state.set_call(CallSignals::open(policy, run_state.running()));
}

void Scheduler::close_call() {
    const std::shared_ptr<CallSignals> call = run_state.take_call();
    if (!call) return;
    call->close();
    if (std::optional<std::string> late = call->late_cause()) run_state.settle_late_cause(std::move(*late));
}

bool Scheduler::call_ending() {
    const std::shared_ptr<CallSignals>& call = run_state.call();
    return call && call->ending();
}

void Scheduler::arm_forced_exit_cleanup() {
    const std::shared_ptr<CallSignals>& call = run_state.call();
    if (!call || !call->takes_signals()) return;
    std::vector<std::string> names;
    for (const RegisteredNode& n : nodes) names.push_back(n.node_name());
    for (const PresenceEntry& e : discovery.presence()) names.push_back(e.name);
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    // Copies: the forced exit may come while this thread is anywhere.
    std::shared_ptr<ShmRegion> control;
    if (monitors.control_topic) control = monitors.control_topic->ring().region_ptr();
    call->set_forced_exit_cleanup([names = std::move(names), control] {
        for (const std::string& name : names) (void)NodePresence::remove_if_written_here(name);
        if (control) control->remove_if_last_holder();
    });
}

}  // namespace tavik
