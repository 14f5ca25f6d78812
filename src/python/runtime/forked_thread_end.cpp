#include "python/runtime/forked_thread_end.hpp"

#include <Python.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "python/kit/entry_guard.hpp"
#include "python/kit/import_gate.hpp"
#include "python/kit/thread_end.hpp"
#include "python/runtime/callback_gil.hpp"
#include "scheduling/executors/executor_tick.hpp"
#include "sys/fork_safe.hpp"
#include "sys/process_wide.hpp"

namespace tavik::py {
namespace {

// Whether the fork under way is made on a thread other than the one the
// program began on (which a child of its own keeps as its main thread), and
// in the child, until its step below has run, whether its thread is to end
// as the program.
struct ForkedThreads final : sys::ForkHook {
    ForkedThreads() noexcept { join_forks(); }
    void before_fork() noexcept override { elsewhere = ::gettid() != ::getpid(); }
    void in_child() noexcept override { to_mark = elsewhere; }
    bool elsewhere = false;
    bool to_mark = false;
};

ForkedThreads& forked_threads() {
    static constinit sys::ProcessWide<ForkedThreads> f;  // never destroyed: forks may come at exit
    return f.get();
}

// Holds, on the calling thread, every signal a Python handler takes now. A
// plain Python child forked on a thread ends with that thread and never
// finalises: such a signal that comes once its code is over only marks
// itself for a handler no code runs again, and the child ends with status 0.
// Finalising puts the default disposition back before its end: a signal
// that came then would end the child by the signal. Held, it goes with the
// process. Signals of other dispositions (the default, ignored, a handler
// below Python) and those a fault of the thread's own code raises are left.
void hold_signals_python_handles() noexcept {
    PyObject* module = PyImport_ImportModule("_signal");
    PyObject* getsignal = module ? PyObject_GetAttrString(module, "getsignal") : nullptr;
    sigset_t held;
    sigemptyset(&held);
    for (int signo = 1; getsignal && signo < NSIG; ++signo) {
        if (signo == SIGKILL || signo == SIGSTOP || signo == SIGSEGV || signo == SIGBUS || signo == SIGFPE ||
            signo == SIGILL || signo == SIGTRAP || signo == SIGSYS || signo == SIGABRT)
            continue;
        PyObject* handler = PyObject_CallFunction(getsignal, "i", signo);
        if (handler != nullptr && PyCallable_Check(handler)) sigaddset(&held, signo);
        Py_XDECREF(handler);
        PyErr_Clear();  // a number the module does not know
    }
    PyErr_Clear();
    Py_XDECREF(getsignal);
    Py_XDECREF(module);
    (void)::pthread_sigmask(SIG_BLOCK, &held, nullptr);
}

// The marked thread's last step (threading's removal of it from the running
// threads, `removal`, the object this function is bound to) has run: its
// Python code is over, and the program ends as after its main thread's
// return. The threading module still takes that thread for the main one
// that has not finished, and its shutdown waits for the other threads.
PyObject* end_as_the_program(PyObject* removal, PyObject*) {
    PyObject* done = PyObject_CallNoArgs(removal);
    if (!done) PyErr_WriteUnraisable(removal);
    Py_XDECREF(done);
    hold_signals_python_handles();
    end_child_as_a_program();
}

PyMethodDef g_end_as_the_program = {"_end_as_the_program", end_as_the_program, METH_NOARGS, nullptr};

// A thread of the runtime's (its interpreter thread state made by a
// callback) that forked has become the child's only thread, which the
// threading module takes for the child's main thread. When the program's
// code on it had asked for the current thread before (logging does), the
// threading module holds a stand-in for it that has no state lock, and the
// child's threading shutdown (multiprocessing's child runs it after its
// target, the interpreter's exit too) fails on it. Here it is given what
// the threading module gives the main thread of a child forked on a thread
// it never saw: its name, and a state lock held for the thread's life.
// Nothing where the threading module keeps that lock elsewhere.
void make_main_thread(PyObject* threading, PyObject* dummy) {
    PyObject* lock = PyObject_GetAttrString(dummy, "_tstate_lock");
    const bool lockless = lock == Py_None;
    Py_XDECREF(lock);
    PyObject* main_class = lockless ? PyObject_GetAttrString(threading, "_MainThread") : nullptr;
    PyObject* sentinel = main_class ? PyObject_CallMethod(threading, "_set_sentinel", nullptr) : nullptr;
    PyObject* taken = sentinel ? PyObject_CallMethod(sentinel, "acquire", nullptr) : nullptr;
    PyObject* name = taken ? PyUnicode_FromString("MainThread") : nullptr;
    if (!name || PyObject_SetAttrString(dummy, "__class__", main_class) != 0 ||
        PyObject_SetAttrString(dummy, "_name", name) != 0 || PyObject_SetAttrString(dummy, "_daemonic", Py_False) != 0 ||
        PyObject_SetAttrString(dummy, "_tstate_lock", sentinel) != 0) {
        PyErr_Clear();
    }
    Py_XDECREF(name);
    Py_XDECREF(taken);
    Py_XDECREF(sentinel);
    Py_XDECREF(main_class);
}

// os.register_at_fork's step in the child: the thread of a child forked
// elsewhere than on the program's first thread (its threading.Thread) has
// its last step end the program. Its children inherit the step with the
// thread. The thread is looked up among those the threading module knows,
// never asked for as the current thread: that would make a stand-in for a
// thread it does not know (an executor's), which its own fork step, when it
// runs after this one, would take for the child's main thread.
PyObject* mark_in_child(PyObject*, PyObject*) {
    ForkedThreads& f = forked_threads();
    if (!f.to_mark) Py_RETURN_NONE;
    f.to_mark = false;
    // The module as the parent had it, never imported here: the fork step
    // runs before the child's other steps, which may leave imports waiting.
    // Without it there is no thread of threading's to mark.
    PyObject* name = PyUnicode_FromString("threading");
    PyObject* threading = name ? PyImport_GetModule(name) : nullptr;
    Py_XDECREF(name);
    PyObject* active = threading ? PyObject_GetAttrString(threading, "_active") : nullptr;
    PyObject* ident = active ? PyLong_FromUnsignedLong(PyThread_get_thread_ident()) : nullptr;
    PyObject* current = ident && PyDict_Check(active) ? Py_XNewRef(PyDict_GetItemWithError(active, ident)) : nullptr;
    PyObject* dummy_class = current ? PyObject_GetAttrString(threading, "_DummyThread") : nullptr;
    PyObject* main_class = dummy_class ? PyObject_GetAttrString(threading, "_MainThread") : nullptr;
    const int dummy = main_class ? PyObject_IsInstance(current, dummy_class) : -1;
    const int main = dummy == 0 ? PyObject_IsInstance(current, main_class) : -1;
    if (dummy == 1 && thread_state_kept_here()) {
        make_main_thread(threading, current);
    } else if (main == 0) {
        // A thread threading did not start (a stand-in) never runs that
        // step, nor does a main thread its fork step made already.
        PyObject* removal = PyObject_GetAttrString(current, "_delete");
        PyObject* end = removal ? new_function(g_end_as_the_program, removal) : nullptr;
        if (end) (void)PyObject_SetAttrString(current, "_delete", end);
        Py_XDECREF(end);
        Py_XDECREF(removal);
    }
    PyErr_Clear();
    Py_XDECREF(main_class);
    Py_XDECREF(dummy_class);
    Py_XDECREF(current);
    Py_XDECREF(ident);
    Py_XDECREF(active);
    Py_XDECREF(threading);
    Py_RETURN_NONE;
}

PyMethodDef g_mark_in_child = {"_mark_forked_thread", mark_in_child, METH_NOARGS, nullptr};

}  // namespace

void end_child_as_a_program() noexcept {
    // A child forked while its parent's interpreter finalised (by a node
    // whose code runs without the interpreter) has no interpreter left to
    // finalise: it ends at once.
    if (interpreter_finalizing()) {
        (void)std::fflush(nullptr);
        ::_exit(0);
    }
    (void)ensure_interpreter();
    // The thread state goes with the interpreter: the thread's own end, in
    // exit(), must not take it back.
    forget_kept_thread_state();
    const int status = Py_FinalizeEx() < 0 ? 120 : 0;
    std::exit(status);
}

bool arrange_forked_thread_end() {
    static bool arranged = false;  // under the interpreter lock
    if (arranged) return true;
    (void)forked_threads();
    if (!register_at_fork(nullptr, nullptr, &g_mark_in_child)) return false;
    set_forked_child_end(end_child_as_a_program);
    arranged = true;
    return true;
}

}  // namespace tavik::py
