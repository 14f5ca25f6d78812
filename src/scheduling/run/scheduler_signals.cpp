// A run's crash reporting and signal handling: the process's crash reporter
// takes this scheduler as its context, SIGTERM stops this run from its start
// and Ctrl+C from its loop's start, until it ends; a forced exit meanwhile
// removes the presence files and the control topic the run made.
#include <algorithm>

#include "scheduling/discovery/node_presence.hpp"
#include "scheduling/run/run_signals.hpp"
#include "scheduling/run/scheduler.hpp"
#include "scheduling/run/signal_handling.hpp"
#include "scheduling/telemetry/crash_report.hpp"
#include "topic/topic.hpp"

namespace tavik {

void Scheduler::install_panic_hook() { set_crash_report_context(settings.name, monitors.black_box); }

void Scheduler::enter_sigterm_handling() {
    restore_signal_handlers();
    run_state.set_signal_registration(enter_signal_handling(run_state.running(), false));
}

void Scheduler::setup_signal_handlers() {
    if (run_state.signal_registration() == 0) {
        run_state.set_signal_registration(enter_signal_handling(run_state.running()));
        return;
    }
    take_ctrl_c(run_state.signal_registration());
}

bool Scheduler::sigterm_ends_run() const {
    // Pairs with the release store of the SIGTERM handler.
    return run_state.signal_registration() != 0 && sigterm_received().load(std::memory_order_acquire);
}

void Scheduler::arm_forced_exit_cleanup() {
    if (run_state.signal_registration() == 0) return;
    std::vector<std::string> names;
    for (const RegisteredNode& n : nodes) names.push_back(n.node_name());
    for (const PresenceEntry& e : discovery.presence()) names.push_back(e.name);
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    // Copies: the forced exit may come while this thread is anywhere.
    std::shared_ptr<ShmRegion> control;
    if (monitors.control_topic) control = monitors.control_topic->ring().region_ptr();
    set_forced_exit_cleanup(run_state.signal_registration(), [names = std::move(names), control] {
        for (const std::string& name : names) (void)NodePresence::remove_if_written_here(name);
        if (control) control->remove_if_last_holder();
    });
}

void Scheduler::restore_signal_handlers() {
    if (run_state.signal_registration() == 0) return;
    leave_signal_handling(run_state.signal_registration());
    run_state.set_signal_registration(0);
}

}  // namespace tavik
