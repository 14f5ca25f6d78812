// Waits that release the interpreter lock and still run the program's
// signal handlers (Ctrl+C's among them). The interpreter runs signal handlers
// on the main thread only, and only while that thread holds the lock: so a
// long wait on the main thread is cut into slices of at most kSignalSlice,
// and the pending handlers run between two slices. A KeyboardInterrupt (or
// any exception a handler raises) then ends the wait within about one slice
// instead of at its timeout. Other threads receive no signals and wait in one
// piece.
#pragma once

#include <Python.h>

#include <chrono>
#include <vector>

namespace tavik::py {

inline constexpr std::chrono::milliseconds kSignalSlice{20};

// Whether the calling thread is the one the interpreter runs signal handlers
// on (interpreter lock held).
bool handles_signals() noexcept;

// Between two slices of a wait that released the interpreter lock into
// `released`: takes it back, runs the pending signal handlers and releases it
// again (updating `released`). False when a handler raised; its exception is
// then set for the caller to report once it holds the lock.
bool run_signal_handlers(PyThreadState*& released) noexcept;

// The program's signal handlers while a run blocks the main thread, during
// which Python also runs on this thread: the nodes' callbacks, and the
// handlers themselves between two bytecodes of whatever Python code runs
// then (a node's tick, say). While the run lasts, every Python handler in
// place (of every signal but SIGINT and SIGTERM, which the run takes) is
// wrapped: an exception it raises does not reach the code it interrupted,
// which goes on as if the handler had returned; it is kept for the run,
// which ends at its next check between waits and raises it. The kernel's
// disposition of each signal stays as it was. Touched under the interpreter
// lock, on the main thread.
class RunSignalHandlers {
public:
    // Wraps the handlers in place. The caller holds the interpreter lock.
    RunSignalHandlers() noexcept;
    // Puts back what finish() has not (the interpreter lock held).
    ~RunSignalHandlers();
    RunSignalHandlers(const RunSignalHandlers&) = delete;
    RunSignalHandlers& operator=(const RunSignalHandlers&) = delete;

    // Between two waits that released the interpreter lock into `released`:
    // takes it back, runs the pending handlers and releases it again. The
    // first exception a handler raised since the last call (a new reference;
    // nullptr when none did), taken out of the thread state, so that the
    // callbacks after the wait start clean.
    PyObject* take_raised(PyThreadState*& released) noexcept;

    // The run is over (the interpreter lock held): runs the handlers still
    // pending, then puts back every handler still wrapped (one the program
    // replaced meanwhile stays as it set it). The first exception a handler
    // raised since the last take (a new reference), or nullptr. A wrapper
    // the program kept hold of calls its handler plainly from then on.
    PyObject* finish() noexcept;

private:
    struct Wrapped {
        int signo;
        PyObject* original;  // strong
        PyObject* wrapper;   // strong
    };
    // Runs the pending handlers; an exception raised through them (by a
    // handler the program set during the run) is kept like a wrapped one's.
    void run_pending() noexcept;
    PyObject* take_kept() noexcept;

    PyObject* shared_ = nullptr;  // what the wrappers share (a capsule; strong)
    std::vector<Wrapped> wrapped_;
    bool finished_ = false;
};

// Makes `raised` (an exception object; the reference is stolen) the pending
// exception again; the caller holds the interpreter lock.
void restore_raised(PyObject* raised) noexcept;

}  // namespace tavik::py
