#include "python/runtime/call_handlers.hpp"

#include <fmt/format.h>
#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <vector>

#include "python/kit/import_gate.hpp"
#include "python/kit/raised_chain.hpp"
#include "scheduling/run/signal_handling.hpp"
#include "sys/current_pid.hpp"
#include "sys/fork_safe.hpp"
#include "sys/process_wide.hpp"

namespace tavik::py {
namespace {

// The run calls under way, on any thread, oldest first, each with its
// thread (under the interpreter lock). A fork() child keeps those of its own
// thread: the others go on in the parent. Never destroyed: a wrapper may be
// called while the interpreter ends.
struct CallList final : sys::ForkHook {
    struct Entry {
        RunSignalHandlers* call;
        pthread_t thread;
    };
    CallList() { join_forks(); }
    void in_child() noexcept override {
        const pthread_t self = ::pthread_self();
        std::erase_if(calls, [&](const Entry& e) { return ::pthread_equal(e.thread, self) == 0; });
    }
    std::vector<Entry> calls;
};

std::vector<CallList::Entry>& calls() {
    static constinit sys::ProcessWide<CallList> list;
    return list.get().calls;
}

// The innermost (`inner`) or outermost call under way on the main thread,
// which keeps the handlers' exceptions; null when none is.
RunSignalHandlers* main_thread_call(bool inner) {
    std::vector<CallList::Entry>& c = calls();
    auto on_main = [](const CallList::Entry& e) { return e.call->on_main_thread(); };
    if (inner) {
        const auto it = std::find_if(c.rbegin(), c.rend(), on_main);
        return it == c.rend() ? nullptr : it->call;
    }
    const auto it = std::find_if(c.begin(), c.end(), on_main);
    return it == c.end() ? nullptr : it->call;
}

// The class of the exception that takes a fork() child out of its parent's
// call (made once, at the module's initialisation), and the process token
// of the process a signal handler forked out of one, if any: the child it
// made, not a child that child makes in turn.
PyObject* g_fork_interruption = nullptr;
uint64_t g_left_by_handler = UINT64_MAX;

// Whether a call under way on this thread was opened by another process: in
// a fork() child, the copy of a call of its parent.
bool under_a_parents_call() {
    const uint64_t now = sys::process_token();
    return std::any_of(calls().begin(), calls().end(),
                       [&](const CallList::Entry& e) { return e.call->generation() != now; });
}

// A signal handler forked in the middle of a call of this thread's: in the
// child, the code the handler interrupted (a node's callback, the call's own
// steps) is the parent's, and the child leaves it at once, as it leaves a
// call forked on its thread. An exception the handler raised in the child
// goes up as it is; otherwise the fork interruption is raised. False (and
// `out` left as it is) when not in such a child.
bool leave_parents_call(PyObject*& out, uint64_t before) {
    if (sys::process_token() == before || !under_a_parents_call()) return false;
    g_left_by_handler = sys::process_token();
    if (out) {
        Py_CLEAR(out);
        PyErr_SetNone(g_fork_interruption ? g_fork_interruption : PyExc_SystemExit);
    }
    return true;
}

// A wrapped handler; `self` is the program's handler. Called on the main
// thread while a run call is under way there, it hands the handler's
// exception to the innermost such call, and the interrupted code goes on;
// otherwise it is the handler itself. In a fork() child whose innermost
// such call is its copy of a call of its parent's (a node's callback
// forked), the code the handler interrupted is the child's own: the
// exception goes there, as without any run. A handler that forks leaves the
// child's copy of the call (leave_parents_call).
PyObject* call_wrapped(PyObject* self, PyObject* args, PyObject* kwargs) {
    const uint64_t generation = sys::process_token();
    PyObject* out = PyObject_Call(self, args, kwargs);
    if (leave_parents_call(out, generation)) return out;
    if (out || !_PyOS_IsMainThread()) return out;
    RunSignalHandlers* call = main_thread_call(true);
    if (!call || call->generation() != sys::process_token()) return out;
    call->keep(fetch_raised());
    Py_RETURN_NONE;
}

PyMethodDef g_wrapper = {"run_signal_handler", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(call_wrapped)),
                         METH_VARARGS | METH_KEYWORDS,
                         "A program's signal handler while a scheduler run blocks the main thread."};

bool is_wrapper(PyObject* handler) {
    return PyCFunction_Check(handler) && PyCFunction_GET_FUNCTION(handler) == g_wrapper.ml_meth;
}

// The program's SIGINT or SIGTERM handler (`self`: a callable, or SIG_DFL
// or SIG_IGN) as the interpreter holds it once the program has set it
// through the runtime (set_held). The interpreter calls it for a
// signal its own C handler took. While runs hold the signal, that was in
// the moment the interpreter's disposition stood in place of the runs'
// handler as the program's handler was set: the signal is the runs', and is
// raised again, to the disposition now in place. Otherwise it is what the
// program set: a callable is called as a wrapped handler is, SIG_IGN does
// nothing, and SIG_DFL puts the default disposition in place and raises the
// signal again.
PyObject* call_held(PyObject* self, PyObject* args, PyObject* kwargs) {
    PyObject* number = PyTuple_Check(args) && PyTuple_GET_SIZE(args) > 0 ? PyTuple_GET_ITEM(args, 0) : nullptr;
    const long signo = number && PyLong_Check(number) ? PyLong_AsLong(number) : -1;
    if (signo == -1 && PyErr_Occurred()) PyErr_Clear();
    const bool held = signo == SIGINT || signo == SIGTERM;
    if (held && runs_hold_signal(static_cast<int>(signo))) {
        (void)::raise(static_cast<int>(signo));
        Py_RETURN_NONE;
    }
    if (!PyLong_Check(self)) return call_wrapped(self, args, kwargs);
    if (held && PyLong_AsLong(self) == static_cast<long>(reinterpret_cast<intptr_t>(SIG_DFL))) {
        struct sigaction sa {};
        sa.sa_handler = SIG_DFL;
        sigemptyset(&sa.sa_mask);
        (void)::sigaction(static_cast<int>(signo), &sa, nullptr);
        (void)::raise(static_cast<int>(signo));
    }
    if (PyErr_Occurred()) PyErr_Clear();
    Py_RETURN_NONE;
}

PyMethodDef g_held = {"run_held_signal_handler", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(call_held)),
                      METH_VARARGS | METH_KEYWORDS,
                      "A program's SIGINT or SIGTERM handler, set while scheduler runs may hold the signal."};

