// ExecutorThread and join_with_timeout: a named thread that returns a value
// (an executor's nodes), and the bounded join of every executor's stop.
//
// One rule says when a run's end gives up on its executors' threads
// (StopDeadline): kLeaveBehindAfter (3 s) after the run's stop began, one
// instant for every thread of every executor, however many there are and in
// whatever order they are joined. join_with_timeout polls every 10 ms: a
// thread that ended hands back its value (a thread that ended by throwing
// hands back nothing and says so). A thread still running at the deadline
// (a tick that has not returned) is detached with a line saying so. It no
// longer belongs to any run: the run's own flag it holds reads cleared for
// good (RunFlag::for_current_run), so once that tick returns it ends without
// ticking again, and its value goes to the `late` handler given to the join
// (the executor's nodes are then shut down and given back to the scheduler:
// late_returns.hpp), or is dropped on the thread without one.
//
// Code on such a thread asks left_behind_at() when its run let go of it, so
// a tick that returns after that moment is told apart from one that
// returned while the run still waited (ticks that returned late count as
// failed: executor_tick.hpp).
//
// A join may give the thread a hand-over time: at the deadline the thread is
// told that its run lets go of it (left_behind_at() answers from then on),
// and only a thread that has not ended within the hand-over time after that
// is detached. An executor thread that waits for ticks running on other
// threads (tick_handoff.hpp) leaves those ticks to their threads when told,
// and ends with its other nodes. A thread in a node's tick of its own at the
// deadline (OwnTickScope) cannot hear it: it is detached at the deadline, as
// every other executor's thread in a tick is.
//
// An executor's start() returns only once its threads are at work: each
// thread's body calls mark_thread_ready() as it is about to take its nodes'
// first tick, and the starter waits for that in wait_until_ready(). A run
// feeds its watchdogs once its executors have started, so however late a
// loaded machine first runs a new thread, that delay never counts against
// the watchdog of a node the thread had not yet been able to tick.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "core/format.hpp"
#include "core/mono_time.hpp"
#include "sys/owned_thread.hpp"
#include "sys/terminal.hpp"
#include "sys/thread_name.hpp"

namespace tavik {

// How long a run's end waits for a tick on an executor thread before it
// leaves that tick behind.
inline constexpr std::chrono::seconds kLeaveBehindAfter{3};

// When a run's end leaves behind the executor threads still in a tick.
struct StopDeadline {
    MonoInstant began;  // the run's stop began
    MonoInstant at;     // its threads still in a tick are left behind

    // The deadline of a stop that begins now.
    static StopDeadline from_now() noexcept {
        const MonoInstant now = mono_now();
        return {now, now + kLeaveBehindAfter};
    }
    // A deadline `wait` from now (a join with a limit of its own).
    static StopDeadline after(std::chrono::nanoseconds wait) noexcept {
        const MonoInstant now = mono_now();
        return {now, now + wait};
    }
};

// When the run let go of an executor thread (its joiner's deadline passed).
struct LetGo {
    // Monotonic nanoseconds; 0 while the thread belongs to its run.
    std::atomic<uint64_t> at_ns{0};
};

namespace detail {
// The LetGo of the ExecutorThread the calling thread is, if it is one.
inline thread_local const LetGo* t_let_go = nullptr;
// The ready mark of the ExecutorThread the calling thread is, if it is one.
inline thread_local std::atomic<bool>* t_ready = nullptr;
// The own-tick mark of the ExecutorThread the calling thread is, if it is one.
inline thread_local std::atomic<bool>* t_in_tick = nullptr;
}  // namespace detail

// While one lives, the calling executor thread is in a node's tick of its
// own: a join that reaches its deadline meanwhile detaches the thread at
// once, giving it no hand-over time it could not use. Nothing on a thread
// that no ExecutorThread started; scopes nest.
class OwnTickScope {
public:
    OwnTickScope() noexcept : mark_(detail::t_in_tick) {
        if (!mark_) return;
        // Only this thread writes its mark. Pairs with the joiner's acquire load.
        previous_ = mark_->load(std::memory_order_relaxed);
        mark_->store(true, std::memory_order_release);
    }
    ~OwnTickScope() {
        if (mark_) mark_->store(previous_, std::memory_order_release);
    }
    OwnTickScope(const OwnTickScope&) = delete;
    OwnTickScope& operator=(const OwnTickScope&) = delete;

private:
    std::atomic<bool>* mark_;
    bool previous_ = false;
};

// Says that the calling executor thread is at work: its starter's
// wait_until_ready() returns. Nothing on a thread that no ExecutorThread
// started; marking twice is harmless.
inline void mark_thread_ready() noexcept {
    // Pairs with the acquire load of wait_until_ready().
    if (std::atomic<bool>* ready = detail::t_ready) ready->store(true, std::memory_order_release);
}

// When the run left the calling thread behind; nothing while it still
// belongs to its run, and on a thread that no ExecutorThread started.
inline std::optional<MonoInstant> left_behind_at() noexcept {
    const LetGo* g = detail::t_let_go;
    // Pairs with the joiner's release store.
    const uint64_t ns = g ? g->at_ns.load(std::memory_order_acquire) : 0;
    if (ns == 0) return std::nullopt;
    return MonoInstant(std::chrono::duration_cast<MonoInstant::duration>(std::chrono::nanoseconds(ns)));
}

template <class T>
class ExecutorThread {
public:
    // What a detached thread does with its value when it ends.
    using Late = std::function<void(T)>;

