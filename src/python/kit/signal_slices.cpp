#include "python/kit/signal_slices.hpp"

namespace tavik::py {

bool handles_signals() noexcept { return _PyOS_IsMainThread() != 0; }

bool run_signal_handlers(PyThreadState*& released) noexcept {
    PyEval_RestoreThread(released);
    const bool go_on = PyErr_CheckSignals() == 0;
    released = PyEval_SaveThread();
    return go_on;
}

PyObject* take_signal_handler_error(PyThreadState*& released) noexcept {
    PyEval_RestoreThread(released);
    PyObject* raised = nullptr;
    if (PyErr_CheckSignals() != 0) {
        PyObject *type = nullptr, *traceback = nullptr;
        PyErr_Fetch(&type, &raised, &traceback);
        PyErr_NormalizeException(&type, &raised, &traceback);
        if (raised && traceback) PyException_SetTraceback(raised, traceback);
        Py_XDECREF(type);
        Py_XDECREF(traceback);
    }
    released = PyEval_SaveThread();
    return raised;
}

void restore_raised(PyObject* raised) noexcept {
    PyObject* type = Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(raised)));
    PyErr_Restore(type, raised, PyException_GetTraceback(raised));
}

}  // namespace tavik::py