bool is_held(PyObject* handler) {
    return PyCFunction_Check(handler) && PyCFunction_GET_FUNCTION(handler) == g_held.ml_meth;
}

// The handler a held-signal handler `handler` holds, else `handler` itself
// (a new reference; stolen).
PyObject* unheld(PyObject* handler) {
    if (!handler || !is_held(handler)) return handler;
    PyObject* inner = Py_NewRef(PyCFunction_GET_SELF(handler));
    Py_DECREF(handler);
    return inner;
}

// The program's handler `handler` stands behind (borrowed): the one a
// wrapper or a held-signal handler holds, else `handler` itself.
PyObject* behind(PyObject* handler) {
    while (handler && (is_wrapper(handler) || is_held(handler))) handler = PyCFunction_GET_SELF(handler);
    return handler;
}

// The program's handler behind `handler` (a new reference; stolen). The
// program never meets a wrapper or a held-signal handler.
PyObject* programs_own(PyObject* handler) {
    PyObject* own = behind(handler);
    if (own == handler) return handler;
    Py_INCREF(own);
    Py_DECREF(handler);
    return own;
}

// How often a handler is set before giving up while pending handlers raise.
constexpr int kInstallAttempts = 64;

// The interpreter's `_signal` module and the functions of it used here,
// looked up once (under the interpreter lock) and kept for the process;
// null when one is missing.
struct SignalFunctions {
    PyObject* module = nullptr;
    PyObject* getsignal = nullptr;
    PyObject* set = nullptr;  // `_signal.signal` itself, whatever the module holds later
    PyObject* default_int = nullptr;
    PyCFunction getsignal_c = nullptr;  // getsignal's own C function, when it is METH_O
    PyObject* getsignal_self = nullptr;

    // Null until they could be looked up (a lookup that a KeyboardInterrupt
    // cut short is tried again by the next call, the exception left pending).
    static const SignalFunctions* get() {
        static const SignalFunctions* kept = nullptr;
        if (!kept) {
            auto* made = new SignalFunctions();
            if (!made->module && PyErr_Occurred()) {
                delete made;
                return nullptr;
            }
            kept = made;
        }
        return kept->module ? kept : nullptr;
    }

