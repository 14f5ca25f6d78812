/*
 * Keeps each thread's context for the tick it is running: node name, tick number, clock, period
 * and budget, plus a random state seeded from the node name and tick. set_tick_context fills that
 * context before a tick, and clear_node_tick_context drops its clock and budget afterwards.
 * ctx_now and ctx_budget_remaining read it, with fallbacks when a field is absent.
 */
#include "core/tick_context.hpp"

#include <bit>

#include "core/mono_time.hpp"
#include "core/node_context.hpp"
#include "core/siphash.hpp"

namespace tavik {

namespace {

// Created on the first set and reused afterwards; each tick overwrites its fields.
thread_local std::optional<TickContext> t_ctx;
thread_local std::optional<MonoInstant> t_now_base;

}  // namespace

RngState seed_tick_rng(std::string_view node_name, uint64_t tick) noexcept {
    const uint64_t h = siphash13(0, 0, node_name, std::string_view("\xFF", 1));
    RngState s{};
    for (uint64_t i = 0; i < 4; ++i) {
        // Each of the four words mixes the hash, the tick and its own index through
        // shift-xor-multiply steps. The same node and tick always give the same state.
        uint64_t z = h + tick * 0x517CC1B727220A95ULL + (i + 1) * 0x9E3779B97F4A7C15ULL;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        s[i] = z ^ (z >> 31);
    }
    return s;
}

uint64_t xoshiro256pp_next(RngState& s) noexcept {
    const uint64_t result = std::rotl(s[0] + s[3], 23) + s[0];
    const uint64_t t = s[1] << 17;
    s[2] ^= s[0];
    s[3] ^= s[1];
    s[1] ^= s[2];
    s[0] ^= s[3];
    s[2] ^= t;
    s[3] = std::rotl(s[3], 45);
    return result;
}

void set_tick_context(std::string_view node_name, uint64_t tick, const std::shared_ptr<Clock>& clock,
                      std::chrono::nanoseconds period, std::chrono::nanoseconds tick_elapsed,
                      uint64_t tick_start_ns, std::optional<std::chrono::nanoseconds> budget) {
    if (!t_ctx) t_ctx.emplace();
    TickContext& c = *t_ctx;
    c.node_name.assign(node_name);
    c.period = period;
    c.tick_elapsed = tick_elapsed;
    c.budget = budget;
    c.tick = tick;
    c.clock = clock;
    c.rng_state = seed_tick_rng(c.node_name, tick);
    c.tick_start_ns = tick_start_ns;
}

void clear_node_tick_context() noexcept {
    if (t_ctx) {
        t_ctx->clock.reset();
        t_ctx->budget.reset();
    }
    clear_node_tick();
}

TickContext* tick_context() noexcept { return t_ctx ? &*t_ctx : nullptr; }

ClockInstant ctx_now() {
    if (t_ctx && t_ctx->clock) return t_ctx->clock->now();
    MonoInstant now = mono_now();
    // Without a clock, time counts from this thread's first such call, so that call returns 0.
    if (!t_now_base) t_now_base = now;
    return static_cast<ClockInstant>(mono_since(*t_now_base, now).count());
}

WideDuration ctx_budget_remaining() {
    // With no context, clock or budget, it reports the largest duration.
    if (!t_ctx || !t_ctx->clock || !t_ctx->budget) return WideDuration::max();
    ClockInstant now = t_ctx->clock->now();
    // A clock reading behind the tick start counts as nothing spent. Example: budget 1 ms, start
    // 5000000 ns, now 5400000 ns leaves 600000 ns.
    uint64_t spent = now > t_ctx->tick_start_ns ? now - t_ctx->tick_start_ns : 0;
    auto budget = static_cast<uint64_t>(t_ctx->budget->count() < 0 ? 0 : t_ctx->budget->count());
    return spent >= budget ? WideDuration::zero() : WideDuration::from_u128(budget - spent);
}

}  // namespace tavik
