// Taking the interpreter lock for a callback into Python on any thread: the
// thread that runs a scheduler (a Python thread that released the lock) or a
// thread of ours (an executor's). A thread of ours keeps one thread state for
// its whole life instead of making one per callback; the state is freed when
// the thread exits, unless the interpreter is finalising by then.
//
// Python references dropped on a thread that does not hold the lock are
// queued and released by the next thread that holds it (release_later).
//
// The lock is taken through thread_end.hpp: a thread that the interpreter
// ends while it waits for the lock stays there for good.
//
// When the interpreter exits, close_callbacks() stops every callback: threads
// still inside Python are interrupted and waited for a short while, and no
// thread enters Python again (entered() is then false), so a thread that a
// run left behind never touches a finalising interpreter.
// interrupt_callbacks() only interrupts, and lets the callbacks made to
// finish (a node's shutdown and enter_safe_state) run to their end: later
// callbacks still run. The interruption is a SystemExit subclass named
// `tavik.InterpreterExit` (exported by no module), raised at the
// callback's next instruction; the node adapter tells it from a SystemExit
// the program's own code raised, which ends its run, by its type.
#pragma once

#include <Python.h>

#include "sys/step_lock.hpp"

namespace tavik::py {

class CallbackGil {
public:
    // `finishes_at_exit`: a callback the interpreter's exit lets finish
    // until it closes callbacks.
    explicit CallbackGil(bool finishes_at_exit = false);
    ~CallbackGil();
    CallbackGil(const CallbackGil&) = delete;
    CallbackGil& operator=(const CallbackGil&) = delete;

    // False once callbacks are closed: the lock was not taken and the caller
    // must not touch Python.
    bool entered() const { return entered_; }

private:
    // A callback on the thread of a scheduler's call comes between two of
    // the call's steps (sys/step_lock.hpp): from before the wait for the
    // lock (made first) until after it is given back (gone last).
    sys::BetweenSteps between_;
    PyGILState_STATE state_{};
    unsigned long ident_ = 0;
    bool entered_ = false;
};

// Raises the exit interruption in every other thread that is inside a
// callback now (at its next Python instruction), but in a callback made to
// finish at exit. The caller holds the interpreter lock.
void interrupt_callbacks() noexcept;

// Makes the exit interruption's exception class (once, at the module's
// initialisation); false with the error set.
bool make_exit_interruption() noexcept;
// The exit interruption's class (SystemExit until it is made).
PyObject* exit_interruption() noexcept;
// Whether `e` (an exception or its class) is the exit interruption.
bool is_exit_interruption(PyObject* e) noexcept;

// Closes callbacks for good (see above). The caller holds the interpreter
// lock; it is released while waiting.
void close_callbacks() noexcept;

// True once the interpreter has begun finalising: no thread may call into
// Python any more.
bool interpreter_finalizing() noexcept;

// Whether the calling thread's interpreter thread state is one a callback
// made for it: the thread is the runtime's (an executor's, a ready-dispatch
// worker), one Python did not create.
bool thread_state_kept_here() noexcept;

// The calling thread's kept thread state is left to the interpreter, which
// is about to finalise on this thread and frees it: the thread's end no
// longer releases it.
void forget_kept_thread_state() noexcept;

// Drops a strong reference: at once when the calling thread holds the
// interpreter lock, else queued for the next holder. Never touches Python
// while the interpreter finalises (the reference is then left).
void release_later(PyObject* o) noexcept;

// Releases the queued references; the caller holds the interpreter lock.
void release_queued() noexcept;

// Makes the core's long waits (sys::LongWait) give up the interpreter lock
// when the waiting thread holds it, and take it back when they end.
void install_long_wait_hooks() noexcept;

}  // namespace tavik::py
