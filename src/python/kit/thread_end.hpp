// A Python thread that the interpreter ends while it runs in the extension.
//
// When the program's main thread returns, the interpreter finalises with its
// daemon threads still running, and ends each of them where it next waits
// for the interpreter lock: that wait calls pthread_exit, whose forced unwind
// runs the destructors of every frame above it (without the interpreter lock,
// beside the finalising main thread) and ends the process through any frame
// that cannot throw. So wherever a thread in the extension takes the lock
// back after releasing it, or calls Python code (which waits for the lock
// whenever another thread asks for it, or releases it in a long copy), it
// does so through these functions: when the interpreter ends the thread
// there, the thread stays where it is for good, asleep with its signals
// blocked until the process ends, and none of its frames is unwound. The
// binding's own waits hold no mutex of the extension then (a topic's mutex
// is given back before the lock is taken back); what the thread's frames
// still hold is given up with everything else the process holds once the
// interpreter has finalised (release_at_exit.hpp).
#pragma once

#include <Python.h>

#include <cxxabi.h>

#include <utility>

namespace tavik::py {

// Puts the calling thread to sleep until the process ends.
[[noreturn]] void stay_for_good() noexcept;

// Releases the interpreter lock (PyEval_SaveThread).
PyThreadState* release_interpreter() noexcept;

// Takes the lock back for `saved` (PyEval_RestoreThread); returns only with
// the lock held: a thread the interpreter ends here stays here for good.
void reacquire_interpreter(PyThreadState* saved) noexcept;

// PyGILState_Ensure, likewise.
PyGILState_STATE ensure_interpreter() noexcept;

// Runs `f`, a call into Python code, and answers what it answers: a thread
// the interpreter ends inside it stays there for good, and nothing the
// caller's frames hold is released. `f` itself is unwound up to here, so it
// holds no object whose destructor touches Python (plain references, which
// are then left, are fine).
template <class F>
decltype(auto) call_python(F&& f) {
    try {
        return std::forward<F>(f)();
    } catch (abi::__forced_unwind&) {
        stay_for_good();
    }
}

}  // namespace tavik::py
