// Failure policies: the actions, pauses and gate of each policy, as tables of
// failure/success sequences on a fixed clock.
#include <gtest/gtest.h>

#include <vector>

#include "scheduling/safety/failure_policy.hpp"

namespace tavik {
namespace {

using namespace std::chrono_literals;
using A = FailureAction;

// 'F' = a failure at t0 (expected action follows), 'S' = a successful tick.
struct Step {
    // Both defaults are ignored by 'S' steps. A failure step with no pause checks only the
    // returned action and leaves next_allowed_tick unchecked.
    Step(char what, A action = A::Continue, std::optional<std::chrono::milliseconds> pause = std::nullopt)
        : what(what), action(action), pause(pause) {}

    char what;
    A action;
    std::optional<std::chrono::milliseconds> pause;  // next allowed tick - t0, when set
};

struct PolicyCase {
    const char* label;
    FailurePolicy policy;
    std::vector<Step> steps;
};

class FailurePolicyTable : public testing::TestWithParam<PolicyCase> {};

// Every failure is recorded at the same instant t0, so each expected pause is the handler's whole
// delay from that failure, not what remains of an earlier one.
TEST_P(FailurePolicyTable, Sequence) {
    const MonoInstant t0 = mono_now();
    FailureHandler h(GetParam().policy);
    int i = 0;
    for (const Step& s : GetParam().steps) {
        SCOPED_TRACE("step " + std::to_string(i++));
        if (s.what == 'S') {
            h.record_success();
            continue;
        }
        EXPECT_EQ(h.record_failure(t0), s.action);
        if (s.pause) {
            // ASSERT stops the step here, because the next line dereferences the optional.
            ASSERT_TRUE(h.next_allowed_tick());
            EXPECT_EQ(*h.next_allowed_tick() - t0, *s.pause);
        }
    }
}

// The tables read it as {seconds, nanoseconds}: this value gives a 100 ms pause, and
// WideDuration{2, 0} gives 2000 ms.
const WideDuration k100ms{0, 100'000'000};

// Restart rows double the pause per failure (100, 200, 400 ms) and give up once failures pass the
// retry count. Skip rows return Cooldown on the failure that reaches the limit, then start a fresh
// streak. A limit of zero acts like one.
INSTANTIATE_TEST_SUITE_P(
    Table, FailurePolicyTable,
    testing::Values(
        PolicyCase{"restart_doubles_then_gives_up",
                   FailurePolicy::restart(3, k100ms),
                   {{'F', A::Restart, 100ms}, {'S'}, {'F', A::Restart, 200ms}, {'F', A::Restart, 400ms},
                    {'F', A::GiveUp}}},
        PolicyCase{"restart_five_pauses",
                   FailurePolicy::restart(5, k100ms),
                   {{'F', A::Restart, 100ms}, {'F', A::Restart, 200ms}, {'F', A::Restart, 400ms},
                    {'F', A::Restart, 800ms}, {'F', A::Restart, 1600ms}, {'F', A::GiveUp}}},
        PolicyCase{"restart_zero_retries", FailurePolicy::restart(0, k100ms), {{'F', A::GiveUp}}},
        PolicyCase{"restart_zero_backoff", FailurePolicy::restart(2, {}), {{'F', A::Restart, 0ms}}},
        PolicyCase{"skip_success_resets_the_streak",
                   FailurePolicy::skip(3, WideDuration{2, 0}),
                   {{'F', A::Continue}, {'F', A::Continue}, {'S'}, {'F', A::Continue}, {'F', A::Continue},
                    {'F', A::Cooldown, 2000ms}, {'F', A::Continue}}},
        PolicyCase{"skip_limit_one", FailurePolicy::skip(1, k100ms), {{'F', A::Cooldown, 100ms}, {'F', A::Cooldown}}},
        PolicyCase{"skip_limit_zero", FailurePolicy::skip(0, k100ms), {{'F', A::Cooldown, 100ms}}},
        PolicyCase{"fatal", FailurePolicy::fatal(), {{'F', A::Stop}, {'F', A::Stop}}},
        PolicyCase{"ignore", FailurePolicy::ignore(), {{'F', A::Continue}, {'F', A::Continue}}}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(FailureHandler, GateHoldsRestartAndSkipUntilTheirTime) {
    const MonoInstant t0 = mono_now();
    FailureHandler h(FailurePolicy::restart(5, k100ms));
    // With no failure yet there is no next allowed tick, so nothing is held back.
    EXPECT_FALSE(h.holds_back(t0));
    h.record_failure(t0);
    EXPECT_TRUE(h.holds_back(t0 + 99ms));
    // The gate is lifted by time alone: from t0 + 100 ms on, holds_back is false.
    EXPECT_FALSE(h.holds_back(t0 + 100ms));  // time passed, even without a success
    h.record_success();
    EXPECT_FALSE(h.next_allowed_tick());
    // This kept count is why the second failure of restart_doubles_then_gives_up waits 200 ms and
    // not 100 ms.
    EXPECT_EQ(h.failure_count(), 1u);  // a restart count is never reset

    FailureHandler skip(FailurePolicy::skip(1, k100ms));
    skip.record_failure(t0);
    EXPECT_TRUE(skip.holds_back(t0 + 50ms));
    skip.record_success();
    // For skip, a success lifts the cooldown at once, though 50 ms of its 100 ms remain.
    EXPECT_FALSE(skip.holds_back(t0 + 50ms));

    FailureHandler ignore(FailurePolicy::ignore());
    ignore.record_failure(t0);
    EXPECT_FALSE(ignore.next_allowed_tick());
    EXPECT_FALSE(ignore.holds_back(t0));
}

TEST(FailureHandler, HugePausesSaturate) {
    const MonoInstant t0 = mono_now();
    FailureHandler h(FailurePolicy::restart(100, WideDuration::max()));
    EXPECT_EQ(h.record_failure(t0), A::Restart);
    // A pause of WideDuration::max() saturates to MonoInstant::max(), so a year later the node is
    // still held.
    EXPECT_EQ(h.next_allowed_tick(), MonoInstant::max());
    EXPECT_TRUE(h.holds_back(t0 + std::chrono::hours(24 * 365)));

    // 2^40 x 100 ms overflows nothing in seconds but the multiplier saturates.
    FailureHandler many(FailurePolicy::restart(100, k100ms));
    for (int i = 0; i < 40; ++i) many.record_failure(t0);
    // By the 40th failure the doubling factor is past 2^32, so it is capped at UINT32_MAX: 100 ms
    // × 4,294,967,295 ≈ 429,496,729.5 s, a finite instant.
    EXPECT_EQ(many.next_allowed_tick(), saturating_add(t0, k100ms.saturating_mul(UINT32_MAX)));
}

}  // namespace
}  // namespace tavik
