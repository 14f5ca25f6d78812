#include "python/runtime/run_stop_raise.hpp"

#include "python/kit/raised_chain.hpp"

namespace tavik::py {
namespace {
// A strong reference: the object stays what it is until the tick returns
// (another exception cannot take its address meanwhile).
thread_local PyObject* t_kept = nullptr;
}  // namespace

void keep_run_stop_raise() noexcept {
    PyObject* raised = fetch_raised();
    if (!raised) return;
    Py_XSETREF(t_kept, Py_NewRef(raised));
    restore_raised(raised);
}

bool take_run_stop_raise() noexcept {
    PyObject* kept = t_kept;
    t_kept = nullptr;
    if (!kept) return false;
    bool same = false;
    if (PyErr_Occurred()) {
        PyObject* raised = fetch_raised();
        same = raised == kept;
        restore_raised(raised);
    }
    Py_DECREF(kept);
    return same;
}

}  // namespace tavik::py
