// Steps of a run whose work belongs to neighbouring parts of the scheduler
// that are not part of this build yet: operator control commands, crash
// reports and Ctrl+C handling, the JSON registry and the presence refresh.
// The loop calls them at their places; they do the least the loop needs.
#include "scheduling/run_signals.hpp"
#include "scheduling/scheduler.hpp"

namespace tavik {

// Operator commands arrive on the control topic, which runs do not open yet.
void Scheduler::process_control_commands() {}

// Crash reports are not written yet.
void Scheduler::install_panic_hook() {}

// Ctrl+C keeps the process's default handling; a run starts with no SIGTERM
// pending.
void Scheduler::setup_signal_handlers() { sigterm_received().store(false, std::memory_order_release); }

// The JSON registry file is not written yet.
void Scheduler::update_json_registry() {}
void Scheduler::snapshot_state_to_registry() {}
void Scheduler::remove_json_registry() {}

// Counts the scheduler's ticks; presence files are not refreshed yet.
void Scheduler::advance_tick() { tick_count += 1; }

}  // namespace tavik
