// Waits that release the interpreter lock and still run the program's
// signal handlers (Ctrl+C's among them). The interpreter runs signal handlers
// on the main thread only, and only while that thread holds the lock: so a
// long wait on the main thread is cut into slices of at most kSignalSlice,
// and the pending handlers run between two slices. A KeyboardInterrupt (or
// any exception a handler raises) then ends the wait within about one slice
// instead of at its timeout. Other threads receive no signals and wait in one
// piece.
#pragma once

#include <Python.h>

#include <chrono>

namespace tavik::py {

inline constexpr std::chrono::milliseconds kSignalSlice{20};

// Whether the calling thread is the one the interpreter runs signal handlers
// on (interpreter lock held).
bool handles_signals() noexcept;

// Between two slices of a wait that released the interpreter lock into
// `released`: takes it back, runs the pending signal handlers and releases it
// again (updating `released`). False when a handler raised; its exception is
// then set for the caller to report once it holds the lock.
bool run_signal_handlers(PyThreadState*& released) noexcept;

}  // namespace tavik::py
