// Process-private locks that a fork() child can take whatever the parent's
// other threads were doing, and the steps objects take around fork().
//
// A thread may hold a lock at the instant another thread forks: the child
// gets a copy of the lock, held, and no thread that will ever let it go, so
// its first use of the lock never returns. Every ForkSafeMutex and
// ForkSafeSharedMutex is therefore known process-wide. Just before fork() the
// forking thread takes them all, so that no other thread is inside one at the
// fork and what they guard is whole in the child; after fork() it lets them go
// in the parent, and the child makes them anew (the child's thread is not the
// one that took them). The forking thread waits for a busy lock a few
// milliseconds at most: when one stays taken that long it lets go of all and
// starts again a moment later, so it cannot deadlock with a thread that holds
// one lock while it waits for another. Should they stay out of reach for two
// seconds (a thread that keeps one), it forks with those it has: the child
// makes every lock anew all the same.
//
// Such a lock must never be held while its holder waits for something the
// forking thread may hold (the Python interpreter lock above all), or every
// fork beside it waits the two seconds.
//
// A ForkSafeCondition is the condition variable of a ForkSafeMutex. Its
// waiters at the fork are threads of the parent only, whose bookkeeping
// inside it would keep a notify in the child waiting for them: the child
// makes it anew.
//
// A ForkHook is an object with steps of its own around fork(), run by the
// forking thread: before_fork while it holds no lock but the list's (a hook
// may wait there for other threads), with_locks once every lock is held -
// skipped for a fork that goes on without some of them - then in_parent or
// in_child once the locks are let go or made anew. Until in_child, the child
// runs nothing but these steps. A hook joins once it is whole and leaves
// before it starts going (its destructor's first step); one that leaves after
// its before_fork ran, while the forking thread waited for a lock, undoes what
// its before_fork did.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <thread>

namespace tavik::sys {

namespace detail {
// One entry of the process-wide list of locks and hooks.
struct ForkEntry {
    enum class Kind : uint8_t { Mutex, SharedMutex, Condition, Hook };
    Kind kind = Kind::Mutex;
    void* target = nullptr;  // the std::mutex, std::shared_mutex, std::condition_variable or ForkHook
    ForkEntry* prev = nullptr;
    ForkEntry* next = nullptr;
    bool listed = false;
    bool taken = false;     // a lock the forking thread holds
    bool held_at_fork = false;  // in a child's steps: a lock the forking thread held through the fork
    bool prepared = false;  // a hook whose before_fork ran for the coming fork
};
void enlist(ForkEntry& e) noexcept;
void delist(ForkEntry& e) noexcept;
}  // namespace detail

// Takes `m` if it comes free within `limit`, trying every millisecond: for a
// step that ends the process, whose lock another thread may hold for ever (a
// thread the end stopped inside it). False when it did not come free.
template <class Lockable>
bool lock_within(Lockable& m, std::chrono::milliseconds limit) noexcept {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!m.try_lock()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// A std::mutex that is safe across fork() (see above).
class ForkSafeMutex {
public:
    ForkSafeMutex() noexcept;
    ~ForkSafeMutex() { detail::delist(entry_); }
    ForkSafeMutex(const ForkSafeMutex&) = delete;
    ForkSafeMutex& operator=(const ForkSafeMutex&) = delete;

    void lock() { mutex_.lock(); }
    bool try_lock() noexcept { return mutex_.try_lock(); }
    void unlock() noexcept { mutex_.unlock(); }
    // In the child steps of a fork: whether the forking thread held this
    // lock through the fork, so that what it guards is whole in the child
    // (true for every lock unless some thread kept one, see above).
    bool held_through_fork() const noexcept { return entry_.held_at_fork; }

private:
    friend class ForkSafeCondition;
    std::mutex mutex_;
    detail::ForkEntry entry_;
};

// A std::shared_mutex that is safe across fork() (see above).
class ForkSafeSharedMutex {
public:
    ForkSafeSharedMutex() noexcept;
    ~ForkSafeSharedMutex() { detail::delist(entry_); }
    ForkSafeSharedMutex(const ForkSafeSharedMutex&) = delete;
    ForkSafeSharedMutex& operator=(const ForkSafeSharedMutex&) = delete;

    void lock() { mutex_.lock(); }
    bool try_lock() noexcept { return mutex_.try_lock(); }
    void unlock() noexcept { mutex_.unlock(); }
    void lock_shared() { mutex_.lock_shared(); }
    bool try_lock_shared() noexcept { return mutex_.try_lock_shared(); }
    void unlock_shared() noexcept { mutex_.unlock_shared(); }

private:
    std::shared_mutex mutex_;
    detail::ForkEntry entry_;
};

// A std::condition_variable over a ForkSafeMutex (see above): as cheap to
// wait on and to notify.
class ForkSafeCondition {
public:
    using Lock = std::unique_lock<ForkSafeMutex>;

    ForkSafeCondition() noexcept;
    ~ForkSafeCondition() { detail::delist(entry_); }
    ForkSafeCondition(const ForkSafeCondition&) = delete;
    ForkSafeCondition& operator=(const ForkSafeCondition&) = delete;

    void notify_one() noexcept { cv_.notify_one(); }
    void notify_all() noexcept { cv_.notify_all(); }

    template <class Predicate>
    void wait(Lock& lock, Predicate ready) {
        Inner inner(lock);
        cv_.wait(inner.lock, std::move(ready));
    }
    template <class Rep, class Period, class Predicate>
    bool wait_for(Lock& lock, const std::chrono::duration<Rep, Period>& d, Predicate ready) {
        Inner inner(lock);
        return cv_.wait_for(inner.lock, d, std::move(ready));
    }
    template <class Clock, class Duration, class Predicate>
    bool wait_until(Lock& lock, const std::chrono::time_point<Clock, Duration>& t, Predicate ready) {
        Inner inner(lock);
        return cv_.wait_until(inner.lock, t, std::move(ready));
    }

private:
    // The std::mutex inside the caller's held lock, lent to the wait and
    // handed back held whichever way the wait ends.
    struct Inner {
        explicit Inner(Lock& held) : lock(held.mutex()->mutex_, std::adopt_lock) {}
        ~Inner() { (void)lock.release(); }
        Inner(const Inner&) = delete;
        Inner& operator=(const Inner&) = delete;
        std::unique_lock<std::mutex> lock;
    };

    std::condition_variable cv_;
    detail::ForkEntry entry_;
};

// Steps of an object around fork() (see above). Each runs on the forking
// thread and must not throw.
class ForkHook {
public:
    ForkHook(const ForkHook&) = delete;
    ForkHook& operator=(const ForkHook&) = delete;

    virtual void before_fork() noexcept {}
    virtual void with_locks() noexcept {}
    virtual void in_parent() noexcept {}
    virtual void in_child() noexcept {}

protected:
    ForkHook() noexcept;
    ~ForkHook() { leave_forks(); }
    // In the steps of a fork: whether the forking thread holds every lock
    // (false for a fork that went on without a lock some thread kept).
    static bool every_lock_held() noexcept;
    // Called by the owner once it is whole, and as the first step of its
    // destructor; leaving twice is harmless.
    void join_forks() noexcept { detail::enlist(entry_); }
    void leave_forks() noexcept { detail::delist(entry_); }

private:
    detail::ForkEntry entry_;
};

}  // namespace tavik::sys
