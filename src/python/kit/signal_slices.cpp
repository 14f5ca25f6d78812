#include "python/kit/signal_slices.hpp"

#include <signal.h>

#include <new>

namespace tavik::py {
namespace {

constexpr const char* kSharedName = "tavik.run_signal_handlers";

// What the wrappers of one run share (under the interpreter lock): whether
// the run still goes on, and the first exception a handler raised that
// nobody has taken yet (strong).
struct Shared {
    bool active = true;
    PyObject* raised = nullptr;
};

Shared* shared_of(PyObject* capsule) {
    return capsule ? static_cast<Shared*>(PyCapsule_GetPointer(capsule, kSharedName)) : nullptr;
}

void free_shared(PyObject* capsule) {
    Shared* s = shared_of(capsule);
    if (!s) {
        PyErr_Clear();
        return;
    }
    Py_XDECREF(s->raised);
    delete s;
}

// The pending exception, normalised and carrying its traceback (a new
// reference); the error indicator is cleared.
PyObject* fetch_raised() {
    PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    if (value && traceback) PyException_SetTraceback(value, traceback);
    Py_XDECREF(type);
    Py_XDECREF(traceback);
    return value;
}

// Keeps `raised` (stolen) unless an earlier exception is kept: the first one
// ends the run.
void keep(Shared* s, PyObject* raised) {
    if (!raised) return;
    if (!s || s->raised) {
        Py_DECREF(raised);
        return;
    }
    s->raised = raised;
}

// A wrapped handler; `self` is (handler, shared capsule). While its run goes
// on, the handler's exception is kept and the interrupted code goes on.
PyObject* call_wrapped(PyObject* self, PyObject* args, PyObject* kwargs) {
    PyObject* handler = PyTuple_GET_ITEM(self, 0);
    Shared* s = shared_of(PyTuple_GET_ITEM(self, 1));
    PyObject* out = PyObject_Call(handler, args, kwargs);
    if (out || !s || !s->active) return out;
    keep(s, fetch_raised());
    Py_RETURN_NONE;
}

PyMethodDef g_wrapper = {"run_signal_handler", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(call_wrapped)),
                         METH_VARARGS | METH_KEYWORDS,
                         "A program's signal handler while a scheduler run blocks the main thread."};

// The functions of the interpreter's `_signal` module used here, looked up
// once (under the interpreter lock) and kept for the process; null when one
// is missing.
struct SignalFunctions {
    PyObject* getsignal = nullptr;
    PyObject* set = nullptr;
    PyObject* default_int = nullptr;
    PyCFunction getsignal_c = nullptr;  // getsignal's own C function, when it is METH_O
    PyObject* getsignal_self = nullptr;

    static const SignalFunctions& get() {
        static const SignalFunctions* kept = new SignalFunctions();
        return *kept;
    }
    explicit operator bool() const { return getsignal != nullptr; }

    // The Python handler of `signo` (a new reference), or nullptr. A run
    // asks for every signal's, so `getsignal`'s C function is called
    // directly when it is the plain one-argument built-in it is in CPython:
    // a dispatch through the call machinery for each of some 64 signals
    // would cost more than a whole single-cycle run.
    PyObject* handler(int signo) const {
        PyObject* number = PyLong_FromLong(signo);
        if (!number) {
            PyErr_Clear();
            return nullptr;
        }
        PyObject* h = getsignal_c ? getsignal_c(getsignal_self, number)
                                  : PyObject_Vectorcall(getsignal, &number, 1, nullptr);
        Py_DECREF(number);
        if (!h) PyErr_Clear();
        return h;
    }

