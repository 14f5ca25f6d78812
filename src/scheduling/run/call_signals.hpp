// CallSignals: the signal state of one call that runs a scheduler, from its
// first step to its return - a run (run_with_filter, or the Python run call
// around it), a single cycle (tick_once), or the end of the nodes a program
// left initialised at its exit. Every moment of the call asks it rather than
// deciding on its own: the preparation, each node's init, the loop, the stop
// sequence, each shutdown and the return.
//
// What it owns:
// - whether the call is ending, and why. A run takes Ctrl+C and SIGTERM from
//   its opening to its closing (signal_handling.hpp): either one that comes
//   meanwhile, at whatever moment, ends it, and its status says so; the first
//   signal names the end. A single cycle takes neither (a tick_once program
//   meets them as any Python program does). Either kind also ends when a
//   node's callback asks to end its run (SystemExit, KeyboardInterrupt) or a
//   signal handler of the program raises (the Python layer says so through
//   end()). Whatever ends the call clears its running flag, so its loop and
//   executors wind down at once;
// - whether a node may be initialised: not once the call is ending, so the
//   init under way is the last, and the nodes initialised are shut down; a
//   node whose own code has not begun yet when the call ends does not begin
//   (Initialising::may_begin);
// - what the forced exit of a signal that reached the call waits for: its
//   nodes' shutdown (nodes_shut_down, or else the call's close), a node's
//   init under way (Initialising) until it returns, what the forced exit
//   removes for the call if it comes, and the node it names as having held
//   the call up (a shutdown that had not returned).
// ending(), cause(), settle() and close() are for the call's own thread;
// end() may come from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/run_flag.hpp"
#include "scheduling/run/signal_handling.hpp"

namespace tavik {

class CallSignals {
public:
    enum class Policy : uint8_t { Run, SingleCycle };
    using Steady = std::chrono::steady_clock;

    // Opens a call on `running` (may be null: a call without a loop). A run
    // registers for Ctrl+C and SIGTERM: either ends the call.
    static std::shared_ptr<CallSignals> open(Policy policy, RunningFlag running);
    ~CallSignals() { close(); }
    CallSignals(const CallSignals&) = delete;
    CallSignals& operator=(const CallSignals&) = delete;

    // Whether the call takes Ctrl+C and SIGTERM (a run's).
    bool takes_signals() const noexcept { return registration_ != 0; }

    // Whether the call is ending: then no node is initialised any more. A
    // signal the call has taken is seen here at once.
    bool ending();
    // Why the call ends, as a run's status reports it: "Ctrl+C received",
    // "SIGTERM received", or the cause end() was first given; nothing when
    // nothing ended it.
    std::optional<std::string> cause();
    // The first signal the call took, if any.
    std::optional<SignalKind> signal_taken();
    // The call ends: a node's callback asked to end its run, or a signal
    // handler of the program raised (`cause`).
    void end(std::optional<std::string> cause = std::nullopt);

    // The run's end takes why it ended: the cause so far.
    std::optional<std::string> settle();
    // A cause that came after settle() - a signal during the run's last
    // steps or its return - or nothing.
    std::optional<std::string> late_cause();

    // Leaves signal handling (once; a run's, once the reader has acted on
    // the signals that came before): from then on signals are not the
    // call's, and no forced exit waits for it.
    void close();

    // Every node the call shuts down is shut down (a run's stop sequence
    // has shut its nodes down; the program's end, the nodes left
    // initialised): no forced exit waits for the call from then on, nor
    // names it, whatever its later steps take (putting back the host's
    // steering, saving a recording, the program's end's wait for telemetry
    // posts: each has a bound of its own). A signal until close() is still
    // the call's, and ends it.
    void nodes_shut_down();
    bool nodes_are_shut_down() const noexcept { return shut_down_.load(std::memory_order_acquire); }

    // What a forced exit removes for the call before the process ends
    // (replacing what was given before): the files the call's run made,
    // which its own end removes otherwise. It runs on the forced exit's
    // thread while the call's threads may be stuck anywhere, so it touches
    // only what it holds.
    void set_forced_exit_cleanup(std::function<void()> cleanup);

    // What a forced exit names as having held the call up: `query` answers
    // the node whose shutdown is under way in the call, if any (replacing
    // what was given before). It is asked on the forced exit's thread, as
    // the cleanup runs.
    void set_unfinished_node(std::function<std::optional<std::string>()> query);

    // The call's run left `node` behind in a tick that had not returned: the
    // forced exit of a signal that reached the call waits for its shutdown
    // until the answer is let go of (signal_handling.hpp). Nothing for a call
    // that takes no signals, or in a fork() child.
    std::shared_ptr<void> hold_forced_exits(std::string node);

    // While one lives, a node's init is under way in `call` (may be null):
    // a forced exit waits for it to return, within its limit.
    class Initialising {
    public:
        explicit Initialising(CallSignals* call);
        ~Initialising();
        Initialising(const Initialising&) = delete;
        Initialising& operator=(const Initialising&) = delete;

        // Asked by a node, on the thread that initialises it, just before
        // its own code begins (after whatever it did to get there: taking an
        // interpreter lock, looking its method up): false when the call
        // ended meanwhile, and the node must return without beginning.
        // True outside an init.
        static bool may_begin();
        // The node did not begin: it is not initialised.
        bool declined() const noexcept { return declined_; }

    private:
        CallSignals* call_;
        Initialising* outer_;
        bool declined_ = false;
    };

    // --- signal handling's side (signal_handling.cpp)
    // The signal reached the call (on the signal thread): the first one
    // names its end, and the call's running flag is cleared.
    void take(SignalKind kind);
    // When a forced exit for a signal at `signalled` may come as far as this
    // call holds it back, `delay` after the signal or after the call's init
    // returned; nothing while an init is under way.
    std::optional<Steady::time_point> forced_exit_due(Steady::time_point signalled, Steady::duration delay);
    std::function<void()> forced_exit_cleanup();
    std::function<std::optional<std::string>()> unfinished_node();

private:
    CallSignals(RunningFlag running) : running_(std::move(running)) {}
    // Takes in a signal that came since the call opened (a run).
    void look();
    void stop_running();

    RunningFlag running_;
    uint64_t registration_ = 0;
    // The process token (sys/current_pid.hpp) of the process the call was
    // opened in: in a fork() child its copy is the parent's call, which takes
    // none of the child's signals.
    uint64_t generation_ = 0;
    // The counts of Ctrl+C and SIGTERM the call has seen so far (its own
    // thread's).
    uint64_t ctrl_c_seen_ = 0;
    uint64_t sigterm_seen_ = 0;
    std::atomic<bool> ended_{false};
    std::atomic<bool> shut_down_{false};
    bool closed_ = false;
    std::mutex mutex_;  // guards the fields below
    std::optional<std::string> cause_;
    std::optional<SignalKind> signal_;
    bool settled_ = false;
    bool settled_with_cause_ = false;
    bool initialising_ = false;
    Steady::time_point init_returned_at_{};
    std::function<void()> cleanup_;
    std::function<std::optional<std::string>()> unfinished_node_;
};

}  // namespace tavik
