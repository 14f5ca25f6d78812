#include "python/kit/raised_chain.hpp"

namespace tavik::py {
namespace {

// Chains are short; a walk stops after this many links all the same (the
// interpreter keeps chains free of loops, but a program may set __context__).
constexpr int kChainWalk = 10000;

// Whether `e` is `top` or in its context chain.
bool in_chain(PyObject* top, PyObject* e) {
    PyObject* at = top;
    for (int steps = 0; at != nullptr && steps < kChainWalk; ++steps) {
        if (at == e) return true;
        PyObject* next = PyException_GetContext(at);  // a new reference or nullptr
        Py_XDECREF(next);                             // the chain keeps it alive
        at = next;
    }
    return false;
}

// The last exception of `top`'s context chain (borrowed).
PyObject* chain_end(PyObject* top) {
    PyObject* at = top;
    for (int steps = 0; steps < kChainWalk; ++steps) {
        PyObject* next = PyException_GetContext(at);
        if (!next) return at;
        Py_DECREF(next);
        if (next == top) return at;  // a loop: end it here
        at = next;
    }
    return at;
}

}  // namespace

PyObject* fetch_raised() noexcept {
    PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    if (!type) return nullptr;
    PyErr_NormalizeException(&type, &value, &traceback);
    if (value && traceback) PyException_SetTraceback(value, traceback);
    Py_XDECREF(type);
    Py_XDECREF(traceback);
    return value;
}

void restore_raised(PyObject* raised) noexcept {
    PyObject* type = Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(raised)));
    PyErr_Restore(type, raised, PyException_GetTraceback(raised));
}

bool asks_to_end(PyObject* e) noexcept {
    return e && (PyErr_GivenExceptionMatches(e, PyExc_SystemExit) ||
                 PyErr_GivenExceptionMatches(e, PyExc_KeyboardInterrupt));
}

bool clear_ordinary_error() noexcept {
    if (!PyErr_Occurred()) return true;
    if (!PyErr_ExceptionMatches(PyExc_Exception)) return false;
    PyErr_Clear();
    return true;
}

PyObject* chain_raised(PyObject* earlier, PyObject* later) noexcept {
    if (!earlier) return later;
    if (!later) return earlier;
    PyObject* top = later;
    PyObject* under = earlier;
    if (asks_to_end(earlier) && !asks_to_end(later)) {
        top = earlier;
        under = later;
    }
    // Already chained (either way round): linking again would make a loop.
    if (in_chain(top, under) || in_chain(under, top)) {
        Py_DECREF(under);
        return top;
    }
    PyException_SetContext(chain_end(top), under);  // steals `under`
    return top;
}

}  // namespace tavik::py
