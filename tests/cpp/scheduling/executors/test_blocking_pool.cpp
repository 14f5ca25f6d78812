// The blocking-task pool of the asynchronous-I/O executor: tasks submitted
// together run in parallel, the pool never holds more threads than tasks in
// flight, and idle threads end.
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

}  // namespace
}  // namespace tavik::test
