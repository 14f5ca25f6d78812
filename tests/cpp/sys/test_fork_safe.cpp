// Locks safe across fork(): whatever another thread holds at the fork, the
// child takes every lock at once; the fork waits for a holder that lets go,
// never deadlocks with one that waits for another lock, and goes ahead after
// its bound when a holder keeps a lock. Hooks run their steps in order.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/test_env.hpp"
#include "sys/fork_safe.hpp"

namespace tavik::sys {
namespace {

using namespace std::chrono_literals;

// How a thread holds the lock under test.
enum class Hold { Mutex, SharedExclusive, SharedShared };

struct HeldCase {
    const char* name;
    Hold hold;
    std::chrono::milliseconds held_for;  // from the holder's signal to its release
};

class HeldAtTheFork : public ::testing::TestWithParam<HeldCase> {};

// A thread holds a lock while the main thread forks: the child takes it (and
// the other kind's lock) at once. A holder that lets go within the bound is
// waited for; one that keeps the lock past it is not, and the child still
// finds the lock free.
TEST_P(HeldAtTheFork, TheChildTakesTheLockAtOnce) {
    const HeldCase& c = GetParam();
    ForkSafeMutex mutex;
    ForkSafeSharedMutex shared;
    std::atomic<bool> holding{false};
    std::atomic<bool> released{false};
    std::thread holder([&] {
        const auto keep = [&] {
            holding.store(true);
            std::this_thread::sleep_for(c.held_for);
            released.store(true);
        };
        switch (c.hold) {
            case Hold::Mutex: {
                std::lock_guard lock(mutex);
                keep();
                break;
            }
            case Hold::SharedExclusive: {
                std::unique_lock lock(shared);
                keep();
                break;
            }
            case Hold::SharedShared: {
                std::shared_lock lock(shared);
                keep();
                break;
            }
        }
    });
    while (!holding.load()) std::this_thread::yield();
    const auto start = std::chrono::steady_clock::now();
    const int status = test::run_in_child(
        [&] {
            if (!mutex.try_lock()) return 1;
            mutex.unlock();
            if (!shared.try_lock()) return 2;
            shared.unlock();
            if (!shared.try_lock_shared()) return 3;
            shared.unlock_shared();
            return 0;
        },
        20s);
    const auto waited = std::chrono::steady_clock::now() - start;
    const bool waited_for_holder = released.load();
    holder.join();
    EXPECT_EQ(status, 0);
    if (c.held_for < 1s) {
        EXPECT_TRUE(waited_for_holder);  // the fork came after the release
    } else {
        EXPECT_FALSE(waited_for_holder);  // past the bound the fork went ahead
        EXPECT_LT(waited, c.held_for);
    }
    // The parent's locks work as before.
    EXPECT_TRUE(mutex.try_lock());
    mutex.unlock();
    EXPECT_TRUE(shared.try_lock());
    shared.unlock();
}

INSTANTIATE_TEST_SUITE_P(Locks, HeldAtTheFork,
                         ::testing::Values(HeldCase{"mutex", Hold::Mutex, 50ms},
                                           HeldCase{"shared_exclusive", Hold::SharedExclusive, 50ms},
                                           HeldCase{"shared_shared", Hold::SharedShared, 50ms},
                                           HeldCase{"kept_past_the_bound", Hold::Mutex, 4000ms}),
                         [](const auto& info) { return std::string(info.param.name); });

// A thread holds the lock made second while it waits for the one made first:
// a fork that took the locks one after the other and waited for each would
// wait for ever. The fork lets go, and both the thread and the fork finish.
TEST(ForkSafeLocks, AForkNeverDeadlocksWithAThreadWaitingForALockItTook) {
    ForkSafeMutex first;
    ForkSafeMutex second;
    std::atomic<bool> holding{false};
    std::thread nested([&] {
        std::lock_guard outer(second);
        holding.store(true);
        std::this_thread::sleep_for(20ms);  // the fork takes `first` meanwhile
        std::lock_guard inner(first);
    });
    while (!holding.load()) std::this_thread::yield();
    const int status = test::run_in_child([&] {
        std::lock_guard a(first);
        std::lock_guard b(second);
        return 0;
    });
    nested.join();
    EXPECT_EQ(status, 0);
}

// Records the steps of a hook, by the process that ran them.
class Recorder final : public ForkHook {
public:
    Recorder() { join_forks(); }
    ~Recorder() { leave_forks(); }
    void before_fork() noexcept override { steps += "b"; }
    void with_locks() noexcept override {
        // Every lock is held by the forking thread now.
        steps += lock_held_elsewhere() ? "L" : "l";
    }
    void in_parent() noexcept override { steps += "p"; }
    void in_child() noexcept override { steps += "c"; }

