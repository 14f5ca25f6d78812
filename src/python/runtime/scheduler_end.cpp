// The end of the nodes a Python scheduler left initialised outside a run.
// tick_once() keeps its nodes initialised from call to call and has no stop
// sequence of its own; a run with a node filter shuts down only the nodes it
// ticked, and a refused run none of those its preparation initialised. Such
// nodes are shut down - their shutdown() called, their presence files
// removed - when their scheduler object goes away (its finalizer) or
// replaces its core scheduler (__setstate__), or at the
// interpreter's exit while it still lives, once the runs still under way
// have ended and before callbacks close: then, as in a run's stop sequence,
// the exit step holds Ctrl+C and SIGTERM, and what the shutdowns raise (a
// SystemExit, a KeyboardInterrupt) is kept for the program's exit status.
// Only in the process that ran them:
// a fork() child's end leaves its parent's nodes alone, also those its own
// calls of an inherited scheduler ticked (Scheduler::shut_down_left_nodes).
#include <algorithm>
#include <vector>

#include "python/kit/raised_chain.hpp"
#include "python/kit/thread_end.hpp"
#include "python/runtime/callback_gil.hpp"
#include "python/runtime/scheduler.hpp"
#include "sys/fork_safe.hpp"
#include "sys/process_wide.hpp"

namespace tavik::py {
namespace {

// The scheduler objects (borrowed: each leaves in its finalizer and its
// deallocation) a run call of this process has used. Under the interpreter
// lock.
struct LeftNodes final : sys::ForkHook {
    LeftNodes() { join_forks(); }
    void in_child() noexcept override { schedulers.clear(); }
    std::vector<PyObject*> schedulers;
};

LeftNodes& left_nodes() {
    static constinit sys::ProcessWide<LeftNodes> l;  // never destroyed: the exit step uses it
    return l.get();
}

bool forget(PyObject* self) noexcept {
    std::vector<PyObject*>& v = left_nodes().schedulers;
    auto it = std::find(v.begin(), v.end(), self);
    if (it == v.end()) return false;
    v.erase(it);
    return true;
}

}  // namespace

void note_left_nodes(PyObject* self) noexcept {
    std::vector<PyObject*>& v = left_nodes().schedulers;
    if (std::find(v.begin(), v.end(), self) != v.end()) return;
    try {
        v.push_back(self);
    } catch (...) {
        // Out of memory: its nodes are not shut down at the end.
    }
}

void forget_left_nodes(PyObject* self) noexcept { (void)forget(self); }

namespace {

// Shuts down the nodes `core`, out of the object's slot, left initialised,
// with the interpreter lock released. With `kept`, what their shutdown
// raise (a SystemExit, a KeyboardInterrupt) ends `call` and is kept there,
// chained; otherwise it ends nothing: no run call is armed.
void shut_down_core(const SchedulerValue& s, Scheduler& core, const std::shared_ptr<CallSignals>& call,
                    PyObject** kept) noexcept {
    const RunRaisedSlot raised = s.raised;
    if (kept) raised->arm(true, call);
    PyThreadState* saved = release_interpreter();
    try {
        core.shut_down_left_nodes(call);
    } catch (...) {
        // A failure of the core's bookkeeping: the nodes stay as they are.
    }
    reacquire_interpreter(saved);
    if (kept) *kept = chain_raised(*kept, raised->disarm());
    release_queued();
}

// Shuts down the nodes the object left initialised (shut_down_core).
void shut_down_left(PyObject* self, const std::shared_ptr<CallSignals>& call, PyObject** kept) noexcept {
    if (!forget(self)) return;
    SchedulerValue& s = scheduler_of(self);
    if (!s.inner) return;
    // The interpreter's exit closes callbacks only after this end, on
    // whatever thread the object's last reference went.
    const ExitWaitsFor exit_waits(s);
    // Taken out of the slot as a run takes it: a call made meanwhile (by a
    // node's shutdown, say) finds it running.
    std::unique_ptr<Scheduler> core;
    if (!s.inner->with([&](std::unique_ptr<Scheduler>& c) { core = std::move(c); }, true) || !core) return;
    shut_down_core(s, *core, call, kept);
    (void)s.inner->with([&](std::unique_ptr<Scheduler>& c) { c = std::move(core); }, true);
}

}  // namespace

void shut_down_left_nodes(PyObject* self) noexcept { shut_down_left(self, nullptr, nullptr); }

void shut_down_replaced_nodes(PyObject* self, Scheduler& replaced) noexcept {
    if (!forget(self)) return;
    const SchedulerValue& s = scheduler_of(self);
    const ExitWaitsFor exit_waits(s);
    shut_down_core(s, replaced, nullptr, nullptr);
}

bool left_nodes_noted() noexcept { return !left_nodes().schedulers.empty(); }

PyObject* shut_down_all_left_nodes(const std::shared_ptr<CallSignals>& call) noexcept {
    PyObject* kept = nullptr;
    // Each object is held while its nodes shut down: their callbacks may
    // drop the last other reference, or note another scheduler.
    while (!left_nodes().schedulers.empty()) {
        PyObject* self = Py_NewRef(left_nodes().schedulers.back());
        shut_down_left(self, call, &kept);
        (void)forget(self);  // a scheduler it could not take stays noted no more
        Py_DECREF(self);
    }
    return kept;
}

}  // namespace tavik::py
