// The program's signal handlers during a run call (a run, tick_once), on
// whatever thread it is made.
//
// On the main thread the call blocks the thread on which the interpreter
// runs the handlers, which also run Python there: the nodes' callbacks, and
// the handlers themselves between two bytecodes of whatever Python code runs
// then (a node's tick, say). While such a call lasts, every Python handler
// in place is wrapped, and so is every handler the program sets meanwhile:
// an exception it raises does not reach the code it interrupted, which goes
// on as if the handler had returned; the call keeps it, ends (its signal
// state, call_signals.hpp, says so) and raises, once it has ended, every
// exception kept, chained (chain_raised, raised_chain.hpp). A call made
// inside another one (a node's tick that runs another scheduler) keeps the
// exceptions raised while it lasts: it ends, and raises them into the code
// that called it.
//
// From the first call on, on any thread, `signal.signal` and
// `signal.getsignal` go through the runtime: SIGINT and SIGTERM are left
// alone while runs hold them (signal_handling.hpp): their handlers do not
// run then, and one the program sets meanwhile is put in place for after the
// runs, without a moment in which it, rather than the runs, could take the
// signal (the interpreter holds it behind a held-signal handler); the
// handler the program sets or asks for is its own, never a wrapper. The
// kernel's disposition of each signal stays as the program set it. A fork()
// child keeps the calls of its own thread only; a signal handler that forks
// during one of them leaves the child's copy of it: the code the handler
// interrupted is the parent's, and the child leaves it at once (the fork
// interruption, a SystemExit that ends the callbacks it goes through and
// that no call raises), as it leaves a call forked on its thread. Touched
// under the interpreter lock.
#pragma once

#include <Python.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "scheduling/run/call_signals.hpp"

namespace tavik::py {

// Makes the fork interruption's class (once, at the module's
// initialisation); false with the error set.
bool make_fork_interruption() noexcept;
// Whether `e` (an exception or its class) is the fork interruption.
bool is_fork_interruption(PyObject* e) noexcept;

class RunSignalHandlers {
public:
    // On the main thread, wraps the handlers in place (those already
    // wrapped by an enclosing call stay as they are): from now on their
    // exceptions are this call's, and the first one ends `call`. The caller
    // holds the interpreter lock.
    explicit RunSignalHandlers(std::shared_ptr<CallSignals> call) noexcept;
    // Puts back what finish() has not (the interpreter lock held).
    ~RunSignalHandlers();
    RunSignalHandlers(const RunSignalHandlers&) = delete;
    RunSignalHandlers& operator=(const RunSignalHandlers&) = delete;

    // Whether the call is under way on the main thread.
    bool on_main_thread() const noexcept { return main_thread_; }
    // The process token (sys/current_pid.hpp) of the process the call began
    // in: in a fork() child, its parent's for the copy of a call of the
    // parent's.
    uint64_t generation() const noexcept { return generation_; }

    // Between two waits that released the interpreter lock into `released`:
    // takes it back, runs the pending handlers and releases it again.
    void check(PyThreadState*& released) noexcept;

    // The call is over (the interpreter lock held): runs the handlers still
    // pending, then puts back every handler it wrapped and that is still in
    // place (one the program replaced meanwhile stays as it set it). Every
    // exception kept, chained (a new reference), or nullptr. From then on
    // the handlers' exceptions go to an enclosing call, or, when there is
    // none, to the code the handler interrupted, as without any run; a
    // wrapper the program kept hold of behaves the same way.
    PyObject* finish() noexcept;

    // Keeps `raised` (stolen; nullptr is ignored) as the newest exception of
    // the call; the first one ends the call.
    void keep(PyObject* raised) noexcept;

    // The program set `handler` (a new reference is taken) for `signo`
    // during the call, and `wrapper` (stolen) is in place instead: put back
    // when this call finishes, as those wrapped at its start.
    void adopt(int signo, PyObject* handler, PyObject* wrapper) noexcept;

private:
    struct Wrapped {
        int signo;
        PyObject* original;  // strong
        PyObject* wrapper;   // strong
    };
    // Runs the pending handlers; an exception raised through them (one not
    // wrapped: the default handler of SIGINT in a single cycle) is kept too.
    void run_pending() noexcept;

    std::shared_ptr<CallSignals> call_;
    bool main_thread_;
    uint64_t generation_;
    PyObject* raised_ = nullptr;  // what the call keeps, chained (strong)
    bool ended_ = false;          // the first exception has ended the call
    std::vector<Wrapped> wrapped_;
    bool entered_ = false;  // this call keeps the handlers' exceptions
    bool finished_ = false;
};

}  // namespace tavik::py
