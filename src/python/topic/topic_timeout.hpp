// The `timeout_s` argument of `Topic.send_blocking`: validation and the
// conversion to a duration.
#pragma once

#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>

namespace tavik::py {

// Seconds from 2^64 on are refused.
inline constexpr double kTimeoutLimitSeconds = 18446744073709551616.0;

// Whether `s` is a valid timeout: finite, not negative (negative zero counts
// as zero) and below 2^64 seconds.
inline bool timeout_valid(double s) noexcept {
    return std::isfinite(s) && !(s < 0.0) && s < kTimeoutLimitSeconds;
}

// Whole seconds and the fraction rounded to the nearest nanosecond (ties to
// even, decided on the exact value), saturated at the largest duration the
// clock holds: a deadline that far never comes.
inline std::chrono::nanoseconds timeout_duration(double s) noexcept {
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    constexpr double kMaxWholeSeconds = static_cast<double>(kMax / 1'000'000'000);
    if (!(s > 0.0)) return std::chrono::nanoseconds{0};
    if (s >= kMaxWholeSeconds) return std::chrono::nanoseconds{kMax};
    const double whole = std::floor(s);
    const double frac = s - whole;  // exact
    const double p = frac * 1e9;
    const double rest = std::fma(frac, 1e9, -p);  // frac * 1e9 == p + rest exactly
    double n = std::floor(p);
    const double d = p - n;
    if (d > 0.5 || (d == 0.5 && (rest > 0.0 || (rest == 0.0 && std::fmod(n, 2.0) != 0.0)))) n += 1.0;
    const auto secs = static_cast<std::int64_t>(whole);
    const auto nanos = static_cast<std::int64_t>(n);
    if (secs > (kMax - nanos) / 1'000'000'000) return std::chrono::nanoseconds{kMax};
    return std::chrono::nanoseconds{secs * 1'000'000'000 + nanos};
}

}  // namespace tavik::py
