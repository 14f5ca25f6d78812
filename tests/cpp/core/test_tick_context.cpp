// The per-thread tick context: reproducible random state, inside/outside a
// tick, the clock's time and the remaining budget.
#include <gtest/gtest.h>

#include <thread>

#include "core/node_context.hpp"
#include "core/siphash.hpp"
#include "core/tick_context.hpp"

namespace tavik {
namespace {

using namespace std::chrono_literals;

// Checks both hashes against fixed vectors, so that seeding stays the same from one build to the
// next.
TEST(SipHash, ReferenceVectors) {
    // The reference vectors of SipHash-2-4: key 00..0f, message 00..len-1.
    const uint64_t k0 = 0x0706050403020100ULL, k1 = 0x0F0E0D0C0B0A0908ULL;
    std::string msg;
    for (int i = 0; i < 16; ++i) msg.push_back(static_cast<char>(i));
    EXPECT_EQ(siphash24(k0, k1, msg.substr(0, 0)), 0x726FDB47DD0E0E31ULL);
    EXPECT_EQ(siphash24(k0, k1, msg.substr(0, 1)), 0x74F839C593DC67FDULL);
    EXPECT_EQ(siphash24(k0, k1, msg.substr(0, 15)), 0xA129CA6149BE45E5ULL);
    // The two-part call hashes its parts as one message: 7 + 8 = 15 bytes, so it must match the
    // 15-byte case above.
    EXPECT_EQ(siphash24(k0, k1, msg.substr(0, 7), msg.substr(7, 8)), 0xA129CA6149BE45E5ULL);
    // SipHash-1-3 under the zero key over name bytes + 0xFF, as CPython's
    // string hash computes it with PYTHONHASHSEED=0.
    const std::string_view ff("\xFF", 1);
    EXPECT_EQ(siphash13(0, 0, "", ff), 3476900567878811119ULL);
    EXPECT_EQ(siphash13(0, 0, "cam", ff), 8838062554190696313ULL);
    EXPECT_EQ(siphash13(0, 0, "controller_node", ff), 7998061552704966154ULL);
    // The 20 'a' bytes plus 0xFF make 21 bytes: two full 8-byte blocks and a 5-byte tail, which
    // covers the block loop and the tail.
    EXPECT_EQ(siphash13(0, 0, std::string(20, 'a'), ff), 11250581043994056159ULL);
}

// Holds a golden case: the state seeded from name and tick, and the first two outputs drawn from
// it.
struct SeedCase {
    const char* name;
    uint64_t tick;
    RngState state;
    uint64_t first, second;
};

class TickRngSeed : public testing::TestWithParam<SeedCase> {};

// Comparing the seeded state and its first two outputs catches a change in the seeding or in the
// generator.
TEST_P(TickRngSeed, MatchesTheGoldenState) {
    const SeedCase& c = GetParam();
    RngState s = seed_tick_rng(c.name, c.tick);
    EXPECT_EQ(s, c.state);
    EXPECT_EQ(xoshiro256pp_next(s), c.first);
    EXPECT_EQ(xoshiro256pp_next(s), c.second);
}

// The two "cam" cases differ only by tick, so they show that the tick alone changes the whole
// state.
INSTANTIATE_TEST_SUITE_P(
    Golden, TickRngSeed,
    testing::Values(SeedCase{"cam", 0,
                             {0x3C0E0BC3EBD8AB7DULL, 0xB7B8EC9F256D05C5ULL, 0xC835429D795B8721ULL, 0xD5BEFD4C24193EA9ULL},
                             0xC41604B8FEE19201ULL, 0x86DE8D890A9F4AE4ULL},
                    SeedCase{"cam", 1,
                             {0xDA27992A255954BEULL, 0xCA0F1BFF588F9D61ULL, 0xFABF2DBF3AE3C162ULL, 0x1FFE2CC6C1043B50ULL},
                             0xD29AC7F22CD667A0ULL, 0x78C88B269D154103ULL},
                    SeedCase{"controller_node", 42,
                             {0x19F3EF9FA434E13AULL, 0x92F33C75B726DD35ULL, 0x3114CF1479E473BBULL, 0xA9C842E0A998EBD7ULL},
                             0x5A1AD6862D16BF53ULL, 0x5BDDBFC8927FAA44ULL}));

TEST(TickRng, XoshiroFirstOutput) {
    RngState s{1, 2, 3, 4};
    // xoshiro256++ returns rotl(s0 + s3, 23) + s0: here rotl(5, 23) + 1 = 5·2^23 + 1 = 41943041.
    EXPECT_EQ(xoshiro256pp_next(s), 41943041u);
}

TEST(TickContext, InsideAndOutsideATick) {
    // Runs on a fresh thread so its per-thread context starts empty and leaves no context behind
    // for other tests.
    std::thread([] {
        EXPECT_EQ(tick_context(), nullptr);
        EXPECT_EQ(ctx_budget_remaining(), WideDuration::max());
        auto clock = std::make_shared<SimClock>();
        clock->advance(5ms);
        set_node_context("planner", 7);
        // The tick starts at the clock's 5 ms, with a 2 ms budget.
        set_tick_context("planner", 7, clock, 10ms, clock->elapsed(), clock->now(), 2ms);
        TickContext* c = tick_context();
        ASSERT_NE(c, nullptr);
        EXPECT_TRUE(c->inside_tick());
        EXPECT_EQ(c->tick_start_ns, 5'000'000u);
        EXPECT_EQ(c->rng_state, seed_tick_rng("planner", 7));
        EXPECT_EQ(ctx_now(), 5'000'000u);
        EXPECT_EQ(ctx_budget_remaining(), WideDuration::from_nanos(2ms));
        clock->advance(500us);
        EXPECT_EQ(ctx_now(), 5'500'000u);
        // 2 ms of budget minus 500 µs elapsed leaves 1500 µs.
        EXPECT_EQ(ctx_budget_remaining(), WideDuration::from_nanos(1500us));
        clock->advance(3ms);  // past the budget: zero, never negative
        // 3.5 ms have now passed against a 2 ms budget, so the remainder clamps to zero.
        EXPECT_EQ(ctx_budget_remaining(), WideDuration::zero());

        // Clearing ends the tick and drops the budget, but keeps the name, tick, period and random
        // state.
        clear_node_tick_context();
        EXPECT_FALSE(c->inside_tick());
        EXPECT_FALSE(c->budget);
        EXPECT_EQ(c->node_name, "planner");
        EXPECT_EQ(c->tick, 7u);
        EXPECT_EQ(c->period, 10ms);
        EXPECT_EQ(c->rng_state, seed_tick_rng("planner", 7));
        EXPECT_FALSE(node_context()->active());
        EXPECT_EQ(node_context()->node_name, "planner");
        EXPECT_EQ(ctx_budget_remaining(), WideDuration::max());

        // Outside a tick: monotonic time since this thread first asked.
        ClockInstant a = ctx_now();
        ClockInstant b = ctx_now();
        // The thread is new, so its own monotonic time starts near zero, well under one second.
        EXPECT_LT(a, 1'000'000'000u);
        EXPECT_LE(a, b);
    }).join();
}

TEST(TickContext, NodeWithoutBudgetHasAllTheTime) {
    std::thread([] {
        auto clock = std::make_shared<SimClock>();
        // A budget of nullopt means the budget has no limit, so the remainder reads as max.
        set_tick_context("n", 0, clock, 10ms, 0ns, 0, std::nullopt);
        EXPECT_EQ(ctx_budget_remaining(), WideDuration::max());
        clear_node_tick_context();
    }).join();
}

}  // namespace
}  // namespace tavik
