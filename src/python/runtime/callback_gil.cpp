#include "python/runtime/callback_gil.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <vector>

#include "python/kit/thread_end.hpp"
#include "sys/fork_safe.hpp"
#include "sys/long_wait.hpp"

namespace tavik::py {
namespace {

// Threads inside a callback (by interpreter thread ident), and whether
// callbacks are closed. Lives until the process ends. A fork() child keeps
// only its own thread's entry: the parent's other threads are not in it.
struct Callbacks final : sys::ForkHook {
    Callbacks() { join_forks(); }
    void in_child() noexcept override {
        const unsigned long self = PyThread_get_thread_ident();
        std::erase_if(inside, [&](unsigned long ident) { return ident != self; });
    }

    sys::ForkSafeMutex mutex;
    sys::ForkSafeCondition left;
    std::vector<unsigned long> inside;
    std::atomic<bool> closed{false};
};

Callbacks& callbacks() {
    static auto* c = new Callbacks;
    return *c;
}

// Keeps a thread state for a thread that Python did not create: made by the
// first callback on the thread, freed when the thread exits.
struct KeptThreadState {
    PyThreadState* state = nullptr;
    ~KeptThreadState() {
        if (!state || interpreter_finalizing() || callbacks().closed.load()) return;
        reacquire_interpreter(state);
        PyGILState_Release(PyGILState_UNLOCKED);  // the last release frees the state
    }
};

void keep_thread_state() {
    thread_local KeptThreadState kept;
    if (kept.state || PyGILState_GetThisThreadState() != nullptr) return;
    // Leaves the thread's count at one, so later ensure/release pairs only
    // take and give back the lock.
    (void)ensure_interpreter();
    kept.state = release_interpreter();
}

sys::ForkSafeMutex& queue_mutex() {
    static auto* m = new sys::ForkSafeMutex;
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

// The hooks of the core's long waits: the interpreter lock is given up only
// by the thread that holds it, and never once the interpreter finalises.
void* let_go_of_interpreter() noexcept {
    if (interpreter_finalizing()) return nullptr;
    PyThreadState* holder = _PyThreadState_UncheckedGet();
    if (holder == nullptr || holder->thread_id != PyThread_get_thread_ident()) return nullptr;
    return release_interpreter();
}

// Once the interpreter finalises on another thread, taking the lock back
// would end this thread with a forced unwind, which the frames of the wait
// (destructors among them) cannot pass: the thread stays there until the
// process ends instead (thread_end.hpp).
void take_back_interpreter(void* state) noexcept { reacquire_interpreter(static_cast<PyThreadState*>(state)); }

}  // namespace

void install_long_wait_hooks() noexcept {
    sys::set_long_wait_hooks(sys::LongWaitHooks{let_go_of_interpreter, take_back_interpreter});
}

CallbackGil::CallbackGil() {
    Callbacks& c = callbacks();
    if (c.closed.load() || interpreter_finalizing()) return;
    keep_thread_state();
    state_ = ensure_interpreter();
    if (c.closed.load()) {  // closed while this thread waited for the lock
        PyGILState_Release(state_);
        return;
    }
    ident_ = PyThread_get_thread_ident();
    try {
        std::lock_guard lock(c.mutex);
        c.inside.push_back(ident_);
    } catch (...) {
        PyGILState_Release(state_);
        return;
    }
    entered_ = true;
    release_queued();
}

CallbackGil::~CallbackGil() {
    if (!entered_) return;
    Callbacks& c = callbacks();
    {
        std::lock_guard lock(c.mutex);
        auto it = std::find(c.inside.begin(), c.inside.end(), ident_);
        if (it != c.inside.end()) c.inside.erase(it);
    }
    c.left.notify_all();
    PyGILState_Release(state_);
}

void interrupt_callbacks() noexcept {
    Callbacks& c = callbacks();
    std::vector<unsigned long> inside;
    try {
        std::lock_guard lock(c.mutex);
        inside = c.inside;
    } catch (...) {
        return;  // out of memory: nobody is interrupted
    }
    const unsigned long self = PyThread_get_thread_ident();
    for (unsigned long ident : inside) {
        if (ident != self) (void)PyThreadState_SetAsyncExc(ident, PyExc_SystemExit);
    }
}

void close_callbacks() noexcept {
    Callbacks& c = callbacks();
    c.closed.store(true);
    interrupt_callbacks();
    const unsigned long self = PyThread_get_thread_ident();
    // The interrupted code raises at its next instruction once it has the
    // lock again; code blocked outside Python is waited for only briefly.
    // The mutex is let go before the interpreter lock is taken back: a
    // thread leaving its callback takes them the other way round.
    PyThreadState* saved = release_interpreter();
    {
        sys::ForkSafeCondition::Lock lock(c.mutex);
        c.left.wait_for(lock, std::chrono::seconds(2), [&] {
            return std::all_of(c.inside.begin(), c.inside.end(), [&](unsigned long i) { return i == self; });
        });
    }
    reacquire_interpreter(saved);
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