    bool lock_held_elsewhere() {
        bool taken = false;
        std::thread probe([&] {
            taken = !watched.try_lock();
            if (!taken) watched.unlock();
        });
        probe.join();
        return taken;
    }

    ForkSafeMutex watched;
    std::string steps;
};

TEST(ForkSafeLocks, HooksRunTheirStepsAroundEveryForkUntilTheyLeave) {
    Recorder hook;
    auto gone = std::make_unique<Recorder>();
    gone.reset();  // left: never called
    const int status = test::run_in_child([&] { return hook.steps == "bLc" ? 0 : 1; });
    EXPECT_EQ(status, 0) << hook.steps;
    EXPECT_EQ(hook.steps, "bLp");
}

// Made as the program loads, in whatever order with the fork steps' own
// registration: its lock and its steps serve every fork all the same.
Recorder g_made_at_load;

TEST(ForkSafeLocks, AHookAndALockMadeAsTheProgramLoadsServeEveryFork) {
    const std::string before = g_made_at_load.steps;
    const int status = test::run_in_child([&] { return g_made_at_load.steps == before + "bLc" ? 0 : 1; });
    EXPECT_EQ(status, 0) << g_made_at_load.steps;
    EXPECT_EQ(g_made_at_load.steps, before + "bLp");
}

// A fork that goes on without a lock a thread keeps skips the step that
// counts on every lock being held; the others run.
TEST(ForkSafeLocks, AForkWithoutEveryLockSkipsTheStepThatNeedsThemAll) {
    Recorder hook;
    std::atomic<bool> holding{false};
    std::thread keeper([&] {
        std::lock_guard kept(hook.watched);
        holding = true;
        std::this_thread::sleep_for(3s);  // past the fork's two seconds
    });
    while (!holding) std::this_thread::yield();
    const int status = test::run_in_child([&] { return hook.steps == "bc" ? 0 : 1; });
    keeper.join();
    EXPECT_EQ(status, 0) << hook.steps;
    EXPECT_EQ(hook.steps, "bp");
}

// Threads wait on a condition and wake each other through it while the main
// thread forks: in every child, where those waiters are gone, the condition
// wakes a waiter of the child's own, and a wait with nobody to wake it ends
// at its time-out.
TEST(ForkSafeLocks, AConditionServesTheChildWhateverTheParentsWaitersDid) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address sanitizer's allocator is not safe across fork()";
#endif
    ForkSafeMutex mutex;
    ForkSafeCondition changed;
    uint64_t count = 0;  // under `mutex`
    const test::ForkTally tally = test::fork_beside_busy_threads(
        4,
        [&](int) {
            ForkSafeCondition::Lock lock(mutex);
            const uint64_t seen = ++count;
            changed.notify_all();
            (void)changed.wait_for(lock, 200us, [&] { return count != seen; });
        },
        300,
        [&] {
            std::atomic<bool> woken{false};
            std::thread waiter([&] {
                ForkSafeCondition::Lock lock(mutex);
                woken = changed.wait_for(lock, 5s, [&] { return count == 0; });
            });
            while (true) {
                {
                    std::lock_guard lock(mutex);
                    count = 0;
                }
                changed.notify_all();
                if (woken.load()) break;
                std::this_thread::sleep_for(1ms);
            }
            waiter.join();
            ForkSafeCondition::Lock lock(mutex);
            const bool timed_out = !changed.wait_for(lock, 1ms, [] { return false; });
            return timed_out ? 0 : 1;
        });
    EXPECT_EQ(tally.forks, 300);
    EXPECT_EQ(tally.hung, 0);
    EXPECT_EQ(tally.failed, 0);
}

}  // namespace
}  // namespace tavik::sys
