// ExecutorThread and join_with_timeout: a named thread that returns a value
// (an executor's nodes), and the bounded join of every executor's stop.
//
// join_with_timeout polls every 10 ms: a thread that ended hands back its
// value (a thread that ended by throwing hands back nothing and says so); a
// thread still running after the time-out is detached with a message and its
// value is lost.
#pragma once

#include <atomic>
#include <chrono>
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
            // Pairs with the acquire load in finished().
            state->done.store(true, std::memory_order_release);
        });
        return t;
    }

    bool joinable() const noexcept { return thread_.joinable(); }
    bool finished() const noexcept { return state_ && state_->done.load(std::memory_order_acquire); }

    // Waits for the thread without a limit; its value, or nothing when it
    // ended by throwing (or was joined or detached before).
    std::optional<T> join() {
        if (!thread_.joinable()) return std::nullopt;
        thread_.join();
        if (state_->panicked) return std::nullopt;
        return std::move(state_->result);
    }
    // Lets the thread run on alone; its value is lost.
    void detach() {
        if (thread_.joinable()) thread_.detach();
    }

private:
    template <class U>
    friend std::optional<U> join_with_timeout(ExecutorThread<U>&& t, std::string_view label,
                                              std::chrono::nanoseconds timeout);
    struct State {
        std::atomic<bool> done{false};
        bool panicked = false;
        std::optional<T> result;
    };
    std::shared_ptr<State> state_;
    std::thread thread_;
};

template <class T>
std::optional<T> join_with_timeout(ExecutorThread<T>&& t, std::string_view label, std::chrono::nanoseconds timeout) {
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
            sys::print_line(fmt::format(
                "[{}] thread did not exit within {} — detaching (possible stalled tick); its nodes are not "
                "reclaimed. The thread dies when the process exits.",
                label, format_duration(timeout)));
            t.thread_.detach();
            return std::nullopt;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

}  // namespace tavik
