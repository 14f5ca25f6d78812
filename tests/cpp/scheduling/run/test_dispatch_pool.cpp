// The ready-dispatch's worker pool: a dispatch runs its work here and on the
// helpers at once, returns when all are done, and later dispatches reuse the
// same threads; a work function that throws on any thread is handed back to
// the caller once every thread has returned. Also run under ThreadSanitizer
// (tests/tsan).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <new>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>

#include "scheduling/run/dispatch_pool.hpp"

namespace tavik {
namespace {

using namespace std::chrono_literals;

struct Participants {
    std::mutex mutex;
    std::set<std::thread::id> threads;
    std::atomic<int> calls{0};

    std::function<void()> work() {
        return [this] {
            calls.fetch_add(1);
            std::lock_guard lock(mutex);
            threads.insert(std::this_thread::get_id());
        };
    }
};

TEST(DispatchPool, RunsTheWorkHereAndOnEachHelperAtOnce) {
    DispatchPool pool;
    std::atomic<int> arrived{0};
    Participants p;
    const std::function<void()> meet = [&] {
        p.work()();
        // Returns only once all three are in: they run at the same time.
        arrived.fetch_add(1);
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (arrived.load() < 3 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    };
    pool.run(2, meet);
    EXPECT_EQ(arrived.load(), 3);
    EXPECT_EQ(p.threads.size(), 3u);
    EXPECT_TRUE(p.threads.count(std::this_thread::get_id()));
    EXPECT_EQ(pool.threads(), 2u);
}

TEST(DispatchPool, LaterDispatchesReuseTheThreads) {
    const uint64_t before = DispatchPool::threads_started_total();
    Participants p;
    const std::function<void()> work = p.work();
    {
        DispatchPool pool;
        for (int i = 0; i < 1000; ++i) pool.run(i % 3, work);  // 0, 1 or 2 helpers
        EXPECT_EQ(pool.threads(), 2u);
        pool.run(0, work);  // nobody else wakes
    }
    EXPECT_EQ(DispatchPool::threads_started_total() - before, 2u);
    EXPECT_EQ(p.calls.load(), 1000 + 999 + 1);  // each dispatch: this thread plus its helpers
    EXPECT_LE(p.threads.size(), 3u);
}

// Which of the three threads of a dispatch throw, and what the caller gets.
struct Failure {
    const char* name;
    bool caller_throws;
    int helpers_throwing;  // 0, 1 or 2
    std::string expected;  // what() of the error run() hands back
};

class DispatchPoolFailure : public testing::TestWithParam<Failure> {};

TEST_P(DispatchPoolFailure, TheCallerWaitsForEveryHelperThenGetsTheFirstError) {
    const Failure& f = GetParam();
    DispatchPool pool;
    const std::thread::id caller = std::this_thread::get_id();
    std::atomic<int> entered{0};
    std::atomic<int> helpers_seen{0};
    std::atomic<int> helpers_done{0};
    const auto all_in = [&] {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (entered.load() < 3 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    };
    const std::function<void()> work = [&] {
        entered.fetch_add(1);
        all_in();
        if (std::this_thread::get_id() == caller) {
            if (f.caller_throws) throw std::runtime_error("caller failed");
            return;
        }
        // Still at work after the caller has thrown.
        std::this_thread::sleep_for(50ms);
        const int k = helpers_seen.fetch_add(1);
        helpers_done.fetch_add(1);
        if (k < f.helpers_throwing) throw std::bad_alloc();
    };
    std::string got;
    try {
        pool.run(2, work);
    } catch (const std::exception& e) {
        got = e.what();
    }
    EXPECT_EQ(got, f.expected);
    EXPECT_EQ(helpers_done.load(), 2);  // nobody used the work after run() returned
    // The pool is whole: the next dispatch runs on all three threads.
    Participants p;
    pool.run(2, p.work());
    EXPECT_EQ(p.calls.load(), 3);
}

INSTANTIATE_TEST_SUITE_P(
    Throwing, DispatchPoolFailure,
    testing::Values(Failure{"caller", true, 0, "caller failed"}, Failure{"one_helper", false, 1, "std::bad_alloc"},
                    Failure{"both_helpers", false, 2, "std::bad_alloc"},
                    Failure{"everyone", true, 2, "caller failed"}),
    [](const testing::TestParamInfo<Failure>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace tavik