    // The Python handler of `signo` (a new reference), or nullptr. A run
    // asks for every signal's, so `getsignal`'s C function is called
    // directly when it is the plain one-argument built-in it is in CPython:
    // a dispatch through the call machinery for each of some 64 signals
    // would cost more than a whole single-cycle run.
    PyObject* handler(int signo) const {
        PyObject* number = PyLong_FromLong(signo);
        if (!number) {
            (void)clear_ordinary_error();
            return nullptr;
        }
        PyObject* h = getsignal_c ? getsignal_c(getsignal_self, number)
                                  : PyObject_Vectorcall(getsignal, &number, 1, nullptr);
        Py_DECREF(number);
        if (!h) (void)clear_ordinary_error();
        return h;
    }

    // Makes `handler` the Python handler of `signo`, leaving the kernel's
    // disposition of the signal as it was (another library's handler, say).
    // `signal.signal` first runs the pending handlers, and when one raises
    // it fails without setting anything: the exception is kept by `call`
    // and the handler set again (a stream of signals may need several
    // tries). SIGINT and SIGTERM, which runs may hold, are given to the
    // interpreter behind a held-signal handler, and the runs' handler is in
    // place again at once if they hold the signal then (set_held). True
    // when `handler` is in place.
    bool install(int signo, PyObject* handler, RunSignalHandlers& call) const {
        const bool holdable = signo == SIGINT || signo == SIGTERM;
        PyObject* given = holdable && !is_held(handler) ? PyCFunction_New(&g_held, handler) : Py_NewRef(handler);
        if (!given) return false;
        struct sigaction before {};
        const bool known = ::sigaction(signo, nullptr, &before) == 0;
        bool in_place = false;
        for (int attempt = 0; attempt < kInstallAttempts && !in_place; ++attempt) {
            PyObject* out = PyObject_CallFunction(set, "iO", signo, given);
            if (out) {
                Py_DECREF(out);
                in_place = true;
                break;
            }
            call.keep(fetch_raised());
            PyObject* now = this->handler(signo);
            Py_XDECREF(now);
            in_place = now == given;
        }
        Py_DECREF(given);
        if (holdable) {
            settle_program_disposition(signo, known ? &before : nullptr);
        } else if (known) {
            (void)::sigaction(signo, &before, nullptr);
        }
        return in_place;
    }

private:
    SignalFunctions() {
        module = import_module("_signal");
        if (module) {
            getsignal = PyObject_GetAttrString(module, "getsignal");
            set = PyObject_GetAttrString(module, "signal");
            default_int = PyObject_GetAttrString(module, "default_int_handler");
        }
        if (!getsignal || !set || !default_int) {
            (void)clear_ordinary_error();
            Py_CLEAR(module);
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

// Whether the program's Python handler `h` of a signal is wrapped during a
// call: a callable the program set, not the interpreter's SIGINT default
// and not a wrapper already.
bool wraps(const SignalFunctions& f, PyObject* h) {
    return h != f.default_int && PyCallable_Check(h) && !is_wrapper(h);
}

// SIGINT or SIGTERM, which runs may hold (signal_handling.hpp), set by the
// program to `handler` (`number` is the signal's number as given). The interpreter puts its own C handler in place
// as it sets a Python handler: were the program's handler its Python
// handler, a signal coming before the runs' handler is back would reach it.
// So the interpreter is given a held-signal handler holding the program's
// (call_held), which gives such a signal to the runs; then, while runs hold
// the signal, their handler is put back at once, with the program's
// disposition noted for after them; while none does, SIG_DFL and SIG_IGN
// are put in place as the kernel's disposition. No Python code runs between
// the interpreter's setting and that step, and runs take the signal only
// under the interpreter lock, so none can begin in between. A handler the
// interpreter refuses is given to it as it is, to raise its error.
PyObject* set_held(PyObject* original, PyObject* number, int signo, PyObject* handler) {
    std::optional<void (*)(int)> kernel;  // the kernel's disposition the program asks for, when not the interpreter's
    if (PyLong_Check(handler)) {
        int overflow = 0;
        const long v = PyLong_AsLongAndOverflow(handler, &overflow);
        if (overflow == 0 && v == static_cast<long>(reinterpret_cast<intptr_t>(SIG_DFL))) kernel = SIG_DFL;
        if (overflow == 0 && v == static_cast<long>(reinterpret_cast<intptr_t>(SIG_IGN))) kernel = SIG_IGN;
        if (PyErr_Occurred()) PyErr_Clear();
    }
    if (!kernel && !PyCallable_Check(handler)) {
        PyObject* const given[2] = {number, handler};
        return programs_own(PyObject_Vectorcall(original, given, 2, nullptr));
    }
    PyObject* held = PyCFunction_New(&g_held, handler);
    if (!held) return nullptr;
    PyObject* const in_place[2] = {number, held};
    PyObject* out = PyObject_Vectorcall(original, in_place, 2, nullptr);
    Py_DECREF(held);
    if (!out) return nullptr;
    struct sigaction asked {};
    if (kernel) {
        asked.sa_handler = *kernel;
        sigemptyset(&asked.sa_mask);
    }
    settle_program_disposition(signo, kernel ? &asked : nullptr);
    return programs_own(out);
}

// `_signal.signal` (which `signal.signal` calls) once a run call has begun,
// on whatever thread; `original` is the interpreter's function, which
// the program may call on the main thread only. A handler the program sets
// for SIGINT or SIGTERM is set through a held-signal handler (set_held):
// while runs hold the signal it is put in place for after the runs, which
// go on holding it. Another one, set while a call is under way on the main
// thread, is wrapped as those in place at that call's start were, and put
// back by the outermost such call when it ends. The handler answered, as
// the one given when it is a wrapper, is the program's own.
PyObject* set_during_call(PyObject* original, PyObject* const* args, Py_ssize_t nargs) {
    const SignalFunctions* f = SignalFunctions::get();
    auto plain = [&] { return programs_own(PyObject_Vectorcall(original, args, static_cast<size_t>(nargs), nullptr)); };
    if (!f || nargs != 2 || !_PyOS_IsMainThread() || !PyLong_Check(args[0])) return plain();
    int overflow = 0;
    const long signo = PyLong_AsLongAndOverflow(args[0], &overflow);
    if (overflow != 0 || signo < 1 || signo >= NSIG) return plain();
    PyObject* const handler = behind(args[1]);  // borrowed
    PyObject* const given[2] = {args[0], handler};
    if (signo == SIGINT || signo == SIGTERM) return set_held(original, args[0], static_cast<int>(signo), handler);
    RunSignalHandlers* const outer = main_thread_call(false);
    if (!outer || !wraps(*f, handler)) return programs_own(PyObject_Vectorcall(original, given, 2, nullptr));
    PyObject* wrapper = PyCFunction_New(&g_wrapper, handler);
    if (!wrapper) return nullptr;
    PyObject* const wrapped_args[2] = {args[0], wrapper};
    PyObject* out = PyObject_Vectorcall(original, wrapped_args, 2, nullptr);
    if (!out) {
        Py_DECREF(wrapper);
        return nullptr;
    }
    outer->adopt(static_cast<int>(signo), handler, wrapper);
    return programs_own(out);
}

PyMethodDef g_set_during_call = {
    "signal", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(set_during_call)), METH_FASTCALL,
    "signal(signalnum, handler, /)\n--\n\nSet the action for the given signal (while a scheduler run blocks the "
    "main thread, the handler's exceptions come out of the run)."};

// `_signal.getsignal` once a run call has begun: the program's own
// handler, never the wrapper a call put in its place. `original` is the
// interpreter's function.
PyObject* get_during_call(PyObject* original, PyObject* const* args, Py_ssize_t nargs) {
    return programs_own(PyObject_Vectorcall(original, args, static_cast<size_t>(nargs), nullptr));
}

PyMethodDef g_get_during_call = {"getsignal",
                                 reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(get_during_call)),
                                 METH_FASTCALL, "getsignal(signalnum, /)\n--\n\nReturn the current action for the given signal."};

// faulthandler's own `unregister`, kept as the first run call begins
// (route_signal_setting).
PyObject* g_fault_unregister = nullptr;

// `faulthandler.register` once a run call has begun; `original` is
// faulthandler's own. faulthandler installs its handler only for a signal it
// does not have yet: one the program registered with it before a run (or
// during an earlier one) and registers again while a run holds it would stay
// the run's. So, when runs hold the signal and their handler is still in
// place once it returned, the signal is let go of by faulthandler and
// registered again, which installs its handler in place of the runs' from
// then on, as any registration during a run does (signal_handling.hpp). The
// signal is blocked on this thread between the two.
PyObject* register_during_runs(PyObject* original, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    PyObject* out = PyObject_Vectorcall(original, args, nargsf, kwnames);
    if (!out || !g_fault_unregister) return out;
    const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    PyObject* number = nargs > 0 ? args[0] : nullptr;
    for (Py_ssize_t i = 0; !number && kwnames && i < PyTuple_GET_SIZE(kwnames); ++i) {
        if (PyUnicode_CompareWithASCIIString(PyTuple_GET_ITEM(kwnames, i), "signum") == 0) number = args[nargs + i];
    }
    const long signo = number && PyLong_Check(number) ? PyLong_AsLong(number) : -1;
    if (signo == -1 && PyErr_Occurred()) PyErr_Clear();
    if ((signo != SIGINT && signo != SIGTERM) || !runs_hold_signal(static_cast<int>(signo)) ||
        !runs_handler_in_place(static_cast<int>(signo)))
        return out;
    Py_DECREF(out);
    sigset_t one;
    sigset_t before;
    sigemptyset(&one);
    sigaddset(&one, static_cast<int>(signo));
    const bool masked = ::pthread_sigmask(SIG_BLOCK, &one, &before) == 0;
    PyObject* gone = PyObject_CallOneArg(g_fault_unregister, number);
    out = gone ? PyObject_Vectorcall(original, args, nargsf, kwnames) : nullptr;
    Py_XDECREF(gone);
    if (masked) (void)::pthread_sigmask(SIG_SETMASK, &before, nullptr);
    return out;
}

PyMethodDef g_register_during_runs = {
    "register", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(register_during_runs)),
    METH_FASTCALL | METH_KEYWORDS,
    "register(signum, file=sys.stderr, all_threads=True, chain=False): register a handler for the signal 'signum': "
    "dump the traceback of the current thread, or of all threads if all_threads is True, into file"};

