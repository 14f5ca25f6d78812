// PyNodeAdapter: a Python object with init, tick and shutdown methods as a
// core node. Every callback takes the interpreter lock on whatever thread
// calls it (the scheduler's or an executor's), calls the Python method and
// turns a Python exception into the node failure the scheduler understands:
// an error from init and shutdown, a thrown tick failure from tick.
// KeyboardInterrupt and SystemExit are absorbed: they set the scheduler's
// stop request and, from init, tick or enter_safe_state, clear its running
// flag - for the run the callback belongs to (RunScope) while that run
// lasts, and not at all once it has ended; no callback lets the
// interpreter's exit handling run on its thread. The exception goes to the
// scheduler's RunRaised, for the run call to raise once the run has ended;
// an init that raised one failed (its node is not initialised), and a tick
// that raised one (or was skipped for a stop request) counts as neither a
// success nor a failure (tick_cut_short). A callback that forked is its
// parent's: in the child, what it raised is printed as an uncaught exception
// is, never a failure of its node (nor a crash report), and a child on a
// thread of the runtime's (an executor's) ends once the callback returns.
// Once callbacks are closed at interpreter exit, no callback enters Python.
#pragma once

#include <Python.h>

#include <atomic>
#include <cstdint>
#include <string>

#include "core/node.hpp"
#include "python/runtime/node.hpp"
#include "python/runtime/run_raised.hpp"

namespace tavik::py {

class PyNodeAdapter final : public Node {
public:
    // Takes a new reference to `py_node`.
    PyNodeAdapter(std::string name, PyObject* py_node, NodeRecord info, RunningFlag running, Flag stop_requested,
                  RunRaisedSlot raised);
    ~PyNodeAdapter() override;

    std::string_view name() const override { return name_; }
    TResult<> init() override;
    void tick() override;
    TResult<> shutdown() override;
    void enter_safe_state() override;
    bool ticks_under_process_lock() const override { return true; }
    bool tick_cut_short() const override { return cut_short_.load(std::memory_order_relaxed); }

    // The Python objects the adapter holds, for the cycle collector.
    int traverse(visitproc visit, void* arg) const {
        Py_VISIT(py_node_);
        Py_VISIT(info_object_);
        return 0;
    }

private:
    enum Method : std::uint8_t { kInit = 0, kTick = 1, kShutdown = 2 };
    // Per method: 2 undecided, 1 takes the NodeInfo argument, 0 takes none.
    // Decides when undecided: -1 when a SystemExit or KeyboardInterrupt came
    // meanwhile (left pending; still undecided).
    int takes_info(Method m);
    // The method's result (new reference) or nullptr with the error set.
    PyObject* call(Method m, PyObject* info);
    PyObject* call_unguarded(Method m, PyObject* info);
    // The NodeInfo object handed to callbacks, made once (borrowed).
    PyObject* info_object();
    TResult<> node_error(std::string message) const;
    // describe_py_error for the callback's failure; a KeyboardInterrupt or
    // SystemExit raised meanwhile ends the run as the callback's own would.
    std::string describe_failure(bool clear_running, std::string* location = nullptr) const;
    // A callback raised KeyboardInterrupt or SystemExit (pending now): ends
    // its run, and the run call raises it again; the interpreter's exit
    // interruption (callback_gil.hpp) is only dropped.
    void end_run(bool clear_running) const;
    // A callback (`callback` names it) forked and this is the child. What
    // its code raised there (pending, if anything) goes where it would go in
    // a program without a scheduler: a SystemExit or KeyboardInterrupt on
    // the run call's thread comes out of the call (ending the run as
    // `clear_running` says), anything else there is printed as an uncaught
    // exception is; on another thread it is printed as a thread's uncaught
    // exception is (a SystemExit ends it silently). Then, on a thread of the
    // runtime's where the callback is the outermost Python code, the child
    // ends as a program ends (end_forked_child): it never returns there.
    void end_forked_callback(const char* callback, bool clear_running);

    std::string name_;
    PyObject* py_node_;
    NodeRecord info_;
    RunningFlag running_;
    Flag stop_requested_;
    RunRaisedSlot raised_;
    PyObject* info_object_ = nullptr;
    // Written by the thread of a tick, read by it (or, after a ready
    // dispatch, by the scheduler's thread once the tick's worker is done).
    std::atomic<bool> cut_short_{false};
    std::uint8_t takes_info_[3] = {2, 2, 2};
};

// "<qualified class name>: <str>", then a line end and the traceback as the
// interpreter prints it when the exception has one; when its printout says
// more than that (a cause, a context it shows, notes, an exception group's
// members), the interpreter's whole printout of it (traceback.format_exception)
// follows the first line instead. Takes the current error.
// With `location`, also "<file>:<line>:<column>" of the innermost traceback
// entry there (empty without a traceback). Each text is whole, as the kit
// shows Python texts (python_text.hpp): a message holding a NUL or a lone
// surrogate, a file under a directory whose name is not UTF-8, are kept,
// those characters escaped; the class and file names on their one line. With `interrupted`, a KeyboardInterrupt
// or SystemExit raised while the error is described (a new reference) goes
// there instead of being dropped.
std::string describe_py_error(std::string* location = nullptr, PyObject** interrupted = nullptr);

}  // namespace tavik::py
