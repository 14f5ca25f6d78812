// WideDuration: a span of time as whole seconds (u64) and nanoseconds (below
// one second), reaching 2^64 - 1 s + 999,999,999 ns.
//
// std::chrono::nanoseconds covers about 292 years, which is plenty for a
// budget or a tick, but some answers must say "forever" without wrapping: the
// remaining budget of a thread that is not inside a tick, and the pauses of a
// failure policy, whose doubling saturates at the largest value.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>

namespace tavik {

struct WideDuration {
    uint64_t secs = 0;
    uint32_t nanos = 0;  // always below 1,000,000,000

    static constexpr uint32_t kNanosPerSec = 1'000'000'000;

    static constexpr WideDuration zero() { return {}; }
    static constexpr WideDuration max() { return {UINT64_MAX, kNanosPerSec - 1}; }

    // A negative duration gives zero.
    static constexpr WideDuration from_nanos(std::chrono::nanoseconds d) {
        if (d.count() <= 0) return {};
        auto n = static_cast<uint64_t>(d.count());
        return {n / kNanosPerSec, static_cast<uint32_t>(n % kNanosPerSec)};
    }
    static constexpr WideDuration from_u128(unsigned __int128 ns) {
        constexpr unsigned __int128 kMax = static_cast<unsigned __int128>(UINT64_MAX) * kNanosPerSec + (kNanosPerSec - 1);
        if (ns > kMax) return max();
        return {static_cast<uint64_t>(ns / kNanosPerSec), static_cast<uint32_t>(ns % kNanosPerSec)};
    }

    constexpr unsigned __int128 total_nanos() const {
        return static_cast<unsigned __int128>(secs) * kNanosPerSec + nanos;
    }

    // The value times `factor`, computed exactly on seconds and nanoseconds
    // (nanoseconds carried into seconds); the largest value when the seconds
    // overflow 64 bits.
    constexpr WideDuration saturating_mul(uint32_t factor) const {
        unsigned __int128 s = static_cast<unsigned __int128>(secs) * factor;
        uint64_t n = static_cast<uint64_t>(nanos) * factor;  // < 2^62
        s += n / kNanosPerSec;
        if (s > UINT64_MAX) return max();
        return {static_cast<uint64_t>(s), static_cast<uint32_t>(n % kNanosPerSec)};
    }

    // As std::chrono::nanoseconds, clamped to its largest value.
    constexpr std::chrono::nanoseconds to_nanos_saturating() const {
        unsigned __int128 t = total_nanos();
        constexpr auto kLimit = static_cast<unsigned __int128>(INT64_MAX);
        return std::chrono::nanoseconds(static_cast<int64_t>(t > kLimit ? kLimit : t));
    }

    constexpr double as_secs_f64() const { return static_cast<double>(secs) + nanos / 1e9; }

    constexpr auto operator<=>(const WideDuration&) const = default;
    constexpr bool operator==(const WideDuration&) const = default;
};

}  // namespace tavik
