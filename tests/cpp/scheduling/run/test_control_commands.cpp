// Operator control through the scheduler's control topic: pause, resume and
// stop, drained once per cycle, from this process and from another one.
#include <unistd.h>

#include <thread>

#include "core/control_command.hpp"
#include "scheduler_fixture.hpp"
#include "scheduling/run/run_files.hpp"
#include "support/test_env.hpp"
#include "topic/process_fixture.hpp"
#include "topic/topic.hpp"

namespace tavik {
namespace {

using namespace test;

TResult<Topic<ControlCommand>> publisher_for(const std::string& scheduler_name) {
    return Topic<ControlCommand>::new_with_kind("tavik.ctl." + scheduler_name, kControlTopicKind);
}

struct ControlFixture : SimScheduler {
    ControlFixture() {
        sched.settings.name = unique_name("ctl");
        sched.monitors.control_map = std::make_shared<NodeControlMap>();
        for (const char* n : {"cam", "lidar"}) {
            add(n);
            sched.monitors.control_map->register_node(n);
        }
        sched.monitors.run_files = RunFiles::begin();  // as a run's call makes them
        sched.open_control_topic();
    }
    bool paused(const char* n) const { return sched.monitors.control_map->is_paused(n); }
};

TEST(ControlCommands, StopAndPauseInOneCycleAreBothApplied) {
    ControlFixture f;
    ASSERT_TRUE(f.sched.monitors.run_files->control_topic_open());
    auto pub = publisher_for(f.sched.settings.name);
    ASSERT_TRUE(pub.ok());
    pub->send(ControlCommand::stop());
    pub->send(ControlCommand::pause("cam"));
    f.sched.process_control_commands();
    EXPECT_FALSE(f.sched.run_state.running()->load());
    EXPECT_TRUE(f.paused("cam"));
    EXPECT_FALSE(f.paused("lidar"));
}

TEST(ControlCommands, PauseResumeRatesAndUnknownNames) {
    ControlFixture f;
    auto pub = publisher_for(f.sched.settings.name);
    ASSERT_TRUE(pub.ok());
    pub->send(ControlCommand::pause("lidar"));
    pub->send(ControlCommand::resume("lidar"));
    pub->send(ControlCommand::pause("cam"));
    pub->send(ControlCommand::set_node_rate("cam", 1.0));
    pub->send(ControlCommand::reserved());
    pub->send(ControlCommand::pause("nobody"));
    f.sched.process_control_commands();
    EXPECT_FALSE(f.paused("lidar"));
    EXPECT_TRUE(f.paused("cam"));
    EXPECT_FALSE(f.paused("nobody"));
    EXPECT_FALSE(f.node("cam").rate_hz.has_value());
    EXPECT_TRUE(f.sched.run_state.running()->load());

    // A paused node is not ticked; resumed, it is again.
    Console quiet;
    f.sched.finalize_and_init();
    f.sched.execute_nodes(std::nullopt);
    EXPECT_EQ(f.node("cam").info->metrics.total_ticks, 0u);
    EXPECT_EQ(f.node("lidar").info->metrics.total_ticks, 1u);
    pub->send(ControlCommand::resume("cam"));
    f.sched.process_control_commands();
    f.sched.execute_nodes(std::nullopt);
    EXPECT_EQ(f.node("cam").info->metrics.total_ticks, 1u);
}

TEST(ControlCommands, WithoutAControlTopicNothingHappens) {
    SimScheduler s;
    s.sched.process_control_commands();
    EXPECT_TRUE(s.sched.run_state.running()->load());
}

// What the operator process sees and reports back.
struct Exchange {
    std::atomic<int> ticks{0};
};

// A second process pauses, resumes and then stops a running scheduler.
TEST(ControlCommands, AnotherProcessSteersARunningScheduler) {
    Shared<Exchange> shared;
    Scheduler sched;
    sched.settings.name = unique_name("remote");
    sched.settings.verbose = false;
    const std::string name = sched.settings.name;
    Children operator_process;
    operator_process.spawn([&]() -> int {
        auto pub = publisher_for(name);
        if (!pub.ok()) return 10;
        if (!wait_for(shared->ticks, 5)) return 11;
        pub->send(ControlCommand::pause("worker"));
        // Paused: the count stops moving. Looked at in windows of 200 ms (at
        // 100 Hz a running node ticks about twenty times in one) until one
        // shows no tick, however long a loaded machine takes to apply the
        // pause; a pause that never applies keeps it moving to the bound.
        int held = shared->ticks.load();
        for (const auto give_up = std::chrono::steady_clock::now() + 10s;;) {
            std::this_thread::sleep_for(200ms);
            const int now = shared->ticks.load();
            if (now == held) break;
            if (std::chrono::steady_clock::now() > give_up) return 12;
            held = now;
        }
        pub->send(ControlCommand::resume("worker"));
        if (!wait_for(shared->ticks, held + 5)) return 13;
        pub->send(ControlCommand::stop());
        return 0;
    });
    auto ticks = std::make_shared<Script>();
    ticks->on_tick = [&] { shared->ticks.fetch_add(1); };
    NodeRegistration reg(std::make_unique<ScriptedNode>("worker", ticks));
    ASSERT_TRUE(reg.validate().ok());
    sched.add_configured(std::move(reg));

    Console console;
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(sched.run_with_filter(std::nullopt, 20s).ok());
    console.take();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 15s);  // stopped by the command, not the limit
    EXPECT_EQ(operator_process.wait_all(), (std::vector<int>{0}));
    EXPECT_FALSE(sched.run_state.running()->load());
}

}  // namespace
}  // namespace tavik
