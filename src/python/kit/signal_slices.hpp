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
#include <optional>
#include <string>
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

// The program's signal handlers while a run call (a run, tick_once) blocks
// the main thread, during which Python also runs on this thread: the nodes'
// callbacks, and the handlers themselves between two bytecodes of whatever
// Python code runs then (a node's tick, say). While the call lasts, every
// Python handler in place (of every signal but SIGINT and SIGTERM, which the
// run takes) is wrapped: an exception it raises does not reach the code it
// interrupted, which goes on as if the handler had returned; the call keeps
// it, ends at its next check between waits and raises, once it has ended,
// every exception kept, chained (chain_raised, raised_chain.hpp). A call
// made inside another one (a node's tick that runs another scheduler) keeps
// the exceptions raised while it lasts: it ends, and raises them into the
// code that called it. The kernel's disposition of each signal stays as it
// was. Touched under the interpreter lock, on the main thread.
class RunSignalHandlers {
public:
    // Wraps the handlers in place (those already wrapped by an enclosing
    // call stay as they are): from now on their exceptions are this call's.
    // The caller holds the interpreter lock.
    RunSignalHandlers() noexcept;
    // Puts back what finish() has not (the interpreter lock held).
    ~RunSignalHandlers();
    RunSignalHandlers(const RunSignalHandlers&) = delete;
    RunSignalHandlers& operator=(const RunSignalHandlers&) = delete;

    // Between two waits that released the interpreter lock into `released`:
    // takes it back, runs the pending handlers and releases it again. Once
    // the call keeps an exception, the type name of the first one kept (it
    // ends the call); otherwise nothing.
    std::optional<std::string> check(PyThreadState*& released) noexcept;

    // The call is over (the interpreter lock held): runs the handlers still
    // pending, then puts back every handler it wrapped and that is still in
    // place (one the program replaced meanwhile stays as it set it). Every
    // exception kept, chained (a new reference), or nullptr. From then on
    // the handlers' exceptions go to an enclosing call, or, when there is
    // none, to the code the handler interrupted, as without any run; a
    // wrapper the program kept hold of behaves the same way.
    PyObject* finish() noexcept;

    // Keeps `raised` (stolen; nullptr is ignored) as the newest exception of
    // the call.
    void keep(PyObject* raised) noexcept;

private:
    struct Wrapped {
        int signo;
        PyObject* original;  // strong
        PyObject* wrapper;   // strong
    };
    // Runs the pending handlers; an exception raised through them (by a
    // handler the program set during the call) is kept too.
    void run_pending() noexcept;

    PyObject* raised_ = nullptr;       // what the call keeps, chained (strong)
    std::optional<std::string> first_;  // the type name of the first kept
    std::vector<Wrapped> wrapped_;
    bool entered_ = false;  // this call keeps the handlers' exceptions
    bool finished_ = false;
};

// Makes `raised` (an exception object; the reference is stolen) the pending
// exception again; the caller holds the interpreter lock.
void restore_raised(PyObject* raised) noexcept;

}  // namespace tavik::py
