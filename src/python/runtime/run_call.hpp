// The signal state of a Python call that runs a scheduler (run, run_for,
// tick, tick_for, tick_once), from its first step to its return. It opens
// the core's call signal state (call_signals.hpp) first and closes it last,
// so Ctrl+C and SIGTERM are a run's at every moment of its call, and every
// moment asks that one state whether the call is ending; it routes the
// program's signal handlers through the call, on whatever thread it is made,
// and wraps them while the call blocks the main thread (call_handlers.hpp),
// their first exception ending the call; and it arms
// the scheduler's RunRaised, where the nodes' callbacks keep the SystemExit
// (and, in a single cycle, the KeyboardInterrupt) that ends the call. Under
// the interpreter lock, on the calling thread, except where said.
#pragma once

#include <Python.h>

#include <memory>
#include <optional>

#include "python/runtime/call_handlers.hpp"
#include "python/runtime/run_raised.hpp"
#include "scheduling/run/scheduler.hpp"

namespace tavik::py {

class RunCall {
public:
    // Opens the call on `core`: a run (`single_cycle` false) takes Ctrl+C
    // and SIGTERM from here on; a single cycle takes neither.
    RunCall(Scheduler& core, bool single_cycle, RunRaisedSlot raised);
    // Ends the call as finish() does, dropping what it raised.
    ~RunCall();
    RunCall(const RunCall&) = delete;
    RunCall& operator=(const RunCall&) = delete;

    // The interpreter lock is released into `released` for the core
    // operation (without the lock): on the main thread, the program's
    // handlers run between the loop's waits.
    void released(PyThreadState*& released);
    // The core operation has returned (without the lock): no more checks.
    void returned();

    // The call ends: the nodes' kept exceptions and the handlers' ones,
    // chained (a new reference), or nullptr; the core's call state closes
    // last, once nothing of the call runs Python code any more.
    PyObject* finish();

private:
    Scheduler& core_;
    RunRaisedSlot raised_;
    std::optional<RunSignalHandlers> handlers_;
    bool finished_ = false;
};

}  // namespace tavik::py
