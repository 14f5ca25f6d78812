// Guarded<T>: a value behind a mutex that a failing operation poisons for
// good, as the scheduler's slot and a node's record of the Python layer are
// kept. An operation that throws while it holds the lock leaves the mutex
// poisoned; every later locking call is refused with the one poisoned-lock
// text and nothing ever repairs it.
//
// Callers hold the interpreter lock and keep it while waiting; the lock is
// held only for short sections in which no Python code runs. It is safe
// across fork() (sys::ForkSafeMutex).
#pragma once

#include <Python.h>

#include <mutex>
#include <utility>

#include "sys/fork_safe.hpp"

namespace tavik::py {

inline constexpr const char* kPoisonedLockText =
    "Internal state corrupted: a previous operation panicked while holding a lock. This typically means a "
    "node's tick(), init(), or shutdown() raised an unhandled exception. Restart the scheduler or Python "
    "process to recover.";

// Set RuntimeError with the poisoned-lock text; returns nullptr.
inline PyObject* raise_poisoned() {
    PyErr_SetString(PyExc_RuntimeError, kPoisonedLockText);
    return nullptr;
}

template <class T>
class Guarded {
public:
    template <class... A>
    explicit Guarded(A&&... args) : value_(std::forward<A>(args)...) {}

    // Runs `fn(value)` under the lock. False when the mutex is poisoned, with
    // the poisoned-lock RuntimeError set unless `quiet`. An exception from
    // `fn` (memory exhausted half-way) poisons the mutex and is reported the
    // same way.
    template <class F>
    bool with(F&& fn, bool quiet = false) {
        std::unique_lock lock(mutex_);
        if (poisoned_) {
            lock.unlock();
            if (!quiet) raise_poisoned();
            return false;
        }
        try {
            std::forward<F>(fn)(value_);
        } catch (...) {
            poisoned_ = true;
            lock.unlock();
            if (!quiet) raise_poisoned();
            return false;
        }
        return true;
    }

    // Runs `fn(value)` when the lock is free at once, poisoned or not (the
    // cycle collector's visits, which must never wait); false otherwise.
    template <class F>
    bool peek(F&& fn) {
        std::unique_lock lock(mutex_, std::try_to_lock);
        if (!lock.owns_lock()) return false;
        std::forward<F>(fn)(value_);
        return true;
    }

    // Marks the mutex poisoned (tests of the poisoned paths).
    void poison() {
        std::lock_guard lock(mutex_);
        poisoned_ = true;
    }

private:
    sys::ForkSafeMutex mutex_;
    bool poisoned_ = false;
    T value_;
};

}  // namespace tavik::py
