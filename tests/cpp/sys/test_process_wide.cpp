// Process-wide objects made on first use: made once whichever threads ask,
// made again after a construction that threw, and usable at once by a fork()
// child whatever a thread of its parent was doing with them at the fork.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "support/test_env.hpp"
#include "sys/fork_safe.hpp"
#include "sys/process_wide.hpp"

namespace tavik::sys {
namespace {

using namespace std::chrono_literals;

// An object whose construction joins the fork list, as every process-wide
// object with a fork-safe lock or fork steps does.
struct Enlisting {
    pid_t made_by = ::getpid();
    ForkSafeMutex mutex;
    ForkSafeCondition changed;
};

// The object of the process that uses it: made and locked at once.
int use_own(ProcessWide<Enlisting>& made) {
    Enlisting& e = made.get();
    ForkSafeCondition::Lock lock(e.mutex);
    e.changed.notify_all();
    return e.made_by == ::getpid() ? 0 : 1;
}

constinit ProcessWide<Enlisting> g_made_while_forking;

// A thread is inside the making - about to make the object, then waiting
// for the fork list - while the main thread forks: the child makes an object
// of its own and uses it at once, and the parent's thread finishes the
// parent's, which every later use there gets.
TEST(ProcessWide, AChildForkedWhileAnotherThreadMakesTheObjectMakesItsOwnAtOnce) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address sanitizer's allocator is not safe across fork()";
#endif
    Enlisting* from_maker = nullptr;
    const int status = test::fork_while_making(
        "Enlisting", [&] { from_maker = &g_made_while_forking.get(); },
        [] { return use_own(g_made_while_forking); });
    EXPECT_EQ(status, 0);  // -1: the child waited for ever for the parent's making
    ASSERT_NE(from_maker, nullptr);
    EXPECT_EQ(&g_made_while_forking.get(), from_maker);
    EXPECT_EQ(use_own(g_made_while_forking), 0);
}

constinit ProcessWide<Enlisting> g_made_before_fork;

// Made before the fork: the child uses the object it inherited.
TEST(ProcessWide, AChildUsesTheObjectMadeBeforeItsFork) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address sanitizer's allocator is not safe across fork()";
#endif
    Enlisting* made = &g_made_before_fork.get();
    const int status = test::run_in_child([&] {
        if (&g_made_before_fork.get() != made) return 1;
        std::lock_guard lock(made->mutex);
        return made->made_by == ::getppid() ? 0 : 2;
    });
    EXPECT_EQ(status, 0);
}

std::atomic<int> g_constructions{0};

struct Counted {
    Counted() { g_constructions.fetch_add(1); }
    ForkSafeMutex mutex;
};

constinit ProcessWide<Counted> g_counted;

// Threads that ask at once get one object, made once.
TEST(ProcessWide, ThreadsThatAskTogetherGetOneObject) {
    constexpr int kThreads = 8;
    std::atomic<int> ready{0};
    std::vector<Counted*> got(kThreads, nullptr);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            ready.fetch_add(1);
            while (ready.load() < kThreads) std::this_thread::yield();
            got[i] = &g_counted.get();
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(g_constructions.load(), 1);
    for (Counted* c : got) EXPECT_EQ(c, &g_counted.get());
}

std::atomic<int> g_attempts{0};

struct FailsFirst {
    FailsFirst() {
        if (g_attempts.fetch_add(1) == 0) throw std::runtime_error("first construction fails");
    }
    ForkSafeMutex mutex;
};

constinit ProcessWide<FailsFirst> g_fails_first;

// A construction that throws leaves the object unmade: the exception
// reaches the caller, and the next use makes the object.
TEST(ProcessWide, AConstructionThatThrowsIsTriedAgainByTheNextUse) {
    EXPECT_THROW((void)g_fails_first.get(), std::runtime_error);
    FailsFirst& made = g_fails_first.get();
    EXPECT_EQ(&g_fails_first.get(), &made);
    EXPECT_EQ(g_attempts.load(), 2);
}

}  // namespace
}  // namespace tavik::sys
