#include "python/kit/fork_signals.hpp"

#include <Python.h>
#include <pthread.h>
#include <signal.h>

#include "python/kit/import_gate.hpp"

namespace tavik::py {
namespace {

// The forking thread's mask before the steps, and whether the steps changed
// it (the child, whose only thread this is, has its parent's copy).
thread_local sigset_t t_mask_before;
thread_local bool t_held = false;

// Every signal a handler may take: all but those a fault of the thread's own
// code raises, which a blocked mask would turn into the process's death.
sigset_t held_signals() noexcept {
    sigset_t set;
    sigfillset(&set);
    for (const int fault : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS, SIGABRT}) sigdelset(&set, fault);
    return set;
}

// Registered after threading's and logging's steps, so run before theirs in
// the parent, which runs the steps before the fork last registered first.
PyObject* before_fork(PyObject*, PyObject*) {
    if (t_held) Py_RETURN_NONE;
    const sigset_t held = held_signals();
    t_held = ::pthread_sigmask(SIG_BLOCK, &held, &t_mask_before) == 0;
    Py_RETURN_NONE;
}

// After the fork, in the parent and in the child: run after threading's and
// logging's steps. A signal held meanwhile comes now.
PyObject* after_fork(PyObject*, PyObject*) {
    if (!t_held) Py_RETURN_NONE;
    t_held = false;
    (void)::pthread_sigmask(SIG_SETMASK, &t_mask_before, nullptr);
    Py_RETURN_NONE;
}

PyMethodDef g_before = {"_signals_before_fork", before_fork, METH_NOARGS, nullptr};
PyMethodDef g_parent = {"_signals_after_fork_in_parent", after_fork, METH_NOARGS, nullptr};
PyMethodDef g_child = {"_signals_after_fork_in_child", after_fork, METH_NOARGS, nullptr};

}  // namespace

bool hold_signals_across_fork_steps() {
    static bool registered = false;  // under the interpreter lock
    if (registered) return true;
    // Imported first, so that their steps (threading's comes with logging)
    // run inside this one's.
    PyObject* logging = PyImport_ImportModule("logging");
    if (!logging) return false;
    Py_DECREF(logging);
    if (!register_at_fork(&g_before, &g_parent, &g_child)) return false;
    registered = true;
    return true;
}

}  // namespace tavik::py
