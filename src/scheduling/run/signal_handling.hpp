// Ctrl+C (SIGINT) and SIGTERM while calls that take them are open.
//
// A call that takes them (a run's, call_signals.hpp) registers when it opens
// and leaves when it closes; while any such call is open, the process's
// Ctrl+C and SIGTERM are the calls', but for one the program ignores
// (SIG_IGN: inherited, as a shell starts a background job, or set by the
// program before or during the calls), which stays ignored. The first
// registration puts the calls' handler of each in place (but for an ignored
// signal), setting aside the disposition it finds; the last one to leave
// puts back what was set aside (or what the program set meanwhile through
// the runtime: settle_program_disposition) only where the calls' handler
// still stands. Where the program or a library installed a handler below
// Python meanwhile (faulthandler, a C extension's sigaction), that latest
// setting stays, as in a program without calls. Such a library keeps the
// calls' handler as the one it puts back, so the handler outlives the
// calls: invoked while no call holds its signal, it acts as the disposition
// its call set aside (the default one ends the process by the signal, an
// ignored signal is ignored, a handler is called). Each handler counts
// its signal and records the signal's kind, number and time in a queue in
// the process's memory, never through a descriptor (the program may close
// its descriptors and open files of its own under the numbers); a thread of
// the process ("tavik-ctrl-c", running while calls are registered, so that
// it never keeps a process alive whose program has ended), woken through a
// futex, takes them in the order they came and acts on an ordinary thread.
// A fork() child's forking thread keeps both signals blocked until the
// child has the dispositions it will have: one sent to it at once is its
// own, and never reaches the parent's calls.
//
// A signal is judged by the calls it reached: those open when it came (a
// call compares the counts with those it found when it opened, so a signal
// that came while it was open is its own, at whatever moment it came). For
// each signal the reader gives it to each call it reached (the first signal
// a call takes names its end, and the call's running flag is cleared: its
// loop and executors wind down at once, whichever the signal), prints
// "\nCtrl+C received! Shutting down TAVIK scheduler..." or "\nSIGTERM
// received! ...", and starts the signal's forced exit.
//
// A signal's forced exit ends the process unless every call it reached has
// shut its nodes down (CallSignals::nodes_shut_down; or closed: what a call
// does after its nodes' shutdown is bounded on its own and never brings the
// forced exit), and every node such a call's run left behind in a tick that
// had not returned is shut down (hold_forced_exits), by the time it is due: 6 s after the signal, or, while a call it reached is in a
// node's init, 6 s after that init returns (so the nodes already initialised
// get their shutdown after an init of any length), and at the latest 60 s
// after the signal when an init never returns. A call opened after the
// signal neither holds it back nor is waited for. It prints "Force
// terminating - cleaning up session..." (with "(node '<name>' did not finish
// its shutdown)" after it when the shutdown of a node held a call it reached
// up, CallSignals::set_unfinished_node, or a node left behind was not shut
// down yet), removes what the open calls made (each call's forced-exit
// cleanup), puts back the host changes of real-time chains, sweeps stale
// shared memory and ends the process with status 130 (Ctrl+C) or 143
// (SIGTERM): that of the first signal whose calls are still open, whichever
// signal's forced exit comes first; only one forced exit does so. A
// registration leaves only once the reader has acted on the signals that
// came before.
#pragma once

#include <signal.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace tavik {

class CallSignals;

enum class SignalKind : uint8_t { CtrlC = 1, Sigterm = 2 };

// Registers `call`, which now takes Ctrl+C and SIGTERM, with the counts of
// each the process had received when it registered. Installs the handler of
// each that is not held yet and that the program does not ignore; a Ctrl+C
// handler that cannot be
// installed is reported with "Warning: Failed to set signal handler: {}" and
// the call goes on. The registration's number (never 0).
struct SignalRegistration {
    uint64_t id = 0;
    uint64_t ctrl_c_before = 0;
    uint64_t sigterm_before = 0;
};
SignalRegistration enter_signal_handling(std::shared_ptr<CallSignals> call);

// Ends a registration, once the reader has acted on every signal that came
// before (waiting a second at most). The last registration to leave puts the
// previous handlers back.
void leave_signal_handling(uint64_t registration);

// Waits (a second at most) until the reader has acted on the Ctrl+C and
// SIGTERM numbered up to `ctrl_c` and `sigterm`; at once when no reader runs
// in this process (it could not start).
void wait_for_signal_reader(uint64_t ctrl_c, uint64_t sigterm);

// The line printed when a signal of `kind` reaches a call.
const char* received_line(SignalKind kind) noexcept;

// A call's hold on the forced exits changed (an init began or returned):
// they look again.
void forced_exit_holds_changed();

// The node `node` of the call `registration` was left behind by the call's
// run in a tick that had not returned; its shutdown comes once that tick
// returns. Until the answer is let go of (once the node is shut down), the
// forced exit of a signal that reached the call waits for the node as for
// the call itself, and names it when it comes. Nothing when out of memory.
std::shared_ptr<void> hold_forced_exits(uint64_t registration, std::string node);

// The Ctrl+C and SIGTERM the calls' handlers have received in this process.
uint64_t ctrl_c_count() noexcept;
uint64_t sigterm_count() noexcept;

// Whether the calls hold `signo` (SIGINT or SIGTERM): their handler takes
// it for them.
bool runs_hold_signal(int signo);

// Whether a handler of the calls' of `signo` (SIGINT or SIGTERM) is the
// disposition in place now: false when one installed below Python since (by
// faulthandler, a C extension) has replaced it.
bool runs_handler_in_place(int signo);

// The program has just set the disposition of `signo` (SIGINT or SIGTERM)
// to `program` (nullptr: the one in place now). SIG_IGN is put in place at
// once, and the calls hold the signal no more. Another disposition, while
// calls are open (the calls hold the signal, or it was ignored until now),
// is the one put back once the last call leaves, and the calls' handler is
// in place (again); with no call open, `program` is put in place. A
// disposition that is a handler of the calls' is never taken for the
// program's setting (a hold that began or ended meanwhile): it is put back
// as it was when the calls do not hold the signal. Atomic with the calls'
// registrations.
void settle_program_disposition(int signo, const struct sigaction* program);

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

// The exit status a signal of `kind` gives a process it ends.
constexpr int exit_status_of(SignalKind kind) noexcept {
    return kind == SignalKind::CtrlC ? kForcedExitStatus : kForcedTermExitStatus;
}

}  // namespace tavik
