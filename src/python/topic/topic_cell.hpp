// TopicCell: the shared block behind one Python `Topic` object.
//
// It holds the core topic handle and the topic mutex that serialises every
// call on it. The Python object owns one reference; every call that runs with
// the interpreter lock released takes another for its duration, so the handle
// outlives an object dropped while a call on another thread is in flight.
//
// Lock order: the interpreter lock is never awaited while the topic mutex is
// held, and the topic mutex is never awaited while the interpreter lock is
// held. A thread holding the interpreter lock may only try the mutex; when
// that fails it releases the interpreter lock, waits for the mutex, does its
// work, unlocks, and only then takes the interpreter lock back.
//
// The mutex is poisoned when an operation under it fails by an exception
// (the failure is caught there and becomes a Python error); a poisoned cell
// stays poisoned for its life.
//
// A cell belongs to the process that opened it. A child made by fork()
// inherits the cell as it was at the fork, possibly with its mutex held by a
// thread that does not exist in the child, and shares its ring position and
// participant slot with the parent: the Python class refuses every use of
// such a cell (`opened_here`) and never takes its mutex.
#pragma once

#include <Python.h>

#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "python/kit/thread_end.hpp"
#include "sys/current_pid.hpp"
#include "sys/liveness.hpp"
#include "topic/topic.hpp"

namespace tavik::py {

struct TopicCell {
    virtual ~TopicCell() = default;
    virtual TopicHandle& handle() noexcept = 0;
    // The messages the handle's receives would hand over before one finds
    // nothing: the kind's own count (a pool-backed kind counts live values).
    virtual uint64_t pending_count() = 0;
    // Closes the core topic now, as the last reference would (release at
    // the interpreter's end, release_at_exit.hpp). The caller holds the mutex
    // (or owns a cell of the parent's, which nothing here uses) and poisons
    // the cell first: the handle is never used afterwards.
    virtual void close() noexcept = 0;

    // Whether the calling process opened this cell (false in a fork child,
    // also one that has its parent's pid).
    bool opened_here() const noexcept { return opener == sys::process_token(); }

    const uint64_t opener = sys::process_token();
    // Who opened it, as texts name it: its pid, in the pid namespace it
    // lives in (a child may live in another, where the pid means nothing).
    const pid_t opener_pid = sys::current_pid();
    const uint32_t opener_pid_namespace = sys::own_pid_namespace();
    std::mutex mutex;
    // Written and read with `mutex` held.
    bool poisoned = false;
};

template <class T>
struct TypedCell final : TopicCell {
    explicit TypedCell(Topic<T>&& t) : topic(std::move(t)) {}
    TopicHandle& handle() noexcept override { return topic; }
    uint64_t pending_count() override { return topic.pending_count(); }
    void close() noexcept override { Topic<T> closed(std::move(topic)); }
    Topic<T> topic;
};

using CellRef = std::shared_ptr<TopicCell>;

// The mutex of a cell, held for one scope. Leaving the scope by an exception
// that began inside it poisons the cell.
class CellLock {
public:
    explicit CellLock(TopicCell& c) : cell_(c), lock_(c.mutex), exceptions_(std::uncaught_exceptions()) {}
    CellLock(TopicCell& c, std::try_to_lock_t)
        : cell_(c), lock_(c.mutex, std::try_to_lock), exceptions_(std::uncaught_exceptions()) {}
    ~CellLock() {
        if (lock_.owns_lock() && std::uncaught_exceptions() > exceptions_) cell_.poisoned = true;
    }
    CellLock(const CellLock&) = delete;
    CellLock& operator=(const CellLock&) = delete;

    bool owns_lock() const noexcept { return lock_.owns_lock(); }

private:
    TopicCell& cell_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_;
};

// The text of the failure that poisoned a cell in this thread's last call
// that answered nothing (empty when the cell was poisoned before). Touched
// only on those paths, never by a call that succeeds.
std::string& last_poisoning_failure();

// Runs `f(cell)` with the mutex held. A failure that escapes `f` poisons the
// cell and is noted for the caller's error; nothing is answered then, nor
// for a cell poisoned before.
template <class F>
auto run_locked(TopicCell& cell, F& f) -> std::optional<std::invoke_result_t<F&, TopicCell&>> {
    if (cell.poisoned) {
        last_poisoning_failure().clear();
        return std::nullopt;
    }
    try {
        return f(cell);
    } catch (const std::exception& e) {
        cell.poisoned = true;
        last_poisoning_failure() = e.what();
    } catch (...) {
        cell.poisoned = true;
        last_poisoning_failure() = "unknown failure";
    }
    return std::nullopt;
}

// Runs `f(cell)` with the cell's mutex held and the interpreter lock released
// (the caller holds the interpreter lock and gets it back). Nothing when the
// cell is poisoned. `f` must not touch Python objects.
//
// The lock is taken back once the mutex is given up, and never by a
// destructor: a thread the interpreter ends there stays there
// (thread_end.hpp), holding no mutex.
template <class F>
auto run_released(TopicCell& cell, F&& f) -> std::optional<std::invoke_result_t<F&, TopicCell&>> {
    PyThreadState* saved = release_interpreter();
    auto answer = [&] {
        try {
            CellLock lock(cell);
            return run_locked(cell, f);
        } catch (...) {  // the mutex could not be taken
            reacquire_interpreter(saved);
            throw;
        }
    }();
    reacquire_interpreter(saved);
    return answer;
}

// Runs `f(cell)` with the mutex held: tried with the interpreter lock held,
// else waited for with the interpreter lock released. Nothing when poisoned.
template <class F>
auto run_query(TopicCell& cell, F&& f) -> std::optional<std::invoke_result_t<F&, TopicCell&>> {
    {
        CellLock lock(cell, std::try_to_lock);
        if (lock.owns_lock()) return run_locked(cell, f);
    }
    return run_released(cell, std::forward<F>(f));
}

// Runs a receive `f(cell)` for a call that reaches the cell through its
// Python object's reference: with `try_held` (a bounded copy that never
// waits) the mutex is first tried with the interpreter lock held, as in
// run_query; otherwise, or when another thread holds the mutex, it runs
// released, with a copy of the reference keeping the cell alive meanwhile.
template <class F>
auto run_receive(const CellRef& cell, bool try_held, F&& f)
    -> std::optional<std::invoke_result_t<F&, TopicCell&>> {
    if (try_held) {
        CellLock lock(*cell, std::try_to_lock);
        if (lock.owns_lock()) return run_locked(*cell, f);
    }
    const CellRef held = cell;
    return run_released(*held, std::forward<F>(f));
}

}  // namespace tavik::py
