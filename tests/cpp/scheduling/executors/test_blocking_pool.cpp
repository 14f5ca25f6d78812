// The blocking-task pool of the asynchronous-I/O executor: tasks submitted
// together run in parallel, the pool never holds more threads than tasks in
// flight, idle threads end, and a pool destroyed while a task hangs leaves
// that task to its thread.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "scheduling/executors/blocking_pool.hpp"

namespace tavik::test {
namespace {

using namespace std::chrono_literals;

// Runs `cycles` cycles of `width` tasks the way the executor does: submit
// them all, wait until each has published its result. Each pool thread is
// slow to come back after publishing (`linger`), as a loaded machine makes it.
void run_cycles(BlockingPool& pool, int cycles, int width, std::chrono::microseconds linger) {
    for (int c = 0; c < cycles; ++c) {
        std::vector<std::future<void>> done;
        for (int i = 0; i < width; ++i) {
            auto reported = std::make_shared<std::promise<void>>();
            done.push_back(reported->get_future());
            ASSERT_TRUE(pool.submit([] {}, [reported, linger] {
                reported->set_value();
                std::this_thread::sleep_for(linger);
            }));
        }
        for (auto& f : done) f.get();
    }
}

TEST(BlockingPool, TasksOfOneCycleRunTogether) {
    BlockingPool pool("test-pool");
    std::atomic<int> inside{0};
    std::promise<void> all_in;
    std::shared_future<void> gate = all_in.get_future().share();
    std::vector<std::future<void>> done;
    for (int i = 0; i < 4; ++i) {
        auto p = std::make_shared<std::promise<void>>();
        done.push_back(p->get_future());
        ASSERT_TRUE(pool.submit([&, p] {
            if (inside.fetch_add(1) + 1 == 4) all_in.set_value();
            gate.wait();  // only ends once all four are inside at once
            p->set_value();
        }));
    }
    for (auto& f : done) f.get();
    EXPECT_EQ(pool.threads(), 4u);
}

// A thread that published its result is free, however late it comes back
// for the next task: cycles of four tasks keep four threads.
TEST(BlockingPool, ThreadsStayWithinTheTasksInFlight) {
    BlockingPool pool("test-pool");
    run_cycles(pool, 50, 4, 2ms);
    EXPECT_EQ(pool.threads(), 4u);
}

TEST(BlockingPool, IdleThreadsEndAndTheNextTaskGetsANewOne) {
    BlockingPool pool("test-pool", 20ms);
    run_cycles(pool, 3, 3, 0us);
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (pool.threads() > 0 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(pool.threads(), 0u);
    run_cycles(pool, 1, 2, 0us);
    EXPECT_GE(pool.threads(), 1u);
}

// Polls `cond` every millisecond for up to 30 s: whether it came true.
template <class F>
bool within_30s(F&& cond) {
    const auto end = std::chrono::steady_clock::now() + 30s;
    while (!cond()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// The pool goes at once, its idle thread joined; the thread of the task that
// hangs ends on its own once that task has returned and published.
TEST(BlockingPool, ADestroyedPoolLeavesATaskThatHangsToItsThread) {
    auto pool = std::make_unique<BlockingPool>("test-pool");
    auto release = std::make_shared<std::atomic<bool>>(false);
    auto started = std::make_shared<std::atomic<bool>>(false);
    auto published = std::make_shared<std::atomic<int>>(0);
    auto quick = std::make_shared<std::promise<void>>();
    std::future<void> quick_done = quick->get_future();
    ASSERT_TRUE(pool->submit(
        [release, started] {
            started->store(true);
            while (!release->load()) std::this_thread::sleep_for(1ms);
        },
        [published] { published->fetch_add(1); }));
    ASSERT_TRUE(pool->submit([] {}, [quick] { quick->set_value(); }));
    quick_done.get();
    ASSERT_TRUE(within_30s([&] { return started->load(); }));

    std::atomic<bool> destroyed{false};
    std::thread destroyer([&] {
        pool.reset();
        destroyed.store(true);
    });
    EXPECT_TRUE(within_30s([&] { return destroyed.load(); }));
    EXPECT_EQ(published->load(), 0);
    release->store(true);
    EXPECT_TRUE(within_30s([&] { return published->load() == 1; }));
    destroyer.join();
}

}  // namespace
}  // namespace tavik::test
