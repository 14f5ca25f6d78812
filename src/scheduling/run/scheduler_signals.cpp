// A run's crash reporting and signal handling: the process's crash reporter
// takes this scheduler as its context, and Ctrl+C and SIGTERM stop this run
// until it ends.
#include "scheduling/run/scheduler.hpp"
#include "scheduling/run/signal_handling.hpp"
#include "scheduling/telemetry/crash_report.hpp"

namespace tavik {

void Scheduler::install_panic_hook() { set_crash_report_context(settings.name, monitors.black_box); }

void Scheduler::setup_signal_handlers() {
    restore_signal_handlers();
    run_state.set_signal_registration(enter_signal_handling(run_state.running()));
}

void Scheduler::restore_signal_handlers() {
    if (run_state.signal_registration() == 0) return;
    leave_signal_handling(run_state.signal_registration());
    run_state.set_signal_registration(0);
}

}  // namespace tavik
