#include "sys/fork_safe.hpp"

#include <pthread.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <new>
#include <thread>
#include <type_traits>

#include "sys/current_pid.hpp"
#include "sys/long_wait.hpp"

namespace tavik::sys {
namespace {

using detail::ForkEntry;

// Every lock and hook of the process, oldest first. The mutex guards the
// list; it is held for a few stores at a time, never while its holder waits
// for anything else, and from the prepare step of a fork() to its end.
struct ForkList {
    std::mutex mutex;
    ForkEntry* first = nullptr;
    ForkEntry* last = nullptr;
};

// How long the forking thread tries for every lock before it forks with
// those it has.
constexpr auto kTakeAllWait = std::chrono::seconds(2);
// How long the forking thread waits for one busy lock before it lets go of
// everything.
constexpr auto kWaitPerLock = std::chrono::milliseconds(5);

void prepare() noexcept;
void in_parent() noexcept;
void in_child() noexcept;

// Constant-initialised, so usable by the constructors of objects made as the
// program loads, whatever the order; never destroyed (there is nothing to
// destroy): fork() may run while static objects are being torn down.
constinit ForkList g_list;
static_assert(std::is_trivially_destructible_v<ForkList>);

ForkList& fork_list() noexcept { return g_list; }

// The steps are registered as the program (or the extension) loads, before
// any of its code can run on another thread; what enlisted earlier in the
// load, from another file's static objects, is served by them as well.
// Registered on first use, the registering thread could wait for glibc's
// list of fork handlers, which a forking thread holds through the fork, and
// leave a child the registration half made.
bool register_fork_steps() noexcept {
    // The pid cache is forgotten in the child before the steps here run
    // (handlers of the child run in the order they were registered).
    (void)current_pid();
    return ::pthread_atfork(prepare, in_parent, in_child) == 0;
}
[[maybe_unused]] const bool g_fork_steps_registered = register_fork_steps();

ForkHook* hook_of(const ForkEntry& e) noexcept { return static_cast<ForkHook*>(e.target); }

// Takes the lock, waiting for it `wait` at most: a holder is waited for
// while it works, never for ever (it may be waiting for a lock taken here).
bool take(const ForkEntry& e, std::chrono::nanoseconds wait) noexcept {
    timespec until{};
    ::clock_gettime(CLOCK_MONOTONIC, &until);
    const auto ns = until.tv_nsec + wait.count();
    until.tv_sec += static_cast<time_t>(ns / 1'000'000'000);
    until.tv_nsec = static_cast<long>(ns % 1'000'000'000);
    switch (e.kind) {
        case ForkEntry::Kind::Mutex:
            return ::pthread_mutex_clocklock(static_cast<std::mutex*>(e.target)->native_handle(), CLOCK_MONOTONIC,
                                             &until) == 0;
        case ForkEntry::Kind::SharedMutex:
            return ::pthread_rwlock_clockwrlock(
                       static_cast<pthread_rwlock_t*>(static_cast<std::shared_mutex*>(e.target)->native_handle()),
                       CLOCK_MONOTONIC, &until) == 0;
        case ForkEntry::Kind::Condition:
        case ForkEntry::Kind::Hook: return true;
    }
    return true;
}

void give_back(const ForkEntry& e) noexcept {
    switch (e.kind) {
        case ForkEntry::Kind::Mutex: static_cast<std::mutex*>(e.target)->unlock(); break;
        case ForkEntry::Kind::SharedMutex: static_cast<std::shared_mutex*>(e.target)->unlock(); break;
        case ForkEntry::Kind::Condition:
        case ForkEntry::Kind::Hook: break;
    }
}

// The lock made anew in the child: whoever held it in the parent, it is
// free; a condition variable, without the parent's waiters.
void renew(const ForkEntry& e) noexcept {
    switch (e.kind) {
        case ForkEntry::Kind::Mutex: new (e.target) std::mutex; break;
        case ForkEntry::Kind::SharedMutex: new (e.target) std::shared_mutex; break;
        case ForkEntry::Kind::Condition: new (e.target) std::condition_variable; break;
        case ForkEntry::Kind::Hook: break;
    }
}

bool is_lock(const ForkEntry& e) noexcept {
    return e.kind == ForkEntry::Kind::Mutex || e.kind == ForkEntry::Kind::SharedMutex;
}

// Whether the fork under way holds every lock (written and read by the
// forking thread only, under the list's mutex).
bool g_every_lock_held = false;

void give_back_all(ForkList& l) noexcept {
    for (ForkEntry* e = l.first; e != nullptr; e = e->next) {
        if (!e->taken) continue;
        give_back(*e);
        e->taken = false;
    }
}

// Takes every lock not yet taken; false at the first that stays busy.
bool take_all(ForkList& l) noexcept {
    for (ForkEntry* e = l.first; e != nullptr; e = e->next) {
        if (!is_lock(*e) || e->taken) continue;
        if (!take(*e, kWaitPerLock)) return false;
        e->taken = true;
    }
    return true;
}

void back_off(unsigned round) noexcept {
    if (round < 16) {
        std::this_thread::yield();
    } else {
        std::this_thread::sleep_for(std::chrono::microseconds(round < 64 ? 50 : 500));
    }
}

void prepare() noexcept {
    // Waits of the hooks' steps (a pool slot's reference window) keep the
    // interpreter lock: given up inside fork(), a thread holding it could
    // wait here for the list while this thread waits for it.
    KeepDuringLongWaits keep;
    ForkList& l = fork_list();
    const auto deadline = std::chrono::steady_clock::now() + kTakeAllWait;
    for (unsigned round = 0;; ++round) {
        l.mutex.lock();
        // Hooks that joined since the last round, or all of them in the first.
        for (ForkEntry* e = l.first; e != nullptr; e = e->next) {
            if (e->kind != ForkEntry::Kind::Hook || e->prepared) continue;
            hook_of(*e)->before_fork();
            e->prepared = true;
        }
        g_every_lock_held = take_all(l);
        if (g_every_lock_held || std::chrono::steady_clock::now() >= deadline) break;
        // A thread holds a lock, possibly while it waits for one taken here
        // or for the list: everything is let go, and tried again.
        give_back_all(l);
        l.mutex.unlock();
        back_off(round);
    }
    // A step that counts on every lock being held is skipped when some
    // thread kept one: it would read what that thread may be changing.
    if (g_every_lock_held)
        for (ForkEntry* e = l.first; e != nullptr; e = e->next)
            if (e->kind == ForkEntry::Kind::Hook) hook_of(*e)->with_locks();
    // The list's mutex stays held until the fork is over.
}

void in_parent() noexcept {
    ForkList& l = fork_list();
    for (ForkEntry* e = l.first; e != nullptr; e = e->next) {
        if (e->kind != ForkEntry::Kind::Hook) continue;
        hook_of(*e)->in_parent();
        e->prepared = false;
    }
    give_back_all(l);
    l.mutex.unlock();
}

void in_child() noexcept {
    ForkList& l = fork_list();
    for (ForkEntry* e = l.first; e != nullptr; e = e->next) {
        renew(*e);
        e->held_at_fork = e->taken;
        e->taken = false;
    }
    for (ForkEntry* e = l.first; e != nullptr; e = e->next) {
        if (e->kind != ForkEntry::Kind::Hook) continue;
        hook_of(*e)->in_child();
        e->prepared = false;
    }
    // Held by the forking thread, which is this process's only thread now.
    new (&l.mutex) std::mutex;
}

}  // namespace

namespace detail {

void enlist(ForkEntry& e) noexcept {
    ForkList& l = fork_list();
    std::lock_guard guard(l.mutex);
    if (e.listed) return;
    e.prev = l.last;
    e.next = nullptr;
    (l.last != nullptr ? l.last->next : l.first) = &e;
    l.last = &e;
    e.listed = true;
    e.taken = e.prepared = false;
}

void delist(ForkEntry& e) noexcept {
    ForkList& l = fork_list();
    std::lock_guard guard(l.mutex);
    if (!e.listed) return;
    (e.prev != nullptr ? e.prev->next : l.first) = e.next;
    (e.next != nullptr ? e.next->prev : l.last) = e.prev;
    e.prev = e.next = nullptr;
    e.listed = false;
}

}  // namespace detail

ForkSafeMutex::ForkSafeMutex() noexcept {
    entry_.kind = detail::ForkEntry::Kind::Mutex;
    entry_.target = &mutex_;
    detail::enlist(entry_);
}

ForkSafeSharedMutex::ForkSafeSharedMutex() noexcept {
    entry_.kind = detail::ForkEntry::Kind::SharedMutex;
    entry_.target = &mutex_;
    detail::enlist(entry_);
}

ForkSafeCondition::ForkSafeCondition() noexcept {
    entry_.kind = detail::ForkEntry::Kind::Condition;
    entry_.target = &cv_;
    detail::enlist(entry_);
}

bool ForkHook::every_lock_held() noexcept { return g_every_lock_held; }

ForkHook::ForkHook() noexcept {
    entry_.kind = detail::ForkEntry::Kind::Hook;
    entry_.target = this;
}

}  // namespace tavik::sys