    // Starts `fn` on a thread named `name`.
    template <class F>
    static ExecutorThread spawn(std::string name, F&& fn) {
        ExecutorThread t;
        t.state_ = std::make_shared<State>();
        t.thread_ = sys::OwnedThread([state = t.state_, name = std::move(name), fn = std::forward<F>(fn)]() mutable {
            sys::set_current_thread_name(name);
            detail::t_let_go = &state->let_go;
            detail::t_ready = &state->ready;
            detail::t_in_tick = &state->in_tick;
            try {
                state->result.emplace(fn());
            } catch (...) {
                state->panicked = true;
            }
            // A body that ended without marking itself ready holds no
            // starter back.
            mark_thread_ready();
            detail::t_ready = nullptr;
            detail::t_in_tick = nullptr;
            uint8_t running = kRunning;
            // Pairs with the acquire loads of finished() and of the joiner's
            // exchange; on failure, acquires the joiner's `late`.
            if (state->phase.compare_exchange_strong(running, kFinished, std::memory_order_acq_rel)) return;
            if (state->late && state->result) {
                try {
                    state->late(std::move(*state->result));
                } catch (...) {
                }
            }
            state->result.reset();
        });
        return t;
    }

    bool joinable() const noexcept { return thread_.joinable(); }
    bool finished() const noexcept { return state_ && state_->phase.load(std::memory_order_acquire) == kFinished; }

    // Waits until the thread's body has called mark_thread_ready(), or has
    // ended. Polled every 50 us, about what a new thread takes to start on
    // an idle machine; the wait holds no lock, so a fork() meanwhile leaves
    // the child nothing held.
    void wait_until_ready() const noexcept {
        if (!state_) return;
        while (!state_->ready.load(std::memory_order_acquire)) std::this_thread::sleep_for(std::chrono::microseconds(50));
    }

    // Waits for the thread without a limit; its value, or nothing when it
    // ended by throwing (or was joined or detached before).
    std::optional<T> join() {
        if (!thread_.joinable()) return std::nullopt;
        thread_.join();
        if (state_->panicked) return std::nullopt;
        return std::move(state_->result);
    }
    // Lets the thread run on alone; its value is dropped when it ends.
    void detach() {
        if (!thread_.joinable()) return;
        uint8_t running = kRunning;
        (void)state_->phase.compare_exchange_strong(running, kDetached, std::memory_order_acq_rel);
        thread_.detach();
    }

private:
    template <class U>
    friend std::optional<U> join_with_timeout(ExecutorThread<U>&& t, std::string_view label,
                                              const StopDeadline& deadline, typename ExecutorThread<U>::Late late,
                                              std::chrono::nanoseconds hand_over);

