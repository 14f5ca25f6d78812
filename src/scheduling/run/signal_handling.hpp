// Ctrl+C (SIGINT) and SIGTERM while run calls are open.
//
// A run call registers when it opens and leaves when it closes
// (call_signals.hpp); while any run is registered, the process's Ctrl+C and
// SIGTERM are the runs'. The first registration installs both handlers, the
// last one to leave puts back what was there before (or what the program
// set meanwhile: adopt_program_disposition). Each handler counts its signal
// (a run call compares the counts with those it found when it opened, so a
// signal that came while it was open is its own, at whatever moment it
// came) and writes one byte into a pipe; a thread of the process
// ("tavik-ctrl-c", started once per process) reads it and acts on an
// ordinary thread. Ctrl+C: it prints "Ctrl+C received! ...", clears the
// running flag of every registered run (its loop and executors wind down at
// once) and starts a force-terminate thread. SIGTERM: it starts a
// force-terminate thread, and the runs stop at their next look at the count.
//
// The force-terminate thread ends the process when runs are still
// registered once its count has run out: 6 s after the signal, or, while a
// run is in a node's init, 6 s after that init returns (so the nodes already
// initialised get their shutdown after an init of any length), and at the
// latest 60 s after the signal when an init never returns. It prints "Force
// terminating - cleaning up session...", removes what the registered runs
// made (each run's forced-exit cleanup), puts back the host changes of
// real-time chains, sweeps stale shared memory and ends the process with
// status 130 (Ctrl+C) or 143 (SIGTERM). The last registration to leave calls
// every pending force termination off; a registration leaves only once the
// reader has handled the signals that came before.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "core/run_flag.hpp"

namespace tavik {

// A run's registration, and the counts of Ctrl+C and SIGTERM the process had
// received when it registered.
struct SignalRegistration {
    uint64_t id = 0;
    uint64_t ctrl_c_before = 0;
    uint64_t sigterm_before = 0;
};

// Registers a run call: from now on Ctrl+C clears `running` and counts, and
// SIGTERM counts. Installs the two handlers when no other run is registered;
// a Ctrl+C handler that cannot be installed is reported with "Warning: Failed
// to set signal handler: {}" and the run goes on.
SignalRegistration enter_signal_handling(RunningFlag running);

// Ends a registration, once the reader has handled every signal that came
// before (waiting a second at most). The last registration to leave puts the
// previous handlers back and calls off every pending force termination.
void leave_signal_handling(uint64_t registration);

// The Ctrl+C and SIGTERM the runs' handlers have received in this process.
uint64_t ctrl_c_count() noexcept;
uint64_t sigterm_count() noexcept;

// The registered run `registration` begins (true) or ends (false) a node's
// init: a force termination waits for it, within its limit.
void set_initialising(uint64_t registration, bool initialising);

// What the forced exit does for the registered run before the process ends
// (replacing what was given before): remove the files the run made, which
// its own end does otherwise. It runs on the force-terminate thread while
// the run's threads may be stuck anywhere, so it touches only what it holds.
void set_forced_exit_cleanup(uint64_t registration, std::function<void()> cleanup);

// Whether the runs' handler of `signo` (SIGINT or SIGTERM) is in place.
bool runs_hold_signal(int signo);

// The program has just set the disposition of `signo` while the runs hold
// it: that disposition is the one put back once the last run leaves, and the
// runs' handler is in place again. False (and nothing changes) when the runs
// do not hold `signo`.
bool adopt_program_disposition(int signo);

// The delay between a signal and forced termination (tests shorten it).
void set_force_terminate_delay(std::chrono::nanoseconds delay);
// How long a force termination waits at most for an init under way (tests
// shorten it).
void set_init_wait_limit(std::chrono::nanoseconds limit);

inline constexpr std::chrono::seconds kForceTerminateDelay{6};
inline constexpr std::chrono::seconds kInitWaitLimit{60};

// Exit status of a forced termination after Ctrl+C (128 + SIGINT) and after
// SIGTERM (128 + SIGTERM).
inline constexpr int kForcedExitStatus = 130;
inline constexpr int kForcedTermExitStatus = 143;

}  // namespace tavik
