// Ctrl+C (SIGINT) and SIGTERM while scheduler runs are active.
//
// The first active run installs both handlers and the last one to end puts
// back the handlers that were there before (the host interpreter's own
// SIGINT handling, for instance). SIGTERM only raises SIGTERM_RECEIVED, which
// every run loop polls. SIGINT writes one byte into a pipe; a thread of the
// process ("tavik-ctrl-c", started once per process) reads it and, on an
// ordinary thread, prints "Ctrl+C received! ...", clears the running flag of
// every active run and starts a force-terminate thread: if runs are still
// active after the force-terminate delay (6 s), it prints "Force terminating
// - cleaning up session...", sweeps stale shared memory and ends the process
// with status 130. The last run to end calls every pending force termination
// off. A Ctrl+C that reaches the thread after every run has ended goes to the
// handler that was put back.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

namespace tavik {

// Registers an active run whose `running` flag Ctrl+C clears; returns its
// registration. Installs the handlers when no other run is active (and then
// clears SIGTERM_RECEIVED). A handler that cannot be installed is reported
// with "Warning: Failed to set signal handler: {}" and the run goes on.
uint64_t enter_signal_handling(std::shared_ptr<std::atomic<bool>> running);

// Ends a registration. The last one restores the previous handlers and calls
// off every pending force termination.
void leave_signal_handling(uint64_t registration);

// The delay between Ctrl+C and forced termination (tests shorten it).
void set_force_terminate_delay(std::chrono::nanoseconds delay);

// Exit status of a forced termination (128 + SIGINT).
inline constexpr int kForcedExitStatus = 130;

}  // namespace tavik
