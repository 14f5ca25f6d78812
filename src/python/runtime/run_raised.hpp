// What the node callbacks of a Python scheduler raised that ends a run call
// and that the call raises again once the run has ended: a SystemExit (the
// program asked to end with a status) from any run call, and a
// KeyboardInterrupt from tick_once (a program's loop of single cycles ends at
// its first Ctrl+C; run() and its kin end on Ctrl+C and return None). In a
// fork() child made by a callback on the call's thread, what the child's
// code raised there, a KeyboardInterrupt too, comes out of the call in the
// child: it is the child's own, as it would come out of any code. The
// node adapters of the scheduler keep what their callbacks raise here; the
// run call arms it when it begins and takes what was kept when it ends, so a
// callback outside any run call (a tick that a run left behind, returning
// late) keeps nothing. Whatever a callback of the call raises so, kept or
// not, ends the call (call_signals.hpp): no further node is initialised.
// Under the interpreter lock.
#pragma once

#include <Python.h>
#include <pthread.h>

#include <cstdint>
#include <memory>
#include <string>

#include "scheduling/run/call_signals.hpp"

namespace tavik::py {

class RunRaised {
public:
    RunRaised() = default;
    RunRaised(const RunRaised&) = delete;
    RunRaised& operator=(const RunRaised&) = delete;
    ~RunRaised();

    // A run call begins, with the signal state `call`: from now on what its
    // callbacks raise is kept, a KeyboardInterrupt only when
    // `keep_interrupts`. Drops anything left.
    void arm(bool keep_interrupts, std::shared_ptr<CallSignals> call) noexcept;

    // A callback of the node `node` raised `e` (a SystemExit or
    // KeyboardInterrupt; the reference is stolen): while the run call is
    // armed, it ends the call, whose status names it, and is kept, after
    // what was kept before, if the call keeps it; dropped otherwise.
    void keep(PyObject* e, const std::string& node) noexcept;

    // The run call has ended: what was kept (a new reference, or nullptr).
    // Nothing is kept from then on.
    PyObject* disarm() noexcept;

    // Whether the calling thread is the one the armed call runs on (also in
    // a fork() child, whose one thread is the thread that forked).
    bool on_call_thread() const noexcept { return armed_ && ::pthread_equal(armed_on_, ::pthread_self()) != 0; }

private:
    bool armed_ = false;
    bool keep_interrupts_ = false;
    pthread_t armed_on_{};
    std::uint64_t armed_in_ = 0;  // the process of the call (sys::process_token)
    PyObject* kept_ = nullptr;
    std::shared_ptr<CallSignals> call_;
};

using RunRaisedSlot = std::shared_ptr<RunRaised>;

}  // namespace tavik::py