    // The thread ends either before the joiner gives up (kFinished: the
    // joiner takes the value) or after (kDetached: the thread hands its
    // value to `late`); whichever comes second sees the other's mark.
    static constexpr uint8_t kRunning = 0;
    static constexpr uint8_t kFinished = 1;
    static constexpr uint8_t kDetached = 2;

    struct State {
        std::atomic<uint8_t> phase{kRunning};
        bool panicked = false;
        std::optional<T> result;
        Late late;  // written by the joiner before it marks kDetached
        LetGo let_go;
        std::atomic<bool> ready{false};  // mark_thread_ready() was called, or the body ended
        std::atomic<bool> in_tick{false};  // in a node's tick of its own (OwnTickScope)
    };
    std::shared_ptr<State> state_;
    // In a fork() child, a thread of its parent: not joinable, and a join
    // returns nothing at once.
    sys::OwnedThread thread_;
};

// Joins `t` by `deadline`. `hand_over`: how long a thread told at the
// deadline that its run lets go of it has to end before it is detached,
// unless it is in a node's tick of its own.
template <class T>
std::optional<T> join_with_timeout(ExecutorThread<T>&& t, std::string_view label, const StopDeadline& deadline,
                                   typename ExecutorThread<T>::Late late, std::chrono::nanoseconds hand_over) {
    if (!t.thread_.joinable()) return std::nullopt;
    for (;;) {
        if (t.finished()) {
            t.thread_.join();
            if (t.state_->panicked) {
                sys::print_line(fmt::format("[{}] thread panicked during stop", label));
                return std::nullopt;
            }
            return std::move(t.state_->result);
        }
        const MonoInstant now = mono_now();
        if (now >= deadline.at && t.state_->let_go.at_ns.load(std::memory_order_relaxed) == 0) {
            // Read by the thread (left_behind_at): its run lets go of it.
            // Pairs with the acquire load of left_behind_at().
            t.state_->let_go.at_ns.store(std::max<uint64_t>(mono_ns(now), 1), std::memory_order_release);
        }
        // Pairs with OwnTickScope's stores.
        if (now >= deadline.at &&
            (now >= deadline.at + hand_over || t.state_->in_tick.load(std::memory_order_acquire))) {
            const bool handed = static_cast<bool>(late);
            t.state_->late = std::move(late);
            uint8_t running = ExecutorThread<T>::kRunning;
            // Pairs with the thread's exchange: it finds `late` once it sees
            // the mark. When it ended meanwhile, it is joined on the next pass.
            if (t.state_->phase.compare_exchange_strong(running, ExecutorThread<T>::kDetached,
                                                        std::memory_order_acq_rel)) {
                sys::print_line(fmt::format(
                    "[{}] thread did not exit within {} — detaching (possible stalled tick); it ticks no more, and "
                    "{} when that tick returns.",
                    label, format_duration(mono_since(deadline.began, deadline.at)),
                    handed ? "its nodes are shut down and given back to the scheduler"
                           : "its nodes are dropped without a shutdown"));
                t.thread_.detach();
                return std::nullopt;
            }
            continue;  // it ended meanwhile: joined on the next pass
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

template <class T>
std::optional<T> join_with_timeout(ExecutorThread<T>&& t, std::string_view label, const StopDeadline& deadline,
                                   typename ExecutorThread<T>::Late late) {
    return join_with_timeout(std::move(t), label, deadline, std::move(late), std::chrono::nanoseconds(0));
}

// The same with a deadline `timeout` from now.
template <class T>
std::optional<T> join_with_timeout(ExecutorThread<T>&& t, std::string_view label, std::chrono::nanoseconds timeout,
                                   typename ExecutorThread<T>::Late late) {
    return join_with_timeout(std::move(t), label, StopDeadline::after(timeout), std::move(late));
}

// The same for a thread whose value may be dropped.
template <class T>
std::optional<T> join_with_timeout(ExecutorThread<T>&& t, std::string_view label, std::chrono::nanoseconds timeout) {
    return join_with_timeout(std::move(t), label, timeout, typename ExecutorThread<T>::Late{});
}

}  // namespace tavik
