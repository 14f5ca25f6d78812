// A call's steps and fork(): a fork on another thread waits for the step
// under way and finds the call's thread between two steps, and waits for
// none of its waits between steps; a thread that waits inside a step is
// passed over after the fork's bound, and the child knows its copy may be
// torn. Calls nest: a thread between steps of the innermost call lets go of
// that one.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "support/test_env.hpp"
#include "sys/fork_safe.hpp"
#include "sys/step_lock.hpp"

namespace tavik::sys {
namespace {

using namespace std::chrono_literals;

// Tells a thread that a fork's preparation has begun.
struct ForkBegins final : ForkHook {
    ForkBegins() { join_forks(); }
    ~ForkBegins() { leave_forks(); }
    void before_fork() noexcept override { begun.store(true); }
    std::atomic<bool> begun{false};
};

// A thread is inside a step that writes two words, the second once a fork
// has begun (and a while after): the fork waits for the step to end, and
// the child finds both words written.
TEST(StepLock, AForkWaitsForTheStepUnderWay) {
    ForkBegins fork;
    StepLock lock;
    std::atomic<uint64_t> first{0};
    std::atomic<uint64_t> second{0};
    std::atomic<bool> stepping{false};
    std::thread caller([&] {
        const InSteps in(lock);
        first.store(1);
        stepping.store(true);
        while (!fork.begun.load()) std::this_thread::yield();
        std::this_thread::sleep_for(50ms);
        second.store(1);
        const BetweenSteps between;
    });
    while (!stepping.load()) std::this_thread::yield();
    const int status = test::run_in_child([&] {
        if (second.load() != first.load()) return 1;
        return lock.held_through_fork() ? 0 : 2;
    });
    caller.join();
    EXPECT_EQ(status, 0);
}

// Where a thread waits, for a lock the forking thread holds, inside its
// calls: `between_outer` and `between_inner` say whether it is between steps
// of the outer call and of the call it runs inside that one (none when
// `nested` is false). The child answers which of the calls' locks the fork
// held: a call the thread waits inside a step of is passed over once the
// fork's bound is past.
struct WaitCase {
    const char* name;
    bool nested;
    bool between_outer;
    bool between_inner;
};

class WaitingAtTheFork : public ::testing::TestWithParam<WaitCase> {};

TEST_P(WaitingAtTheFork, TheForkFindsTheCallsAsTheirStepsStand) {
    const WaitCase& c = GetParam();
    StepLock outer;
    StepLock inner;
    std::mutex gate;
    std::atomic<bool> waiting{false};
    gate.lock();
    std::thread caller([&] {
        const auto wait = [&] {
            waiting.store(true);
            const std::lock_guard passed(gate);
        };
        const InSteps in_outer(outer);
        std::optional<BetweenSteps> outer_between;
        if (c.between_outer) outer_between.emplace();
        if (!c.nested) return wait();
        const InSteps in_inner(inner);
        std::optional<BetweenSteps> inner_between;
        if (c.between_inner) inner_between.emplace();
        wait();
    });
    while (!waiting.load()) std::this_thread::yield();
    const int status = test::run_in_child(
        [&] { return (outer.held_through_fork() ? 1 : 0) | (c.nested && inner.held_through_fork() ? 2 : 0); }, 20s);
    gate.unlock();
    caller.join();
    const int expected = (c.between_outer ? 1 : 0) | (c.nested && c.between_inner ? 2 : 0);
    EXPECT_EQ(status, expected);
}

INSTANTIATE_TEST_SUITE_P(Calls, WaitingAtTheFork,
                         ::testing::Values(WaitCase{"between_steps", false, true, false},
                                           WaitCase{"inside_a_step", false, false, false},
                                           WaitCase{"between_steps_of_both", true, true, true},
                                           WaitCase{"inside_a_step_of_the_inner_call", true, true, false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tavik::sys
