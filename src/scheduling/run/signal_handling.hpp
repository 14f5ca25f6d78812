// Ctrl+C (SIGINT) and SIGTERM while scheduler runs are active.
//
// A run registers from its very start, for SIGTERM, and takes Ctrl+C from
// its loop's start (before, Ctrl+C reaches the host interpreter's own
// handling, which interrupts a node's init). The first registration
// installs the SIGTERM handler and the last one to end puts back the one
// that was there before; the Ctrl+C handler is in place while a run takes
// Ctrl+C. Each signal writes one byte into a pipe; a thread of the process
// ("tavik-ctrl-c", started once per process) reads it and acts on an
// ordinary thread. Ctrl+C: it prints "Ctrl+C received! ...", clears the
// running flag of every run that takes it (noting that Ctrl+C stopped it,
// for the run to report) and starts a force-terminate thread. SIGTERM: the
// handler raises SIGTERM_RECEIVED, which every run polls (its loop, and
// between two nodes' init), and the thread starts a force-terminate thread,
// so a run stuck where it never polls is ended too. If runs are still
// active after the force-terminate delay (6 s), that thread prints "Force
// terminating - cleaning up session...", removes what the active runs made
// (each run's forced-exit cleanup), puts back the host changes of real-time
// chains, sweeps stale shared memory and ends the process with status 130
// (Ctrl+C) or 143 (SIGTERM). The last run to end calls every pending force
// termination off. A Ctrl+C that reaches the thread once no run takes it
// goes to the handler that was put back; a SIGTERM is always a run's.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "core/run_flag.hpp"

namespace tavik {

// Registers an active run, for SIGTERM and, with `ctrl_c`, for Ctrl+C, which
// then clears its `running` flag; returns its registration. Installs the
// SIGTERM handler when no other run is active (and then clears
// SIGTERM_RECEIVED), and with `ctrl_c` the Ctrl+C handler when no other run
// takes Ctrl+C. A Ctrl+C handler that cannot be installed is reported with
// "Warning: Failed to set signal handler: {}" and the run goes on.
uint64_t enter_signal_handling(RunningFlag running, bool ctrl_c = true);

// From now on Ctrl+C stops the registered run `registration` too (installing
// the Ctrl+C handler as enter_signal_handling does).
void take_ctrl_c(uint64_t registration);

// Ends a registration. The Ctrl+C handler goes once no run takes Ctrl+C; the
// last registration to end restores the previous SIGTERM handler and calls
// off every pending force termination.
void leave_signal_handling(uint64_t registration);

// Whether Ctrl+C has cleared the running flag of the registered run
// `registration`; false once the registration has ended.
bool interrupted_by_ctrl_c(uint64_t registration);

// What the forced exit does for the registered run before the process ends
// (replacing what was given before): remove the files the run made, which
// its own end does otherwise. It runs on the force-terminate thread while
// the run's threads may be stuck anywhere, so it touches only what it holds.
void set_forced_exit_cleanup(uint64_t registration, std::function<void()> cleanup);

// The delay between Ctrl+C and forced termination (tests shorten it).
void set_force_terminate_delay(std::chrono::nanoseconds delay);

// Exit status of a forced termination after Ctrl+C (128 + SIGINT) and after
// SIGTERM (128 + SIGTERM).
inline constexpr int kForcedExitStatus = 130;
inline constexpr int kForcedTermExitStatus = 143;

}  // namespace tavik
