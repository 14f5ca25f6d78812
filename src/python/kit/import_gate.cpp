#include "python/kit/import_gate.hpp"

#include <chrono>
#include <cstdint>
#include <utility>

#include "python/kit/entry_guard.hpp"
#include "python/kit/thread_end.hpp"
#include "sys/fork_safe.hpp"
#include "sys/process_wide.hpp"

namespace tavik::py {
namespace {

// How long a fork waits for the imports under way (see the header).
constexpr auto kForkWaitsForImports = std::chrono::minutes(1);

// The gate. Its mutex is held for a few stores at a time, never while its
// holder waits for the interpreter lock; waits on it are made with the
// interpreter lock released.
struct Gate {
    sys::ForkSafeMutex mutex;
    sys::ForkSafeCondition changed;
    uint32_t importers = 0;  // threads inside an import through the gate
    uint32_t waiting = 0;    // threads waiting to start one
    uint32_t forks = 0;      // forks waiting for the importers or under way
};

// Never destroyed: a fork may come while static objects are torn down.
Gate& gate() {
    static constinit sys::ProcessWide<Gate> g;
    return g.get();
}

// Imports through the gate the calling thread is inside (one inside another:
// a module whose import asks the extension for another).
thread_local uint32_t t_depth = 0;
// Whether the fork this thread is making closed the gate.
thread_local bool t_closed = false;

// Counts the calling thread in as an importer, once no fork is waiting or
// under way (the thread waits without the interpreter lock).
void enter() {
    Gate& g = gate();
    {
        std::lock_guard lock(g.mutex);
        // Inside an import through the gate already: a fork that waits
        // waits for this thread as well.
        if (g.forks == 0 || t_depth > 0) {
            ++g.importers;
            ++t_depth;
            return;
        }
    }
    PyThreadState* saved = release_interpreter();
    {
        sys::ForkSafeCondition::Lock lock(g.mutex);
        ++g.waiting;
        g.changed.wait(lock, [&] { return g.forks == 0; });
        --g.waiting;
        ++g.importers;
        g.changed.notify_all();
    }
    reacquire_interpreter(saved);
    ++t_depth;
}

void leave() noexcept {
    Gate& g = gate();
    --t_depth;
    std::lock_guard lock(g.mutex);
    if (g.importers > 0) --g.importers;
    g.changed.notify_all();
}

// os.fork()'s steps. Before: closes the gate and waits for the imports under
// way (the other threads run meanwhile). Threads that waited at the gate for
// an earlier fork go first, so a program that forks again and again does
// not keep them out.
PyObject* before_fork(PyObject*, PyObject*) {
    if (t_depth > 0 || t_closed) Py_RETURN_NONE;  // inside an import through the gate: it cannot wait for itself
    Gate& g = gate();
    const auto until = std::chrono::steady_clock::now() + kForkWaitsForImports;
    PyThreadState* saved = release_interpreter();
    {
        sys::ForkSafeCondition::Lock lock(g.mutex);
        (void)g.changed.wait_until(lock, until, [&] { return g.waiting == 0; });
        ++g.forks;
        t_closed = true;
        (void)g.changed.wait_until(lock, until, [&] { return g.importers == 0; });
    }
    reacquire_interpreter(saved);
    Py_RETURN_NONE;
}

// In the parent: opens the gate again.
PyObject* after_in_parent(PyObject*, PyObject*) {
    if (!t_closed) Py_RETURN_NONE;
    t_closed = false;
    Gate& g = gate();
    std::lock_guard lock(g.mutex);
    if (g.forks > 0) --g.forks;
    g.changed.notify_all();
    Py_RETURN_NONE;
}

// In the child, the only thread: the gate is open, and the imports under way
// are this thread's own (the others stayed in the parent). The mutex and the
// condition were made anew by the fork's own steps.
PyObject* after_in_child(PyObject*, PyObject*) {
    t_closed = false;
    Gate& g = gate();
    g.forks = 0;
    g.waiting = 0;
    g.importers = t_depth;
    Py_RETURN_NONE;
}

PyMethodDef g_before = {"_import_gate_before_fork", before_fork, METH_NOARGS, nullptr};
PyMethodDef g_parent = {"_import_gate_after_fork_in_parent", after_in_parent, METH_NOARGS, nullptr};
PyMethodDef g_child = {"_import_gate_after_fork_in_child", after_in_child, METH_NOARGS, nullptr};

}  // namespace

PyObject* import_module(const char* name) {
    PyObject* key = PyUnicode_FromString(name);
    if (!key) return nullptr;
    PyObject* present = PyImport_GetModule(key);
    Py_DECREF(key);
    if (present) {
        // Imported already, or being imported by another thread (which, when
        // it is this extension's import, holds the gate).
        Py_DECREF(present);
        return call_python([&] { return PyImport_ImportModule(name); });
    }
    if (PyErr_Occurred()) return nullptr;
    enter();
    PyObject* module = call_python([&] { return PyImport_ImportModule(name); });
    leave();
    return module;
}

bool register_at_fork(const PyMethodDef* before, const PyMethodDef* after_in_parent,
                      const PyMethodDef* after_in_child) {
    PyObject* os = PyImport_ImportModule("os");
    PyObject* reg = os ? PyObject_GetAttrString(os, "register_at_fork") : nullptr;
    PyObject* args = reg ? PyTuple_New(0) : nullptr;
    PyObject* kwargs = args ? PyDict_New() : nullptr;
    bool ok = kwargs != nullptr;
    const std::pair<const char*, const PyMethodDef*> steps[] = {
        {"before", before}, {"after_in_parent", after_in_parent}, {"after_in_child", after_in_child}};
    for (const auto& [key, def] : steps) {
        if (!ok || def == nullptr) continue;
        PyObject* fn = new_function(*def);
        ok = fn != nullptr && PyDict_SetItemString(kwargs, key, fn) == 0;
        Py_XDECREF(fn);
    }
    PyObject* out = ok ? PyObject_Call(reg, args, kwargs) : nullptr;
    Py_XDECREF(out);
    Py_XDECREF(kwargs);
    Py_XDECREF(args);
    Py_XDECREF(reg);
    Py_XDECREF(os);
    return out != nullptr;
}

bool install_import_gate() {
    static bool installed = false;  // under the interpreter lock
    if (installed) return true;
    // logging's own fork step takes its lock before the fork and is run
    // before every step registered earlier: imported first, it runs after
    // the gate's wait, so an import that logs is never stopped by it.
    PyObject* logging = PyImport_ImportModule("logging");
    if (!logging) return false;
    Py_DECREF(logging);
    if (!register_at_fork(&g_before, &g_parent, &g_child)) return false;
    installed = true;
    return true;
}

}  // namespace tavik::py
