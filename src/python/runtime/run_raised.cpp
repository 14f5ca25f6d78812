#include "python/runtime/run_raised.hpp"

#include <fmt/format.h>

#include "python/kit/raised_chain.hpp"
#include "python/runtime/callback_gil.hpp"
#include "sys/current_pid.hpp"

namespace tavik::py {

// The last owner may let go without the interpreter lock (a node adapter
// dropped on an executor thread).
RunRaised::~RunRaised() { release_later(kept_); }

void RunRaised::arm(bool keep_interrupts, std::shared_ptr<CallSignals> call) noexcept {
    Py_CLEAR(kept_);
    armed_ = true;
    keep_interrupts_ = keep_interrupts;
    armed_on_ = ::pthread_self();
    armed_in_ = sys::process_token();
    call_ = std::move(call);
}

void RunRaised::keep(PyObject* e, const std::string& node) noexcept {
    if (!e) return;
    if (armed_ && call_) {
        try {
            call_->end(fmt::format("{} raised by node '{}'", Py_TYPE(e)->tp_name, node));
        } catch (...) {
            call_->end();  // out of memory: the call still ends
        }
    }
    const bool kept_kind = keep_interrupts_ || PyErr_GivenExceptionMatches(e, PyExc_SystemExit) ||
                           sys::process_token() != armed_in_;
    if (!armed_ || !kept_kind) {
        Py_DECREF(e);
        return;
    }
    kept_ = chain_raised(kept_, e);
}

PyObject* RunRaised::disarm() noexcept {
    armed_ = false;
    call_.reset();
    PyObject* out = kept_;
    kept_ = nullptr;
    return out;
}

}  // namespace tavik::py
