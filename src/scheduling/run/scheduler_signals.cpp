// A call's signal state and a run's crash reporting: the process's crash
// reporter takes this scheduler as its context; the call that runs the
// scheduler owns its signal state (call_signals.hpp) from its first step to
// its return, and a forced exit meanwhile removes the files of the process's
// runs (run_files.hpp).
#include <algorithm>

#include "scheduling/run/run_files.hpp"
#include "scheduling/run/scheduler.hpp"
#include "scheduling/telemetry/crash_report.hpp"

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

void Scheduler::arm_forced_exit_cleanup(const std::shared_ptr<CallSignals>& given) {
    if (monitors.run_files) {
        std::vector<std::string> names;
        for (const RegisteredNode& n : nodes) names.push_back(n.node_name());
        for (const PresenceEntry& e : discovery.presence()) names.push_back(e.name);
        std::sort(names.begin(), names.end());
        names.erase(std::unique(names.begin(), names.end()), names.end());
        monitors.run_files->set_nodes(std::move(names));
    }
    const std::shared_ptr<CallSignals>& call = given ? given : run_state.call();
    if (!call || !call->takes_signals()) return;
    // The process ends: the files of every run it has go, this call's and
    // those of its other schedulers (of the same name among them, which
    // hold the same control topic: the last of them removes it).
    call->set_forced_exit_cleanup([] { remove_all_run_files(); });
    // Not kept alive for it: its call unlists it as it returns.
    call->set_unfinished_node([files = std::weak_ptr<RunFiles>(monitors.run_files)]() -> std::optional<std::string> {
        const std::shared_ptr<RunFiles> f = files.lock();
        return f ? f->in_shutdown() : std::nullopt;
    });
}

}  // namespace tavik
