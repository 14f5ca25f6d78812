#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "core/clock.hpp"
#include "core/run_flag.hpp"

namespace tavik {
namespace {

using namespace std::chrono_literals;

TEST(RunFlag, ASetFlagSleepsToItsDeadline) {
    RunFlag running;
    const MonoInstant deadline = mono_now() + 20ms;
    EXPECT_TRUE(running.sleep_until(deadline));
    EXPECT_GE(mono_now(), deadline);
    EXPECT_TRUE(running.sleep_until(mono_now() - 1s));  // a past deadline: at once
}

// Sleepers with a deadline a minute away all come back when the flag is
// cleared, whether they were asleep by then or looked at the flag after.
TEST(RunFlag, ClearingItWakesEverySleeperAtOnce) {
    RunFlag running;
    const MonoInstant deadline = mono_now() + 60s;
    std::vector<std::thread> sleepers;
    std::vector<char> still_set(4, 1);
    for (size_t i = 0; i < still_set.size(); ++i) {
        sleepers.emplace_back([&, i] { still_set[i] = running.sleep_until(deadline); });
    }
    std::this_thread::sleep_for(20ms);
    running.store(false, std::memory_order_release);
    for (auto& t : sleepers) t.join();
    EXPECT_EQ(still_set, std::vector<char>(4, 0));
    EXPECT_LT(mono_now(), deadline);
    EXPECT_FALSE(running.sleep_until(deadline));  // cleared already: at once

    running.store(true);
    EXPECT_TRUE(running.load(std::memory_order_acquire));
    EXPECT_TRUE(running.sleep_until(mono_now() + 1ms));
}

// A run's flag follows the scheduler's flag while its run lasts and reads
// cleared for good once it has ended: setting the scheduler's flag again
// starts a new run, which a thread holding the old run's flag never joins.
TEST(RunFlag, ARunsFlagEndsWithItsRun) {
    auto scheduler = std::make_shared<RunFlag>(true);
    const RunningFlag first = RunFlag::for_current_run(scheduler);
    EXPECT_EQ(RunFlag::for_current_run(first), first);  // already a run's flag
    EXPECT_TRUE(first->load());
    EXPECT_TRUE(scheduler->load());
    scheduler->store(true);  // set already: the same run goes on
    EXPECT_TRUE(first->load());

    scheduler->store(false);  // the run ends
    EXPECT_FALSE(first->load());
    EXPECT_FALSE(first->later_run_began());  // no later run yet
    const RunningFlag ended = RunFlag::for_current_run(scheduler);  // taken between runs
    scheduler->store(true);  // the next run
    const RunningFlag second = RunFlag::for_current_run(scheduler);
    EXPECT_TRUE(scheduler->load());
    EXPECT_TRUE(second->load());
    EXPECT_FALSE(first->load());
    EXPECT_FALSE(ended->load());
    EXPECT_TRUE(first->later_run_began());
    EXPECT_FALSE(second->later_run_began());
    EXPECT_FALSE(scheduler->later_run_began());
    first->store(true);  // a run's flag is never set again
    EXPECT_FALSE(first->load());
    // An ended run's flag returns from a sleep at once and stops nothing.
    const MonoInstant deadline = mono_now() + 60s;
    EXPECT_FALSE(first->sleep_until(deadline));
    first->store(false, std::memory_order_release);
    EXPECT_TRUE(scheduler->load());
    EXPECT_TRUE(second->load());

    // Clearing the run's own flag ends that run for everyone.
    second->store(false, std::memory_order_release);
    EXPECT_FALSE(scheduler->load());
    EXPECT_FALSE(second->load());
}

// A thread asleep on its run's flag wakes when the scheduler's flag is
// cleared, and one asleep on the scheduler's flag when the run's is.
TEST(RunFlag, ClearingEitherWakesTheSleepersOfBoth) {
    auto scheduler = std::make_shared<RunFlag>(true);
    for (bool clear_the_runs : {false, true}) {
        scheduler->store(true);
        const RunningFlag run = RunFlag::for_current_run(scheduler);
        const MonoInstant deadline = mono_now() + 60s;
        char run_set = 1, scheduler_set = 1;
        std::thread on_run([&] { run_set = run->sleep_until(deadline); });
        std::thread on_scheduler([&] { scheduler_set = scheduler->sleep_until(deadline); });
        std::this_thread::sleep_for(20ms);
        (clear_the_runs ? *run : *scheduler).store(false, std::memory_order_release);
        on_run.join();
        on_scheduler.join();
        EXPECT_EQ(run_set, 0) << clear_the_runs;
        EXPECT_EQ(scheduler_set, 0) << clear_the_runs;
        EXPECT_LT(mono_now(), deadline);
    }
}

// The run a thread's node callbacks belong to: what the innermost scope on
// that thread names, on that thread only; the ended run is never set.
TEST(RunScope, NamesTheRunOfItsThreadOnly) {
    auto scheduler = std::make_shared<RunFlag>(true);
    const RunningFlag run = RunFlag::for_current_run(scheduler);
    EXPECT_EQ(RunScope::current(), nullptr);
    {
        const RunScope in_run(run.get());
        EXPECT_EQ(RunScope::current(), run.get());
        RunFlag* elsewhere = run.get();
        std::thread([&] { elsewhere = RunScope::current(); }).join();
        EXPECT_EQ(elsewhere, nullptr);
        {
            const RunScope no_run(RunScope::ended());
            EXPECT_EQ(RunScope::current(), RunScope::ended());
            EXPECT_FALSE(RunScope::current()->load());
            RunScope::current()->store(true);
            EXPECT_FALSE(RunScope::ended()->load());
            RunScope::current()->store(false);
            EXPECT_TRUE(scheduler->load());  // ends no run
        }
        EXPECT_EQ(RunScope::current(), run.get());
    }
    EXPECT_EQ(RunScope::current(), nullptr);
}

// A wait in a tick asks whether a run it ticks for is told to stop: its
// flag cleared, or its time limit passed on its clock; a scope of no run
// tells nothing, and an enclosing run's stop counts inside a nested scope.
TEST(TickStopScope, TellsTheStopOfEveryRunTheThreadTicksFor) {
    EXPECT_FALSE(TickStopScope::run_told_to_stop());  // outside any tick
    auto outer_flag = std::make_shared<RunFlag>(true);
    SimClock clock;
    clock.advance(std::chrono::seconds(5));
    const RunStop outer{outer_flag.get(), &clock, std::chrono::seconds(5), std::chrono::seconds(2)};
    const TickStopScope in_outer(&outer);
    EXPECT_FALSE(TickStopScope::run_told_to_stop());
    clock.advance(std::chrono::seconds(2));  // the time limit
    EXPECT_TRUE(TickStopScope::run_told_to_stop());
    clock.reset();
    clock.advance(std::chrono::seconds(6));
    {
        auto inner_flag = std::make_shared<RunFlag>(true);
        const RunStop inner{inner_flag.get(), nullptr, std::chrono::nanoseconds{0}, std::nullopt};
        const TickStopScope in_inner(&inner);
        const TickStopScope no_run(nullptr);
        EXPECT_FALSE(TickStopScope::run_told_to_stop());
        outer_flag->store(false);
        EXPECT_TRUE(TickStopScope::run_told_to_stop());
        outer_flag->store(true);
        inner_flag->store(false);
        EXPECT_TRUE(TickStopScope::run_told_to_stop());
    }
    EXPECT_FALSE(TickStopScope::run_told_to_stop());
}

// A fork() child of a thread in a tick is in no run: the tick's code goes on
// there, but the run is its parent's, and its stop (a time limit passing on
// the child's copy of the clock, a flag cleared before the fork) ends no
// wait of the child's.
TEST(TickStopScope, TellsAForkChildOfATickNothing) {
    auto flag = std::make_shared<RunFlag>(true);
    SimClock clock;
    const RunStop stop{flag.get(), &clock, std::chrono::nanoseconds{0}, std::chrono::seconds(1)};
    const TickStopScope in_tick(&stop);
    clock.advance(std::chrono::seconds(2));
    ASSERT_TRUE(TickStopScope::run_told_to_stop());
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) ::_exit(TickStopScope::run_told_to_stop() ? 1 : 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child was told its parent's run stopped";
}

}  // namespace
}  // namespace tavik
