// OwnedThread: a std::thread that knows the process that started it. Every
// thread the runtime starts is one.
//
// A fork() child has one thread, the one that forked. Its copy of a
// std::thread made before the fork names a thread of its parent, whose
// record the child's C library has already taken back for threads of its
// own: joining it waits on or frees a record a thread of the child may be
// using, detaching it marks that record, and destroying it while it names a
// thread ends the process (std::terminate). An OwnedThread is stamped with
// sys::process_token() before its thread starts, and in any other process it
// holds no thread: joinable() is false, and join(), detach(), a move onto
// it and its destructor let go of the copy without a call on the thread. So
// an object that owns threads, copied into a child, waits for none of them
// there and starts threads of its own when it needs some; what its threads
// wait on must then be made anew in the child too (a ForkSafeMutex and
// ForkSafeCondition, sys/fork_safe.hpp): a std::condition_variable whose
// waiters were the parent's threads waits for them when it is destroyed.
//
// In the process that started it, it is a std::thread: joined or detached
// before it goes (destroying one still joinable ends the process), and
// join() and detach() of one that holds no thread throw std::system_error.
//
// Its thread keeps, from its first instruction, what the program's threads
// have (the policy, niceness, CPUs and timer slack of the thread that started
// it, or what that one keeps: sys/thread_scheduling.hpp), so that a child a
// node forks on it starts as the program's threads do, whatever the thread
// made of its own since.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <thread>
#include <utility>

#include "sys/current_pid.hpp"
#include "sys/thread_scheduling.hpp"

namespace tavik::sys {

class OwnedThread {
public:
    OwnedThread() noexcept = default;

    // Starts `body(args...)` on a new thread; throws what std::thread's
    // constructor throws (std::system_error when no thread can be made).
    template <class F, class... Args>
    explicit OwnedThread(F&& body, Args&&... args)
        : process_(process_token()),
          thread_(
              [program = program_scheduling()](auto&& fn, auto&&... fn_args) {
                  // Started by a thread that took a scheduling of its own (a
                  // real-time chain's, a compute worker's), it starts as the
                  // program's threads do; its body may then take its own.
                  take_thread_scheduling(program);
                  keep_program_scheduling(program);
                  std::invoke(std::forward<decltype(fn)>(fn), std::forward<decltype(fn_args)>(fn_args)...);
              },
              std::forward<F>(body), std::forward<Args>(args)...) {}

    // A thread of another process moved here, or assigned, is no thread.
    OwnedThread(OwnedThread&& other) noexcept {
        if (other.here()) thread_ = std::move(other.thread_);
        other.let_go();
    }
    OwnedThread& operator=(OwnedThread&& other) noexcept {
        if (this == &other) return *this;
        if (!here()) let_go();
        // Over a joinable thread of this process it ends the process, as
        // with std::thread.
        thread_ = other.here() ? std::move(other.thread_) : std::thread();
        other.let_go();
        return *this;
    }
    OwnedThread(const OwnedThread&) = delete;
    OwnedThread& operator=(const OwnedThread&) = delete;

    ~OwnedThread() {
        if (!here()) let_go();
    }

    // Whether this object was made (or its thread started) in this process.
    bool here() const noexcept { return process_ == process_token(); }
    // A thread of this process not yet joined or detached.
    bool joinable() const noexcept { return here() && thread_.joinable(); }
    // The thread's id while it is joinable, else the id of no thread.
    std::thread::id get_id() const noexcept { return joinable() ? thread_.get_id() : std::thread::id(); }

    void join() {
        if (!here()) return let_go();
        thread_.join();
    }
    void detach() {
        if (!here()) return let_go();
        thread_.detach();
    }

private:
    // Forgets the thread without a call on it (a thread of another process):
    // the copy's storage is given an empty std::thread, the copy itself is
    // never destroyed.
    void let_go() noexcept {
        std::construct_at(&thread_);
        process_ = process_token();
    }

    uint64_t process_ = process_token();  // stamped before the thread starts
    std::thread thread_;
};

}  // namespace tavik::sys
