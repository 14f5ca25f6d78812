// RunState on its own, on simulated time: the cycle count and the copy the
// executor threads read, the running flag that is never replaced, the
// once-only marks, the start hooks and their guards. Pacing is in
// test_run_loop.cpp (RunLoop.PacingKeepsTheGridAndReanchorsAfterAWholePeriod).
#include "scheduler_fixture.hpp"
#include "scheduling/run/run_state.hpp"

namespace tavik {
namespace {

using namespace test;

struct Sim {
    std::shared_ptr<SimTime> time = std::make_shared<SimTime>();
    RunState run{std::make_shared<SimLoopTime>(time)};
};

TEST(RunState, StartsRunningAtTickZeroWithItsGridAtNow) {
    Sim s;
    EXPECT_TRUE(s.run.is_running());
    EXPECT_EQ(s.run.tick_count(), 0u);
    EXPECT_EQ(s.run.shared_tick_count()->load(), 0u);
    EXPECT_EQ(s.run.tick_period(), 10ms);
    EXPECT_EQ(s.run.next_deadline(), s.run.now());
    EXPECT_EQ(s.run.overruns(), 0u);
    EXPECT_EQ(s.run.clock(), nullptr);
    EXPECT_FALSE(s.run.finalized());
    EXPECT_FALSE(s.run.first_cycle_done());
    EXPECT_EQ(s.run.call(), nullptr);
}

// Every change of the count reaches the executors' copy.
TEST(RunState, TheExecutorsCopyOfTheTickCountFollowsEveryChange) {
    struct Step {
        const char* what;
        std::function<void(RunState&)> apply;
        uint64_t count;
    };
    const Step steps[] = {
        {"advance from 0", [](RunState& r) { EXPECT_EQ(r.advance_tick_count(), 0u); }, 1},
        {"advance again", [](RunState& r) { EXPECT_EQ(r.advance_tick_count(), 1u); }, 2},
        {"set forward", [](RunState& r) { r.set_tick_count(99); }, 99},
        {"advance after a set", [](RunState& r) { EXPECT_EQ(r.advance_tick_count(), 99u); }, 100},
        {"set back", [](RunState& r) { r.set_tick_count(12); }, 12},
        {"set to the largest", [](RunState& r) { r.set_tick_count(UINT64_MAX); }, UINT64_MAX},
    };
    Sim s;
    const std::shared_ptr<std::atomic<uint64_t>> shared = s.run.shared_tick_count();
    for (const Step& step : steps) {
        step.apply(s.run);
        EXPECT_EQ(s.run.tick_count(), step.count) << step.what;
        EXPECT_EQ(shared->load(), step.count) << step.what;
        EXPECT_EQ(s.run.shared_tick_count(), shared) << step.what;
    }
}

// Whoever took the flag (executors, signal handling, the Python layer) sees
// every stop and re-arm, also after the run state moved.
TEST(RunState, TheRunningFlagIsNeverReplaced) {
    Sim s;
    const RunningFlag taken = s.run.running();
    s.run.stop();
    EXPECT_FALSE(taken->load());
    EXPECT_FALSE(s.run.is_running());
    taken->store(true);  // re-armed from outside
    EXPECT_TRUE(s.run.is_running());
    s.run.set_tick_period(5ms);
    s.run.set_clock(std::make_shared<SimClock>());
    s.run.set_tick_count(3);
    s.run.mark_finalized();
    RunState moved = std::move(s.run);
    EXPECT_EQ(moved.running(), taken);
    moved.stop();
    EXPECT_FALSE(taken->load());
}

TEST(RunState, MarksStayOnceSet) {
    Sim s;
    s.run.mark_finalized();
    s.run.mark_cycle_done();
    s.run.mark_finalized();
    s.run.set_tick_count(0);
    s.run.stop();
    EXPECT_TRUE(s.run.finalized());
    EXPECT_TRUE(s.run.first_cycle_done());
}

TEST(RunState, StartHooksAreTakenOnceInOrderAndGuardsLiveUntilDropped) {
    Sim s;
    std::vector<int> order;
    s.run.add_start_hook([&](Scheduler&) -> std::shared_ptr<void> { order.push_back(1); return nullptr; });
    s.run.add_start_hook([&](Scheduler&) -> std::shared_ptr<void> { order.push_back(2); return nullptr; });
    EXPECT_TRUE(s.run.has_start_hooks());
    std::vector<RunState::StartHook> hooks = s.run.take_start_hooks();
    EXPECT_FALSE(s.run.has_start_hooks());
    EXPECT_TRUE(s.run.take_start_hooks().empty());
    ASSERT_EQ(hooks.size(), 2u);
    SimScheduler owner;
    for (auto& hook : hooks) EXPECT_EQ(hook(owner.sched), nullptr);
    EXPECT_EQ(order, (std::vector<int>{1, 2}));

    // Released the last kept first.
    std::vector<int> released;
    auto guard = [&](int id) {
        return std::shared_ptr<void>(nullptr, [&released, id](void*) { released.push_back(id); });
    };
    s.run.keep_guard(guard(1));
    s.run.keep_guard(guard(2));
    EXPECT_EQ(s.run.guard_count(), 2u);
    EXPECT_TRUE(released.empty());
    s.run.drop_guards();
    EXPECT_EQ(s.run.guard_count(), 0u);
    EXPECT_EQ(released, (std::vector<int>{2, 1}));
}

}  // namespace
}  // namespace tavik
