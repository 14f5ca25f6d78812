#include "python/runtime/run_call.hpp"

#include "python/kit/raised_chain.hpp"
#include "python/kit/signal_slices.hpp"
#include "python/runtime/callback_gil.hpp"

namespace tavik::py {

RunCall::RunCall(Scheduler& core, bool single_cycle, RunRaisedSlot raised)
    : core_(core), raised_(std::move(raised)) {
    core_.open_call(single_cycle ? CallSignals::Policy::SingleCycle : CallSignals::Policy::Run);
    const std::shared_ptr<CallSignals>& call = core_.run_state.call();
    raised_->arm(single_cycle, call);
    handlers_.emplace(call);
}

RunCall::~RunCall() { Py_XDECREF(finish()); }

void RunCall::released(PyThreadState*& released) {
    // On the main thread, the program's signal handlers run between the
    // loop's waits (with every node on an executor, this thread would run no
    // Python at all), and also inside whatever Python code runs on it.
    if (!handlers_ || !handlers_->on_main_thread()) return;
    core_.run_state.set_wait_check(
        [&released, this]() -> std::optional<std::string> {
            handlers_->check(released);
            return std::nullopt;
        },
        kSignalSlice);
}

void RunCall::returned() { core_.run_state.set_wait_check({}, {}); }

PyObject* RunCall::finish() {
    if (finished_) return nullptr;
    finished_ = true;
    PyObject* raised = raised_->disarm();
    release_queued();
    // Last of what runs Python code on this thread.
    if (handlers_) {
        raised = chain_raised(raised, handlers_->finish());
        handlers_.reset();
    }
    // A signal that came until now is the call's: a run's status says so.
    // (Closing may wait a moment for the signal thread, which takes no
    // interpreter lock.)
    core_.close_call();
    return raised;
}

}  // namespace tavik::py