// Puts register_during_runs in `faulthandler` (unless the program put
// something else there), keeping faulthandler's own `unregister`.
void route_fault_registration() {
    PyObject* module = import_module("faulthandler");
    PyObject* dict = module ? PyModule_GetDict(module) : nullptr;  // borrowed
    PyObject* original = dict ? PyDict_GetItemString(dict, "register") : nullptr;  // borrowed
    PyObject* unregister = dict ? PyDict_GetItemString(dict, "unregister") : nullptr;  // borrowed
    if (original && unregister && PyCFunction_Check(original) && PyCFunction_Check(unregister)) {
        PyObject* name = PyModule_GetNameObject(module);
        PyObject* through = name ? PyCFunction_NewEx(&g_register_during_runs, original, name) : nullptr;
        Py_XDECREF(name);
        if (through && PyDict_SetItemString(dict, "register", through) == 0) g_fault_unregister = Py_NewRef(unregister);
        Py_XDECREF(through);
    }
    (void)clear_ordinary_error();
    Py_XDECREF(module);
}

// Puts set_during_call and get_during_call in `_signal` as the first run
// call begins, for the rest of the process, unless the program put
// something else there: from then on a SIGINT or SIGTERM handler the
// program sets is set through a held-signal handler, which may stand after
// the calls, and `signal.getsignal` answers the program's own handler.
// Straight in the module's dictionary.
void route_signal_setting(const SignalFunctions& f) {
    static bool routed = false;  // under the interpreter lock
    if (routed) return;
    static PyObject* const keys[2] = {PyUnicode_InternFromString("signal"), PyUnicode_InternFromString("getsignal")};
    PyObject* const originals[2] = {f.set, f.getsignal};
    PyMethodDef* const defs[2] = {&g_set_during_call, &g_get_during_call};
    PyObject* dict = PyModule_GetDict(f.module);  // borrowed
    for (int i = 0; i < 2; ++i) {
        PyObject* through = keys[i] && dict ? PyCFunction_New(defs[i], originals[i]) : nullptr;
        if (!through) {
            (void)clear_ordinary_error();
            return;
        }
        PyObject* now = PyDict_GetItemWithError(dict, keys[i]);  // borrowed
        if (now == originals[i] && PyDict_SetItem(dict, keys[i], through) != 0) (void)clear_ordinary_error();
        if (!now) (void)clear_ordinary_error();
        Py_DECREF(through);
    }
    routed = true;
    route_fault_registration();
}

}  // namespace

