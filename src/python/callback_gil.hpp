// Taking the interpreter lock for a callback into Python on any thread: the
// thread that runs a scheduler (a Python thread that released the lock) or a
// thread of ours (an executor's). A thread of ours keeps one thread state for
// its whole life instead of making one per callback; the state is freed when
// the thread exits, unless the interpreter is finalising by then.
//
// Python references dropped on a thread that does not hold the lock are
// queued and released by the next thread that holds it (release_later).
#pragma once

#include <Python.h>

namespace tavik::py {

class CallbackGil {
public:
    CallbackGil();
    ~CallbackGil() { PyGILState_Release(state_); }
    CallbackGil(const CallbackGil&) = delete;
    CallbackGil& operator=(const CallbackGil&) = delete;

private:
    PyGILState_STATE state_;
};

// True once the interpreter has begun finalising: no thread may call into
// Python any more.
bool interpreter_finalizing() noexcept;

// Drops a strong reference: at once when the calling thread holds the
// interpreter lock, else queued for the next holder. Never touches Python
// while the interpreter finalises (the reference is then left).
void release_later(PyObject* o) noexcept;

// Releases the queued references; the caller holds the interpreter lock.
void release_queued() noexcept;

}  // namespace tavik::py
