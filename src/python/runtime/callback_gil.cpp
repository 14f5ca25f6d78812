#include "python/runtime/callback_gil.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <iterator>
#include <mutex>
#include <vector>

#include "python/kit/thread_end.hpp"
#include "sys/fork_safe.hpp"
#include "sys/long_wait.hpp"
#include "sys/process_wide.hpp"

namespace tavik::py {
namespace {

// A thread inside a callback: its interpreter thread ident, the thread
// state the callback runs on, whether the exit step lets it finish, and
// whether the exit step interrupted it.
struct Inside {
    unsigned long ident = 0;
    PyThreadState* state = nullptr;
    bool finishes = false;
    bool interrupted = false;
};

// Threads inside a callback, and whether callbacks are closed. Lives until
// the process ends. A fork() child keeps only its own thread's entry: the
// parent's other threads are not in it.
struct Callbacks final : sys::ForkHook {
    Callbacks() { join_forks(); }
    void in_child() noexcept override {
        const unsigned long self = PyThread_get_thread_ident();
        std::erase_if(inside, [&](const Inside& i) { return i.ident != self; });
    }

    sys::ForkSafeMutex mutex;
    sys::ForkSafeCondition left;
    std::vector<Inside> inside;
    std::atomic<bool> closed{false};
};

Callbacks& callbacks() {
    static constinit sys::ProcessWide<Callbacks> c;
    return c.get();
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

KeptThreadState& kept_thread_state() {
    thread_local KeptThreadState kept;
    return kept;
}

void keep_thread_state() {
    KeptThreadState& kept = kept_thread_state();
    if (kept.state || PyGILState_GetThisThreadState() != nullptr) return;
    // Leaves the thread's count at one, so later ensure/release pairs only
    // take and give back the lock.
    (void)ensure_interpreter();
    kept.state = release_interpreter();
}

// References dropped by threads without the interpreter lock, released by
// the next thread that holds it.
struct ReleaseQueue {
    sys::ForkSafeMutex mutex;
    std::vector<PyObject*> objects;
};

ReleaseQueue& release_queue() {
    static constinit sys::ProcessWide<ReleaseQueue> q;
    return q.get();
}

// Set while the queue may hold references, so callbacks skip the mutex.
std::atomic<bool> g_queued{false};

// The exit interruption's class: made once, kept for the process.
PyObject* g_exit_interruption = nullptr;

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

CallbackGil::CallbackGil(bool finishes_at_exit) {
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
        c.inside.push_back(Inside{ident_, PyThreadState_Get(), finishes_at_exit, false});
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
    bool interrupted = false;
    {
        std::lock_guard lock(c.mutex);
        // The innermost entry of this thread (callbacks nest on a thread).
        auto it = std::find_if(c.inside.rbegin(), c.inside.rend(), [&](const Inside& i) { return i.ident == ident_; });
        if (it != c.inside.rend()) {
            interrupted = it->interrupted;
            c.inside.erase(std::next(it).base());
        }
        // A callback this one ran inside of (a nested run's) still has to
        // meet the interruption.
        if (std::any_of(c.inside.begin(), c.inside.end(), [&](const Inside& i) { return i.ident == ident_; }))
            interrupted = false;
    }
    // An interruption the callback's code never reached (it was outside
    // Python, in a wait or a send, and returned without running another
    // instruction) ends with the callback (the outermost one of its thread):
    // it must not surface later in whatever Python code this thread runs
    // next - the program's own code after its run, another node's callback.
    if (interrupted) {
        PyThreadState* self = PyThreadState_Get();
        if (self->async_exc == exit_interruption()) Py_CLEAR(self->async_exc);
    }
    c.left.notify_all();
    PyGILState_Release(state_);
}

namespace {

// Raises the exit step's interruption in every other thread inside a
// callback, but for a thread whose innermost callback the exit step lets
// finish unless `all`.
void interrupt(bool all) noexcept {
    Callbacks& c = callbacks();
    PyThreadState* const self = PyThreadState_Get();
    PyObject* const exc = exit_interruption();
    std::vector<PyThreadState*> targets;
    try {
        std::lock_guard lock(c.mutex);
        for (Inside& i : c.inside) {
            // Never the calling thread (the one that exits), whatever runs
            // on it.
            if (i.state == self || i.ident == self->thread_id) continue;
            if (!all) {
                // The thread's innermost callback (they nest on a thread).
                auto inner = std::find_if(c.inside.rbegin(), c.inside.rend(),
                                          [&](const Inside& o) { return o.ident == i.ident; });
                if (inner->finishes) continue;
            }
            i.interrupted = true;
            targets.push_back(i.state);
        }
    } catch (...) {
        return;  // out of memory: nobody is interrupted
    }
    // Each target is inside its callback until this thread lets go of the
    // interpreter lock (leaving a callback takes it), so its thread state
    // is alive here.
    for (PyThreadState* target : targets) {
        // Raises the interruption at the thread's next instruction and wakes
        // its evaluation loop. The interpreter looks the thread state up by
        // thread ident, and takes the first one it lists: a state left by
        // an ended thread whose ident a later thread has may come first.
        // The callback's own state gets the exception then too.
        (void)PyThreadState_SetAsyncExc(target->thread_id, exc);
        if (target->async_exc != exc) Py_XSETREF(target->async_exc, Py_NewRef(exc));
    }
}

}  // namespace

bool make_exit_interruption() noexcept {
    if (g_exit_interruption) return true;
    // A SystemExit all the same: the interrupted code meets what it always met.
    g_exit_interruption = PyErr_NewExceptionWithDoc(
        "tavik.InterpreterExit",
        "Raised into a node callback still running when the interpreter exits: it ends that callback only.",
        PyExc_SystemExit, nullptr);
    return g_exit_interruption != nullptr;
}

PyObject* exit_interruption() noexcept { return g_exit_interruption ? g_exit_interruption : PyExc_SystemExit; }

bool is_exit_interruption(PyObject* e) noexcept {
    return e && g_exit_interruption && PyErr_GivenExceptionMatches(e, g_exit_interruption);
}

void interrupt_callbacks() noexcept { interrupt(false); }

void close_callbacks() noexcept {
    Callbacks& c = callbacks();
    c.closed.store(true);
    interrupt(true);
    const unsigned long self = PyThread_get_thread_ident();
    // The interrupted code raises at its next instruction once it has the
    // lock again; code blocked outside Python is waited for only briefly.
    // The mutex is let go before the interpreter lock is taken back: a
    // thread leaving its callback takes them the other way round.
    PyThreadState* saved = release_interpreter();
    {
        sys::ForkSafeCondition::Lock lock(c.mutex);
        c.left.wait_for(lock, std::chrono::seconds(2), [&] {
            return std::all_of(c.inside.begin(), c.inside.end(), [&](const Inside& i) { return i.ident == self; });
        });
    }
    reacquire_interpreter(saved);
}

bool interpreter_finalizing() noexcept { return _Py_IsFinalizing() != 0; }

bool thread_state_kept_here() noexcept { return kept_thread_state().state != nullptr; }

void forget_kept_thread_state() noexcept { kept_thread_state().state = nullptr; }

void release_later(PyObject* o) noexcept {
    if (!o || interpreter_finalizing()) return;
    if (PyGILState_Check()) {
        Py_DECREF(o);
        return;
    }
    try {
        ReleaseQueue& q = release_queue();
        std::lock_guard lock(q.mutex);
        q.objects.push_back(o);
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
        ReleaseQueue& q = release_queue();
        std::lock_guard lock(q.mutex);
        g_queued.store(false, std::memory_order_relaxed);
        if (q.objects.empty()) return;
        batch.swap(q.objects);
    }
    for (PyObject* o : batch) Py_DECREF(o);
}

}  // namespace tavik::py
