#include "python/kit/signal_slices.hpp"

#include <signal.h>

#include "python/kit/raised_chain.hpp"

#include "python/kit/import_gate.hpp"

namespace tavik::py {
namespace {

// The run calls under way on the main thread that keep the handlers'
// exceptions, innermost last (under the interpreter lock). Never destroyed:
// a wrapper may be called while the interpreter ends.
std::vector<RunSignalHandlers*>& calls() {
    static auto* kept = new std::vector<RunSignalHandlers*>;
    return *kept;
}

// A wrapped handler; `self` is the program's handler. Called on the main
// thread while a run call is under way, it hands the handler's exception to
// the innermost call, and the interrupted code goes on; otherwise it is the
// handler itself.
PyObject* call_wrapped(PyObject* self, PyObject* args, PyObject* kwargs) {
    PyObject* out = PyObject_Call(self, args, kwargs);
    if (out || calls().empty() || !_PyOS_IsMainThread()) return out;
    calls().back()->keep(fetch_raised());
    Py_RETURN_NONE;
}

PyMethodDef g_wrapper = {"run_signal_handler", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(call_wrapped)),
                         METH_VARARGS | METH_KEYWORDS,
                         "A program's signal handler while a scheduler run blocks the main thread."};

bool is_wrapper(PyObject* handler) {
    return PyCFunction_Check(handler) && PyCFunction_GET_FUNCTION(handler) == g_wrapper.ml_meth;
}

// How often a handler is set before giving up while pending handlers raise.
constexpr int kInstallAttempts = 64;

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
    // `signal.signal` first runs the pending handlers, and when one raises
    // it fails without setting anything: the exception is kept by `call`
    // and the handler set again (a stream of signals may need several
    // tries). True when `handler` is in place.
    bool install(int signo, PyObject* handler, RunSignalHandlers& call) const {
        struct sigaction before {};
        const bool known = ::sigaction(signo, nullptr, &before) == 0;
        bool in_place = false;
        for (int attempt = 0; attempt < kInstallAttempts && !in_place; ++attempt) {
            PyObject* out = PyObject_CallFunction(set, "iO", signo, handler);
            if (out) {
                Py_DECREF(out);
                in_place = true;
                break;
            }
            call.keep(fetch_raised());
            PyObject* now = this->handler(signo);
            Py_XDECREF(now);
            in_place = now == handler;
        }
        if (known) (void)::sigaction(signo, &before, nullptr);
        return in_place;
    }

private:
    SignalFunctions() {
        PyObject* module = import_module("_signal");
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
    const SignalFunctions& f = SignalFunctions::get();
    try {
        calls().push_back(this);
        entered_ = true;
        if (!f) return;
        wrapped_.reserve(NSIG);
    } catch (...) {
        return;  // out of memory: the handlers stay as they are
    }
    for (int signo = 1; signo < NSIG; ++signo) {
        // The run takes Ctrl+C and SIGTERM itself.
        if (signo == SIGINT || signo == SIGTERM) continue;
        PyObject* original = f.handler(signo);
        if (!original) continue;
        // A wrapper in place (an enclosing call's) already hands its
        // handler's exceptions to the innermost call.
        if (original == f.default_int || !PyCallable_Check(original) || is_wrapper(original)) {
            Py_DECREF(original);
            continue;
        }
        PyObject* wrapper = PyCFunction_New(&g_wrapper, original);
        if (!wrapper || !f.install(signo, wrapper, *this)) {
            PyErr_Clear();
            Py_XDECREF(wrapper);
            Py_DECREF(original);
            continue;
        }
        wrapped_.push_back(Wrapped{signo, original, wrapper});  // within the reserved room
    }
}

RunSignalHandlers::~RunSignalHandlers() { Py_XDECREF(finish()); }

void RunSignalHandlers::keep(PyObject* raised) noexcept {
    if (!raised) return;
    if (!first_) {
        try {
            first_.emplace(Py_TYPE(raised)->tp_name);
        } catch (...) {
            first_.emplace();  // out of memory: the call still ends
        }
    }
    raised_ = chain_raised(raised_, raised);
}

void RunSignalHandlers::run_pending() noexcept {
    // A handler that raises leaves the signals after it pending for the
    // next check: one round per signal at most.
    for (int round = 0; round < NSIG && PyErr_CheckSignals() != 0; ++round) keep(fetch_raised());
    PyErr_Clear();
}

std::optional<std::string> RunSignalHandlers::check(PyThreadState*& released) noexcept {
    PyEval_RestoreThread(released);
    run_pending();
    std::optional<std::string> ended;
    try {
        ended = first_;
    } catch (...) {
        ended.emplace();
    }
    released = PyEval_SaveThread();
    return ended;
}

PyObject* RunSignalHandlers::finish() noexcept {
    if (finished_) return nullptr;
    finished_ = true;
    // A signal that came during the call is still the call's.
    run_pending();
    const SignalFunctions& f = SignalFunctions::get();
    for (Wrapped& w : wrapped_) {
        if (f) {
            PyObject* now = f.handler(w.signo);
            if (now == w.wrapper) (void)f.install(w.signo, w.original, *this);
            Py_XDECREF(now);
        }
        Py_DECREF(w.original);
        Py_DECREF(w.wrapper);
    }
    wrapped_.clear();
    if (entered_) {
        std::vector<RunSignalHandlers*>& c = calls();
        for (auto it = c.end(); it != c.begin();) {
            if (*--it == this) {
                c.erase(it);
                break;
            }
        }
    }
    PyObject* raised = raised_;
    raised_ = nullptr;
    return raised;
}

void restore_raised(PyObject* raised) noexcept {
    PyObject* type = Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(raised)));
    PyErr_Restore(type, raised, PyException_GetTraceback(raised));
}

}  // namespace tavik::py
