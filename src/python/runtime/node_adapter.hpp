// PyNodeAdapter: a Python object with init, tick and shutdown methods as a
// core node. Every callback takes the interpreter lock on whatever thread
// calls it (the scheduler's or an executor's), calls the Python method and
// turns a Python exception into the node failure the scheduler understands:
// an error from init and shutdown, a thrown tick failure from tick.
// KeyboardInterrupt and SystemExit are absorbed: they set the scheduler's
// stop request and, from init, tick or enter_safe_state, clear its running
// flag - for the run the callback belongs to (RunScope) while that run
// lasts, and not at all once it has ended; no callback lets the
// interpreter's exit handling run on its thread.
// Once callbacks are closed at interpreter exit, no callback enters Python.
#pragma once

#include <Python.h>

#include <cstdint>
#include <string>

#include "core/node.hpp"
#include "python/runtime/node.hpp"

namespace tavik::py {

class PyNodeAdapter final : public Node {
public:
    // Takes a new reference to `py_node`.
    PyNodeAdapter(std::string name, PyObject* py_node, NodeRecord info, RunningFlag running, Flag stop_requested);
    ~PyNodeAdapter() override;

    std::string_view name() const override { return name_; }
    TResult<> init() override;
    void tick() override;
    TResult<> shutdown() override;
    void enter_safe_state() override;
    bool ticks_under_process_lock() const override { return true; }

    // The Python objects the adapter holds, for the cycle collector.
    int traverse(visitproc visit, void* arg) const {
        Py_VISIT(py_node_);
        Py_VISIT(info_object_);
        return 0;
    }

private:
    enum Method : std::uint8_t { kInit = 0, kTick = 1, kShutdown = 2 };
    // Per method: 2 undecided, 1 takes the NodeInfo argument, 0 takes none.
    bool takes_info(Method m);
    // The method's result (new reference) or nullptr with the error set.
    PyObject* call(Method m, PyObject* info);
    PyObject* call_unguarded(Method m, PyObject* info);
    // The NodeInfo object handed to callbacks, made once (borrowed).
    PyObject* info_object();
    TResult<> node_error(std::string message) const;
    // A callback raised KeyboardInterrupt or SystemExit: ends its run.
    void end_run(bool clear_running) const;

    std::string name_;
    PyObject* py_node_;
    NodeRecord info_;
    RunningFlag running_;
    Flag stop_requested_;
    PyObject* info_object_ = nullptr;
    std::uint8_t takes_info_[3] = {2, 2, 2};
};

// "<qualified class name>: <str>", then a line end and the traceback as the
// interpreter prints it when the exception has one. Takes the current error.
// With `location`, also "<file>:<line>" of the innermost traceback entry
// there (empty without a traceback).
std::string describe_py_error(std::string* location = nullptr);

}  // namespace tavik::py
