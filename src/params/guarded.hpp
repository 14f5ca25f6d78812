// Guarded<T>: a value behind a reader-writer lock that remembers a failed
// writer. The lock is safe across fork() (sys::ForkSafeSharedMutex): a child
// reads and writes the values it inherited whatever the parent's threads
// were doing with them.
//
// When an exception leaves a write section, the value may be half updated:
// the lock is then marked poisoned for good. Later guards still give access,
// and each caller decides what a poisoned value means for it (refuse, or
// answer as if empty). Readers never poison: they cannot have changed it.
#pragma once

#include <atomic>
#include <exception>
#include <mutex>
#include <shared_mutex>

#include "sys/fork_safe.hpp"

namespace tavik {

template <class T>
class Guarded {
public:
    Guarded() = default;
    explicit Guarded(T value) : value_(std::move(value)) {}
    Guarded(const Guarded&) = delete;
    Guarded& operator=(const Guarded&) = delete;

    class ReadGuard {
    public:
        const T& operator*() const noexcept { return owner_.value_; }
        const T* operator->() const noexcept { return &owner_.value_; }
        bool poisoned() const noexcept { return owner_.poisoned(); }

    private:
        friend class Guarded;
        explicit ReadGuard(const Guarded& owner) : owner_(owner), lock_(owner.mutex_) {}
        const Guarded& owner_;
        std::shared_lock<sys::ForkSafeSharedMutex> lock_;
    };

    class WriteGuard {
    public:
        WriteGuard(const WriteGuard&) = delete;
        WriteGuard& operator=(const WriteGuard&) = delete;
        ~WriteGuard() {
            // Unwinding out of the write section: the value may be torn.
            // Pairs with the acquire load in poisoned().
            if (std::uncaught_exceptions() > exceptions_on_entry_)
                owner_.poisoned_.store(true, std::memory_order_release);
        }
        T& operator*() const noexcept { return owner_.value_; }
        T* operator->() const noexcept { return &owner_.value_; }
        bool poisoned() const noexcept { return owner_.poisoned(); }

    private:
        friend class Guarded;
        explicit WriteGuard(Guarded& owner) : owner_(owner), lock_(owner.mutex_) {}
        Guarded& owner_;
        std::unique_lock<sys::ForkSafeSharedMutex> lock_;
        int exceptions_on_entry_ = std::uncaught_exceptions();
    };

    ReadGuard read() const { return ReadGuard(*this); }
    WriteGuard write() { return WriteGuard(*this); }
    bool poisoned() const noexcept { return poisoned_.load(std::memory_order_acquire); }

private:
    mutable sys::ForkSafeSharedMutex mutex_;
    std::atomic<bool> poisoned_{false};
    T value_{};
};

}  // namespace tavik
