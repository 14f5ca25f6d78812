// The node model: lifecycle states, node information and its statistics,
// health and policy enumerations, panic capture, wide durations.
#include <gtest/gtest.h>

#include <limits>
#include <stdexcept>
#include <vector>

#include "core/node.hpp"
#include "core/node_health.hpp"
#include "core/node_info.hpp"
#include "core/node_policies.hpp"
#include "core/panic.hpp"
#include "core/wide_duration.hpp"
#include "support/test_env.hpp"

namespace tavik {
namespace {

using namespace std::chrono_literals;
using Kind = NodeState::Kind;

// Plain kinds print their name alone, while error and crashed put the kind before the text.
// Equality compares both kind and text, so the same text under error and crashed is unequal.
TEST(NodeState, DisplayTexts) {
    EXPECT_EQ(NodeState(Kind::Uninitialized).to_string(), "Uninitialized");
    EXPECT_EQ(NodeState(Kind::Initializing).to_string(), "Initializing");
    EXPECT_EQ(NodeState(Kind::Running).to_string(), "Running");
    EXPECT_EQ(NodeState(Kind::Stopping).to_string(), "Stopping");
    EXPECT_EQ(NodeState(Kind::Stopped).to_string(), "Stopped");
    EXPECT_EQ(NodeState::error("boom").to_string(), "Error: boom");
    EXPECT_EQ(NodeState::crashed("bang").to_string(), "Crashed: bang");
    EXPECT_EQ(NodeState::error("a"), NodeState::error("a"));
    EXPECT_NE(NodeState::error("a"), NodeState::error("b"));
    EXPECT_NE(NodeState::error("a"), NodeState::crashed("a"));
}

// Creation and state-change times both take the given instant, and the state starts at the default
// NodeState. The minimum tick duration starts at the largest double so that the first recorded
// tick becomes the minimum. With no tick started, tick_elapsed_us gives 0 whatever instant it is
// asked about.
TEST(NodeInfo, StartsEmpty) {
    MonoInstant t0 = mono_now();
    NodeInfo info("cam", t0);
    EXPECT_EQ(info.name, "cam");
    EXPECT_EQ(info.state, NodeState());
    EXPECT_EQ(info.created_at, t0);
    EXPECT_EQ(info.state_changed_at, t0);
    EXPECT_EQ(info.metrics.min_tick_duration_ms, std::numeric_limits<double>::max());
    EXPECT_FALSE(info.last_tick_at);
    EXPECT_EQ(info.tick_elapsed_us(t0 + 5ms), 0u);
}

// set_state moves the old state into previous_state and stamps state_changed_at only when the new
// state differs from the current one.
TEST(NodeInfo, SetStateKeepsHistoryOnlyOnChange) {
    MonoInstant t0 = mono_now();
    NodeInfo info("n", t0);
    info.set_state(NodeState::error("x"), t0 + 1ms);
    EXPECT_EQ(info.previous_state, NodeState());
    EXPECT_EQ(info.state_changed_at, t0 + 1ms);
    info.set_state(NodeState::error("x"), t0 + 2ms);  // same state: nothing changes
    EXPECT_EQ(info.previous_state, NodeState());
    EXPECT_EQ(info.state_changed_at, t0 + 1ms);
    info.set_state(NodeState::error("y"), t0 + 3ms);  // another text is a change
    EXPECT_EQ(info.previous_state, NodeState::error("x"));
    EXPECT_EQ(info.state_changed_at, t0 + 3ms);
}

// Worked numbers: ticks of 2 ms and 4 ms give an average of 3.0, a minimum of 2.0 and a maximum of
// 4.0. Uptime 0.012 s runs from creation (t0) to the end of the first tick (t0 + 12 ms). Each
// record_tick clears tick_started_at, so the next tick needs a new start.
TEST(NodeInfo, RecordTickStatistics) {
    MonoInstant t0 = mono_now();
    NodeInfo info("n", t0);
    info.consecutive_failures = 3;
    info.record_tick(t0);  // no tick started: only the failure streak resets
    EXPECT_EQ(info.consecutive_failures, 0u);
    EXPECT_EQ(info.metrics.total_ticks, 0u);

    // Elapsed time is reported in whole microseconds: a start at 10 ms read at 10 ms + 1500 µs
    // gives 1500.
    info.tick_started_at = t0 + 10ms;
    EXPECT_EQ(info.tick_elapsed_us(t0 + 10ms + 1500us), 1500u);
    info.record_tick(t0 + 12ms);  // 2 ms
    EXPECT_DOUBLE_EQ(info.metrics.min_tick_duration_ms, 2.0);
    EXPECT_DOUBLE_EQ(info.metrics.max_tick_duration_ms, 2.0);
    EXPECT_DOUBLE_EQ(info.metrics.avg_tick_duration_ms, 2.0);
    EXPECT_DOUBLE_EQ(info.metrics.last_tick_duration_ms, 2.0);
    EXPECT_DOUBLE_EQ(info.metrics.uptime_seconds, 0.012);
    EXPECT_EQ(info.last_tick_at, t0 + 12ms);
    EXPECT_FALSE(info.tick_started_at);

    info.tick_started_at = t0 + 20ms;
    info.record_tick(t0 + 24ms);  // 4 ms
    EXPECT_DOUBLE_EQ(info.metrics.avg_tick_duration_ms, 3.0);
    EXPECT_DOUBLE_EQ(info.metrics.max_tick_duration_ms, 4.0);
    EXPECT_DOUBLE_EQ(info.metrics.min_tick_duration_ms, 2.0);

    // The start is set after the end here, and the duration reads as 0. That becomes the new
    // minimum, and the tick still counts as successful, making three of three.
    info.tick_started_at = t0 + 30ms;
    info.record_tick(t0 + 29ms);  // the end reads earlier: 0 ms
    EXPECT_DOUBLE_EQ(info.metrics.min_tick_duration_ms, 0.0);
    EXPECT_EQ(info.metrics.successful_ticks, 3u);
    EXPECT_EQ(info.metrics.total_ticks, 3u);
}

// A failed tick counts in total_ticks and failed_ticks and sets the last duration (2 ms to 9 ms
// gives 7). The maximum and average keep the one successful 1 ms tick. The message goes to stderr,
// into recent_errors and into errors_count.
TEST(NodeInfo, FailedTickCountsButLeavesMinMaxAverage) {
    MonoInstant t0 = mono_now();
    NodeInfo info("failing_node", t0);
    info.tick_started_at = t0;
    info.record_tick(t0 + 1ms);
    info.tick_started_at = t0 + 2ms;
    testing::internal::CaptureStderr();
    info.record_tick_failure("Node panicked: oops", t0 + 9ms);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Node panicked: oops"), std::string::npos) << err;
    EXPECT_EQ(info.metrics.total_ticks, 2u);
    EXPECT_EQ(info.metrics.failed_ticks, 1u);
    EXPECT_DOUBLE_EQ(info.metrics.last_tick_duration_ms, 7.0);
    EXPECT_DOUBLE_EQ(info.metrics.max_tick_duration_ms, 1.0);
    EXPECT_DOUBLE_EQ(info.metrics.avg_tick_duration_ms, 1.0);
    EXPECT_EQ(info.consecutive_failures, 1u);
    ASSERT_EQ(info.recent_errors.size(), 1u);
    EXPECT_EQ(info.recent_errors.back().second, "Node panicked: oops");
    EXPECT_EQ(info.metrics.errors_count, 1u);
    EXPECT_FALSE(info.tick_started_at);

    // At the uint32_t maximum, another failure leaves consecutive_failures at the maximum instead
    // of wrapping to 0.
    info.consecutive_failures = std::numeric_limits<uint32_t>::max();
    testing::internal::CaptureStderr();
    info.record_tick_failure("again", t0 + 10ms);
    (void)testing::internal::GetCapturedStderr();
    EXPECT_EQ(info.consecutive_failures, std::numeric_limits<uint32_t>::max());
}

// After 101 tracked errors the list holds the newest 100: e0 is dropped, so the front is e1.
// errors_count still counts all 101, and warnings are counted on their own.
TEST(NodeInfo, RecentListsKeepTheNewestHundred) {
    NodeInfo info("n");
    // g++ 12 reports "literal" + std::string as an overlapping copy when optimising: a false -Wrestrict.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
    for (int i = 0; i < 101; ++i) info.track_error("e" + std::to_string(i));
#pragma GCC diagnostic pop
    info.track_warning("w");
    ASSERT_EQ(info.recent_errors.size(), 100u);
    EXPECT_EQ(info.recent_errors.front().second, "e1");
    EXPECT_EQ(info.recent_errors.back().second, "e100");
    EXPECT_EQ(info.metrics.errors_count, 101u);
    EXPECT_EQ(info.metrics.warnings_count, 1u);
}

// Each transition logs to stderr (captured here to keep the output quiet) and adds one error. The
// second transition leaves the first one's error state as previous_state.
TEST(NodeInfo, TransitionsLogTrackAndChangeState) {
    NodeInfo info("n");
    testing::internal::CaptureStderr();
    info.transition_to_error("Init failed");
    info.transition_to_crashed("Fatal init");
    (void)testing::internal::GetCapturedStderr();
    EXPECT_EQ(info.state, NodeState::crashed("Fatal init"));
    EXPECT_EQ(info.previous_state, NodeState::error("Init failed"));
    EXPECT_EQ(info.metrics.errors_count, 2u);
}

// Keys come back in sorted order, not in insertion order: "b" was inserted before "a".
TEST(NodeInfo, CustomDataKeys) {
    NodeInfo info("n");
    info.custom_data["b"] = "2";
    info.custom_data["a"] = "1";
    auto keys = info.custom_data_keys();
    ASSERT_EQ(keys.size(), 2u);
    EXPECT_EQ(keys[0], "a");
    EXPECT_EQ(keys[1], "b");
}

// Executor threads count the traffic of copies of one record (they share its
// statistics lock) while the main thread forks: each child counts its own at
// once.
TEST(NodeInfo, AForkChildCountsWhateverTheParentsThreadsHeld) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address sanitizer's allocator is not safe across fork()";
#endif
    NodeInfo info("camera");
    std::vector<NodeInfo> copies(4, info);
    // In each forked child the last callable returns 0 only if count_messages(2, 0) raised
    // messages_sent by exactly 2. Over all 1000 forks, the tally's hung and failed counts must
    // both stay zero.
    const test::ForkTally tally = test::fork_beside_busy_threads(
        4, [&](int i) { copies[static_cast<size_t>(i)].count_messages(1, 1); }, 1000,
        [&] {
            const uint64_t before = info.metrics.messages_sent;
            info.count_messages(2, 0);
            return info.metrics.messages_sent == before + 2 ? 0 : 1;
        });
    EXPECT_EQ(tally.forks, 1000);
    EXPECT_EQ(tally.hung, 0);
    EXPECT_EQ(tally.failed, 0);
}

// Byte 2 maps to Unhealthy; 4 and 255 both map to Healthy. parse_miss takes both "safe_mode" and
// "safemode" but is case-sensitive, so "Stop" gives nullopt.
TEST(NodeEnums, HealthMissStale) {
    EXPECT_EQ(health_from_byte(2), NodeHealthState::Unhealthy);
    EXPECT_EQ(health_from_byte(4), NodeHealthState::Healthy);
    EXPECT_EQ(health_from_byte(255), NodeHealthState::Healthy);
    EXPECT_EQ(health_name(NodeHealthState::Isolated), "Isolated");
    EXPECT_EQ(parse_miss("warn"), Miss::Warn);
    EXPECT_EQ(parse_miss("skip"), Miss::Skip);
    EXPECT_EQ(parse_miss("safe_mode"), Miss::SafeMode);
    EXPECT_EQ(parse_miss("safemode"), Miss::SafeMode);
    EXPECT_EQ(parse_miss("stop"), Miss::Stop);
    EXPECT_EQ(parse_miss("Stop"), std::nullopt);
    EXPECT_EQ(stale_policy_name(StalePolicy::SafeState), "SafeState");
}

// Overrides only name and tick, so Defaults sees the base class's behaviour for every other
// member.
struct MinimalNode : Node {
    std::string_view name() const override { return "minimal"; }
    void tick() override {}
};

// The base init, shutdown and on_parameter_change report ok, and is_safe_state is true. on_error
// and enter_safe_state are called only to show that they return.
TEST(NodeInterface, Defaults) {
    MinimalNode n;
    EXPECT_TRUE(n.init().ok());
    EXPECT_TRUE(n.shutdown().ok());
    EXPECT_TRUE(n.is_safe_state());
    EXPECT_TRUE(n.on_parameter_change("k", "1").ok());
    n.on_error("x");
    n.enter_safe_state();
}

// An empty result means the callable returned normally. A std::exception's message follows "Node
// panicked: ". A thrown int leaves text empty and gives the unknown-error message.
TEST(Panic, PayloadTexts) {
    EXPECT_FALSE(catch_panic([] {}));
    auto p = catch_panic([] { throw std::runtime_error("sensor gone"); });
    ASSERT_TRUE(p);
    EXPECT_EQ(p->node_message(), "Node panicked: sensor gone");
    auto q = catch_panic([] { throw 42; });
    ASSERT_TRUE(q);
    EXPECT_FALSE(q->text);
    EXPECT_EQ(q->node_message(), "Node panicked with unknown error");
}

// Worked numbers: 1500 ms becomes {1 s, 500000000 ns}, and a negative input becomes zero. 0.1 s ×
// 16 carries into seconds as 1.6 s. UINT64_MAX/2 seconds × 4 overflows secs and so gives max,
// {UINT64_MAX, 999999999}. Converting max to std::chrono::nanoseconds gives nanoseconds::max.
TEST(WideDuration, ConversionsAndSaturation) {
    EXPECT_EQ(WideDuration::from_nanos(1500ms), (WideDuration{1, 500'000'000}));
    EXPECT_EQ(WideDuration::from_nanos(-5ns), WideDuration::zero());
    EXPECT_EQ((WideDuration{0, 100'000'000}).saturating_mul(16), (WideDuration{1, 600'000'000}));
    EXPECT_EQ((WideDuration{UINT64_MAX / 2, 0}).saturating_mul(4), WideDuration::max());
    EXPECT_EQ(WideDuration::max().to_nanos_saturating(), std::chrono::nanoseconds::max());
    EXPECT_EQ(WideDuration::max().secs, UINT64_MAX);
    EXPECT_EQ(WideDuration::max().nanos, 999'999'999u);
    EXPECT_LT(WideDuration::zero(), WideDuration::max());
}

}  // namespace
}  // namespace tavik
