// The ready-dispatch's worker pool: a dispatch runs its work here and on the
// helpers at once, returns when all are done, and later dispatches reuse the
// same threads. Also run under ThreadSanitizer (tests/tsan).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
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

}  // namespace
}  // namespace tavik
