#include "core/rate.hpp"

#include <fmt/format.h>
#include <time.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "core/format.hpp"

namespace tavik {

namespace {

[[noreturn]] void stop(const std::string& message) {
    std::fputs(message.c_str(), stderr);
    std::fputc('\n', stderr);
    std::abort();
}

std::chrono::nanoseconds mono_now(void*) {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

// One relative sleep on the monotonic clock, resumed with the remaining time
// after a signal until the full time has passed.
void mono_sleep(void*, std::chrono::nanoseconds d) {
    if (d.count() <= 0) return;
    timespec req{static_cast<time_t>(d.count() / 1'000'000'000), static_cast<long>(d.count() % 1'000'000'000)};
    timespec rem{};
    while (::clock_nanosleep(CLOCK_MONOTONIC, 0, &req, &rem) == EINTR) req = rem;
}

// Seconds as a double to nanoseconds, rounded to the nearest one.
std::chrono::nanoseconds from_secs(double s) {
    double ns = std::round(s * 1e9);
    if (!(ns >= 0) || ns >= 9.2e18) stop(fmt::format("Rate: period of {}s does not fit a duration", short_float(s)));
    return std::chrono::nanoseconds(static_cast<int64_t>(ns));
}

double to_secs(std::chrono::nanoseconds d) { return static_cast<double>(d.count()) / 1e9; }

std::chrono::nanoseconds checked_add(std::chrono::nanoseconds a, std::chrono::nanoseconds b) {
    int64_t out = 0;
    if (__builtin_add_overflow(a.count(), b.count(), &out)) stop("overflow when adding duration to instant");
    return std::chrono::nanoseconds(out);
}

}  // namespace

RateTime RateTime::monotonic() { return RateTime{&mono_now, &mono_sleep, nullptr}; }

Rate::Rate(double hz, RateTime time) : time_(time) {
    if (!(hz > 0)) stop(fmt::format("Rate: frequency must be positive (got {})", short_float(hz)));
    if (std::isinf(hz)) stop(fmt::format("frequency must be finite and positive (got {})", short_float(hz)));
    period_ = from_secs(1.0 / hz);
    reference_ = now();
}

void Rate::sleep() {
    const Nanos start = reference_;
    Nanos e = now() - reference_;
    if (e.count() < 0) e = Nanos(0);
    if (period_ > e) time_.sleep_for(time_.ctx, period_ - e);
    reference_ = checked_add(reference_, period_);
    // More than one full period lost: drop the missed periods.
    Nanos t = now();
    if (t - reference_ > period_) reference_ = t;
    // The achieved cycle: from the previous return (the cycle start, the
    // first time or after a reset) to this one.
    Nanos cycle = t - (last_return_ ? *last_return_ : start);
    if (cycle.count() < 0) cycle = Nanos(0);
    measured_ = measured_ ? from_secs(0.9 * to_secs(*measured_) + 0.1 * to_secs(cycle)) : cycle;
    last_return_ = t;
}

void Rate::reset() {
    reference_ = now();
    last_return_.reset();  // a pause is not a cycle
}

bool Rate::is_late() const {
    Nanos e = now() - reference_;
    if (e.count() < 0) e = Nanos(0);
    return e >= period_;
}

double Rate::actual_hz() const {
    double s = to_secs(measured_ ? *measured_ : period_);
    return s == 0 ? std::numeric_limits<double>::infinity() : 1.0 / s;
}

double Rate::target_hz() const { return 1.0 / to_secs(period_); }

double Rate::period() const { return to_secs(period_); }

}  // namespace tavik