bool make_fork_interruption() noexcept {
    if (g_fork_interruption) return true;
    // A SystemExit, as the exit interruption is: code that catches ordinary
    // exceptions lets it through.
    g_fork_interruption = PyErr_NewExceptionWithDoc(
        "tavik.LeftToParent",
        "Raised in a fork() child that a signal handler made during a scheduler call of its parent, into the code "
        "the handler interrupted: that code is the parent's call, and the child leaves it.",
        PyExc_SystemExit, nullptr);
    return g_fork_interruption != nullptr;
}

bool is_fork_interruption(PyObject* e) noexcept {
    return e && g_fork_interruption && PyErr_GivenExceptionMatches(e, g_fork_interruption);
}

RunSignalHandlers::RunSignalHandlers(std::shared_ptr<CallSignals> call) noexcept
    : call_(std::move(call)), main_thread_(_PyOS_IsMainThread() != 0), generation_(sys::process_token()) {
    const SignalFunctions* f = SignalFunctions::get();
    // Ctrl+C that cut the first look-up short is this call's.
    if (!f && PyErr_Occurred()) keep(fetch_raised());
    try {
        calls().push_back(CallList::Entry{this, ::pthread_self()});
        entered_ = true;
        if (!f) return;
        if (main_thread_) wrapped_.reserve(NSIG);
    } catch (...) {
        return;  // out of memory: the handlers stay as they are
    }
    route_signal_setting(*f);
    // The handlers run on the main thread only: a call on another thread
    // leaves them as they are.
    for (int signo = 1; signo < NSIG && main_thread_; ++signo) {
        // A run takes Ctrl+C and SIGTERM itself while it holds them.
        if ((signo == SIGINT || signo == SIGTERM) && runs_hold_signal(signo)) continue;
        PyObject* original = unheld(f->handler(signo));
        if (!original) continue;
        // A wrapper in place (an enclosing call's) already hands its
        // handler's exceptions to the innermost call.
        if (!wraps(*f, original)) {
            Py_DECREF(original);
            continue;
        }
        PyObject* wrapper = PyCFunction_New(&g_wrapper, original);
        if (!wrapper || !f->install(signo, wrapper, *this)) {
            (void)clear_ordinary_error();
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
    // A handler forked the child out of this copy of its parent's call: the
    // call leaves, and raises nothing for it.
    if (is_fork_interruption(raised)) {
        Py_DECREF(raised);
        return;
    }
    if (!ended_) {
        ended_ = true;
        try {
            if (call_) call_->end(fmt::format("{} raised in a signal handler", Py_TYPE(raised)->tp_name));
        } catch (...) {
            if (call_) call_->end();  // out of memory: the call still ends
        }
    }
    raised_ = chain_raised(raised_, raised);
}

void RunSignalHandlers::adopt(int signo, PyObject* handler, PyObject* wrapper) noexcept {
    for (Wrapped& w : wrapped_) {
        if (w.signo != signo) continue;
        Py_SETREF(w.original, Py_NewRef(handler));
        Py_SETREF(w.wrapper, wrapper);
        return;
    }
    try {
        wrapped_.push_back(Wrapped{signo, Py_NewRef(handler), wrapper});
    } catch (...) {
        // Out of memory: the wrapper stays in place after the call, and
        // calls the handler as the handler itself would be called.
        Py_DECREF(handler);
        Py_DECREF(wrapper);
    }
}

void RunSignalHandlers::run_pending() noexcept {
    if (!main_thread_) return;
    // A handler that raises leaves the signals after it pending for the
    // next round: one round per signal at most.
    for (int round = 0; round < NSIG && PyErr_CheckSignals() != 0; ++round) keep(fetch_raised());
}

void RunSignalHandlers::check(PyThreadState*& released) noexcept {
    PyEval_RestoreThread(released);
    run_pending();
    released = PyEval_SaveThread();
}

PyObject* RunSignalHandlers::finish() noexcept {
    if (finished_) return nullptr;
    finished_ = true;
    // A signal that came during the call is still the call's.
    run_pending();
    const SignalFunctions* f = SignalFunctions::get();
    for (Wrapped& w : wrapped_) {
        if (f) {
            PyObject* now = unheld(f->handler(w.signo));
            if (now == w.wrapper) (void)f->install(w.signo, w.original, *this);
            Py_XDECREF(now);
        }
        Py_DECREF(w.original);
        Py_DECREF(w.wrapper);
    }
    wrapped_.clear();
    if (entered_) {
        std::vector<CallList::Entry>& c = calls();
        for (auto it = c.end(); it != c.begin();) {
            if ((--it)->call == this) {
                c.erase(it);
                break;
            }
        }
    }
    PyObject* raised = raised_;
    raised_ = nullptr;
    // In a child a signal handler forked out of this call, which a callback
    // of an enclosing call of the parent's made: that callback is left too.
    if (g_left_by_handler == sys::process_token() && generation_ != g_left_by_handler && under_a_parents_call() &&
        g_fork_interruption) {
        PyErr_SetNone(g_fork_interruption);
        raised = chain_raised(raised, fetch_raised());
    }
    return raised;
}

}  // namespace tavik::py
