/*
 * Wraps the interpreter's main-thread test and its signal check for use between the slices of a
 * wait.
 */
#include "python/kit/signal_slices.hpp"

namespace tavik::py {

bool handles_signals() noexcept { return _PyOS_IsMainThread() != 0; }

bool run_signal_handlers(PyThreadState*& released) noexcept {
    PyEval_RestoreThread(released);
    const bool go_on = PyErr_CheckSignals() == 0;
    released = PyEval_SaveThread();
    return go_on;
}

}  // namespace tavik::py
