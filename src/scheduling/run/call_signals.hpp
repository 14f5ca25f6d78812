// CallSignals: the signal state of one call that runs a scheduler, from its
// first step to its return - a run (run_with_filter, or the Python run call
// around it) or a single cycle (tick_once). Every moment of the call asks it
// rather than deciding on its own: the preparation, each node's init, the
// loop, the stop sequence, each shutdown and the return.
//
// What it owns:
// - whether the call is ending, and why. A run takes Ctrl+C and SIGTERM
//   from its opening to its closing (signal_handling.hpp): either one that
//   comes meanwhile, at whatever moment, ends it, and its status says so. A
//   single cycle takes neither (a tick_once program meets them as any Python
//   program does). Either kind also ends when a node's callback asks to end
//   its run (SystemExit, KeyboardInterrupt) or a signal handler of the
//   program raises (the Python layer says so through end());
// - whether a node may be initialised: not once the call is ending, so the
//   init under way is the last, and the nodes initialised are shut down;
// - when the forced exit's count starts: a node's init under way
//   (Initialising) holds it back until that init returns.
//
// The first look that finds SIGTERM prints "\nSIGTERM received! Shutting
// down TAVIK scheduler..." (Ctrl+C's line comes from signal handling).
// ending(), cause(), settle() and close() are for the call's own thread;
// end() may come from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "core/run_flag.hpp"

namespace tavik {

class CallSignals {
public:
    enum class Policy : uint8_t { Run, SingleCycle };

    // Opens the call. A run registers for Ctrl+C and SIGTERM: Ctrl+C clears
    // `running` at once, and both end the call.
    CallSignals(Policy policy, RunningFlag running);
    ~CallSignals() { close(); }
    CallSignals(const CallSignals&) = delete;
    CallSignals& operator=(const CallSignals&) = delete;

    // The call's registration with signal handling; 0 for a single cycle.
    uint64_t registration() const noexcept { return registration_; }

    // Whether the call is ending: then no node is initialised any more.
    bool ending();
    // Why the call ends, as a run's status reports it: "Ctrl+C received",
    // "SIGTERM received", or the cause end() was first given; nothing when
    // nothing, or only a node's callback, ended it.
    std::optional<std::string> cause();
    // The call ends: a node's callback asked to end its run (no cause), or
    // a signal handler of the program raised (`cause`).
    void end(std::optional<std::string> cause = std::nullopt);

    // The run's end takes why it ended: the cause so far.
    std::optional<std::string> settle();
    // A cause that came after settle() - a signal during the run's last
    // steps or its return - or nothing.
    std::optional<std::string> late_cause();

    // Leaves signal handling (once; a run's, once the reader has handled
    // the signals that came before): from then on signals are not the
    // call's.
    void close();

    // While one lives, a node's init is under way in `call` (may be null):
    // a forced exit waits for it to return, within its limit.
    class Initialising {
    public:
        explicit Initialising(const CallSignals* call);
        ~Initialising();
        Initialising(const Initialising&) = delete;
        Initialising& operator=(const Initialising&) = delete;

    private:
        uint64_t registration_;
    };

private:
    // Takes in a signal that came since the call opened (a run).
    void look();

    uint64_t registration_ = 0;
    uint64_t ctrl_c_before_ = 0;
    uint64_t sigterm_before_ = 0;
    std::atomic<bool> ended_{false};
    bool closed_ = false;
    bool sigterm_said_ = false;
    std::mutex mutex_;  // guards the fields below
    std::optional<std::string> cause_;
    bool settled_ = false;
    bool settled_with_cause_ = false;
};

}  // namespace tavik
