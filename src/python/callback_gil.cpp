#include "python/callback_gil.hpp"

#include <atomic>
#include <mutex>
#include <vector>

namespace tavik::py {
namespace {

// Keeps a thread state for a thread that Python did not create: made by the
// first callback on the thread, freed when the thread exits.
struct KeptThreadState {
    PyThreadState* state = nullptr;
    ~KeptThreadState() {
        if (!state || interpreter_finalizing()) return;
        PyEval_RestoreThread(state);
        PyGILState_Release(PyGILState_UNLOCKED);  // the last release frees the state
    }
};

void keep_thread_state() {
    thread_local KeptThreadState kept;
    if (kept.state || PyGILState_GetThisThreadState() != nullptr) return;
    // Leaves the thread's count at one, so later ensure/release pairs only
    // take and give back the lock.
    (void)PyGILState_Ensure();
    kept.state = PyEval_SaveThread();
}

std::mutex& queue_mutex() {
    static auto* m = new std::mutex;
    return *m;
}

std::vector<PyObject*>& queue() {
    static auto* q = new std::vector<PyObject*>;
    return *q;
}

// Set while the queue may hold references, so callbacks skip the mutex.
std::atomic<bool> g_queued{false};

int release_pending(void*) {
    release_queued();
    return 0;
}

}  // namespace

CallbackGil::CallbackGil() {
    keep_thread_state();
    state_ = PyGILState_Ensure();
    release_queued();
}

bool interpreter_finalizing() noexcept { return _Py_IsFinalizing() != 0; }

void release_later(PyObject* o) noexcept {
    if (!o || interpreter_finalizing()) return;
    if (PyGILState_Check()) {
        Py_DECREF(o);
        return;
    }
    try {
        std::lock_guard lock(queue_mutex());
        queue().push_back(o);
        // Pairs with the acquire load of release_queued.
        g_queued.store(true, std::memory_order_release);
    } catch (...) {
        return;  // out of memory: the reference is left
    }
    (void)Py_AddPendingCall(release_pending, nullptr);
}

void release_queued() noexcept {
    if (!g_queued.load(std::memory_order_acquire)) return;
    std::vector<PyObject*> batch;
    {
        std::lock_guard lock(queue_mutex());
        g_queued.store(false, std::memory_order_relaxed);
        if (queue().empty()) return;
        batch.swap(queue());
    }
    for (PyObject* o : batch) Py_DECREF(o);
}

}  // namespace tavik::py