    // Makes `handler` the Python handler of `signo`, leaving the kernel's
    // disposition of the signal as it was (another library's handler, say).
    // The interpreter runs the pending handlers before `signal.signal`
    // returns: an exception raised through them is kept in `s`. True when
    // `handler` is in place.
    bool install(int signo, PyObject* handler, Shared* s) const {
        struct sigaction before {};
        const bool known = ::sigaction(signo, nullptr, &before) == 0;
        PyObject* out = PyObject_CallFunction(set, "iO", signo, handler);
        if (known) (void)::sigaction(signo, &before, nullptr);
        if (out) {
            Py_DECREF(out);
            return true;
        }
        keep(s, fetch_raised());
        PyObject* now = this->handler(signo);
        Py_XDECREF(now);
        return now == handler;
    }

private:
    SignalFunctions() {
        PyObject* module = PyImport_ImportModule("_signal");
        if (module) {
            getsignal = PyObject_GetAttrString(module, "getsignal");
            set = PyObject_GetAttrString(module, "signal");
            default_int = PyObject_GetAttrString(module, "default_int_handler");
            Py_DECREF(module);
        }
        if (!getsignal || !set || !default_int) {
            PyErr_Clear();
            Py_CLEAR(getsignal);
            Py_CLEAR(set);
            Py_CLEAR(default_int);
            return;
        }
        if (PyCFunction_Check(getsignal) && PyCFunction_GET_FLAGS(getsignal) == METH_O) {
            getsignal_c = PyCFunction_GET_FUNCTION(getsignal);
            getsignal_self = PyCFunction_GET_SELF(getsignal);  // the module, kept alive by `getsignal`
        }
    }
};

}  // namespace

bool handles_signals() noexcept { return _PyOS_IsMainThread() != 0; }

bool run_signal_handlers(PyThreadState*& released) noexcept {
    PyEval_RestoreThread(released);
    const bool go_on = PyErr_CheckSignals() == 0;
    released = PyEval_SaveThread();
    return go_on;
}

RunSignalHandlers::RunSignalHandlers() noexcept {
    auto* s = new (std::nothrow) Shared;
    if (!s) return;
    shared_ = PyCapsule_New(s, kSharedName, free_shared);
    if (!shared_) {
        delete s;
        PyErr_Clear();
        return;
    }
    const SignalFunctions& f = SignalFunctions::get();
    if (!f) return;
    try {
        wrapped_.reserve(NSIG);
    } catch (...) {
        return;  // out of memory: the handlers stay as they are
    }
    for (int signo = 1; signo < NSIG; ++signo) {
        // The run takes Ctrl+C and SIGTERM itself.
        if (signo == SIGINT || signo == SIGTERM) continue;
        PyObject* original = f.handler(signo);
        if (!original) continue;
        if (original == f.default_int || !PyCallable_Check(original)) {
            Py_DECREF(original);
            continue;
        }
        PyObject* self = PyTuple_Pack(2, original, shared_);
        PyObject* wrapper = self ? PyCFunction_New(&g_wrapper, self) : nullptr;
        Py_XDECREF(self);
        if (!wrapper || !f.install(signo, wrapper, s)) {
            PyErr_Clear();
            Py_XDECREF(wrapper);
            Py_DECREF(original);
            continue;
        }
        wrapped_.push_back(Wrapped{signo, original, wrapper});  // within the reserved room
    }
}

RunSignalHandlers::~RunSignalHandlers() { Py_XDECREF(finish()); }

void RunSignalHandlers::run_pending() noexcept {
    if (PyErr_CheckSignals() == 0) return;
    PyObject* raised = fetch_raised();
    if (Shared* s = shared_of(shared_)) {
        keep(s, raised);
    } else {
        Py_XDECREF(raised);
    }
}

PyObject* RunSignalHandlers::take_kept() noexcept {
    Shared* s = shared_of(shared_);
    if (!s) return nullptr;
    PyObject* raised = s->raised;
    s->raised = nullptr;
    return raised;
}

PyObject* RunSignalHandlers::take_raised(PyThreadState*& released) noexcept {
    PyEval_RestoreThread(released);
    run_pending();
    PyObject* raised = take_kept();
    released = PyEval_SaveThread();
    return raised;
}

PyObject* RunSignalHandlers::finish() noexcept {
    if (finished_) return nullptr;
    finished_ = true;
    // A signal that came during the run is still the run's.
    run_pending();
    Shared* s = shared_of(shared_);
    const SignalFunctions& f = SignalFunctions::get();
    for (Wrapped& w : wrapped_) {
        if (f) {
            PyObject* now = f.handler(w.signo);
            if (now == w.wrapper) (void)f.install(w.signo, w.original, s);
            Py_XDECREF(now);
        }
        Py_DECREF(w.original);
        Py_DECREF(w.wrapper);
    }
    wrapped_.clear();
    PyObject* raised = take_kept();
    if (s) s->active = false;
    Py_CLEAR(shared_);
    return raised;
}

void restore_raised(PyObject* raised) noexcept {
    PyObject* type = Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(raised)));
    PyErr_Restore(type, raised, PyException_GetTraceback(raised));
}

}  // namespace tavik::py
