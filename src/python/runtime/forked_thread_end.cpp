#include "python/runtime/forked_thread_end.hpp"

#include <Python.h>
#include <unistd.h>

#include <cstdlib>

#include "python/kit/entry_guard.hpp"
#include "python/kit/import_gate.hpp"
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

// The marked thread's last step (threading's removal of it from the running
// threads, `removal`, the object this function is bound to) has run: its
// Python code is over, and the program ends as after its main thread's
// return. The threading module still takes that thread for the main one
// that has not finished, and its shutdown waits for the other threads.
PyObject* end_as_the_program(PyObject* removal, PyObject*) {
    PyObject* done = PyObject_CallNoArgs(removal);
    if (!done) PyErr_WriteUnraisable(removal);
    Py_XDECREF(done);
    const int status = Py_FinalizeEx() < 0 ? 120 : 0;
    std::exit(status);
}

PyMethodDef g_end_as_the_program = {"_end_as_the_program", end_as_the_program, METH_NOARGS, nullptr};

// os.register_at_fork's step in the child: the thread of a child forked
// elsewhere than on the program's first thread (its threading.Thread) has
// its last step end the program. Its children inherit the step with the
// thread.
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
    PyObject* current = threading ? PyObject_CallMethod(threading, "current_thread", nullptr) : nullptr;
    // A thread threading did not start (a dummy) never runs that step.
    PyObject* removal = current ? PyObject_GetAttrString(current, "_delete") : nullptr;
    PyObject* end = removal ? new_function(g_end_as_the_program, removal) : nullptr;
    if (!end || PyObject_SetAttrString(current, "_delete", end) != 0) PyErr_Clear();
    Py_XDECREF(end);
    Py_XDECREF(removal);
    Py_XDECREF(current);
    Py_XDECREF(threading);
    Py_RETURN_NONE;
}

PyMethodDef g_mark_in_child = {"_mark_forked_thread", mark_in_child, METH_NOARGS, nullptr};

}  // namespace

bool arrange_forked_thread_end() {
    static bool arranged = false;  // under the interpreter lock
    if (arranged) return true;
    (void)forked_threads();
    if (!register_at_fork(nullptr, nullptr, &g_mark_in_child)) return false;
    arranged = true;
    return true;
}

}  // namespace tavik::py
