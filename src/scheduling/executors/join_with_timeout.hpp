// ExecutorThread and join_with_timeout: a named thread that returns a value
// (an executor's nodes), and the bounded join of every executor's stop.
//
// join_with_timeout polls every 10 ms: a thread that ended hands back its
// value (a thread that ended by throwing hands back nothing and says so). A
// thread still running after the time-out (a tick that has not returned) is
// detached with a line saying so. It no longer belongs to any run: the run's
// own flag it holds reads cleared for good (RunFlag::for_current_run), so
// once that tick returns it ends without ticking again, and its value goes
// to the `late` handler given to the join (the executor's nodes are then
// shut down and given back to the scheduler: late_returns.hpp), or is
// dropped on the thread without one.
#pragma once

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
#include "sys/terminal.hpp"
#include "sys/thread_name.hpp"

namespace tavik {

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
        t.thread_ = std::thread([state = t.state_, name = std::move(name), fn = std::forward<F>(fn)]() mutable {
            sys::set_current_thread_name(name);
            try {
                state->result.emplace(fn());
            } catch (...) {
                state->panicked = true;
            }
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
                                              std::chrono::nanoseconds timeout, typename ExecutorThread<U>::Late late,
                                              std::chrono::nanoseconds waited);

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
    };
    std::shared_ptr<State> state_;
    std::thread thread_;
};

// `waited`: how long the thread was waited for before this call (a limit
// shared by several threads), counted in the line about a detach.
template <class T>
std::optional<T> join_with_timeout(ExecutorThread<T>&& t, std::string_view label, std::chrono::nanoseconds timeout,
                                   typename ExecutorThread<T>::Late late, std::chrono::nanoseconds waited) {
    if (!t.thread_.joinable()) return std::nullopt;
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
        if (t.finished()) {
            t.thread_.join();
            if (t.state_->panicked) {
                sys::print_line(fmt::format("[{}] thread panicked during stop", label));
                return std::nullopt;
            }
            return std::move(t.state_->result);
        }
        if (std::chrono::steady_clock::now() - start > timeout) {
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
                    label, format_duration(waited + timeout),
                    handed ? "its nodes are shut down and given back to the scheduler"
                           : "its nodes are dropped without a shutdown"));
                t.thread_.detach();
                return std::nullopt;
            }
            continue;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

template <class T>
std::optional<T> join_with_timeout(ExecutorThread<T>&& t, std::string_view label, std::chrono::nanoseconds timeout,
                                   typename ExecutorThread<T>::Late late) {
    return join_with_timeout(std::move(t), label, timeout, std::move(late), std::chrono::nanoseconds(0));
}

// The same for a thread whose value may be dropped.
template <class T>
std::optional<T> join_with_timeout(ExecutorThread<T>&& t, std::string_view label, std::chrono::nanoseconds timeout) {
    return join_with_timeout(std::move(t), label, timeout, typename ExecutorThread<T>::Late{}, std::chrono::nanoseconds(0));
}

}  // namespace tavik
