#include "core/clock.hpp"

namespace tavik {

namespace {
std::chrono::nanoseconds since(std::chrono::steady_clock::time_point start) {
    auto d = std::chrono::steady_clock::now() - start;
    return d.count() < 0 ? std::chrono::nanoseconds(0) : std::chrono::duration_cast<std::chrono::nanoseconds>(d);
}
}  // namespace

WallClock::WallClock() : start_(std::chrono::steady_clock::now()) {}

ClockInstant WallClock::now() const { return static_cast<ClockInstant>(since(start_).count()); }

std::chrono::nanoseconds WallClock::elapsed() const { return since(start_); }

ClockInstant SimClock::now() const { return ns_.load(std::memory_order_seq_cst); }

void SimClock::advance(std::chrono::nanoseconds by) {
    // Readers use a sequentially consistent load; release is enough to publish
    // the new time together with what the advancing thread wrote before.
    ns_.fetch_add(static_cast<uint64_t>(by.count()), std::memory_order_release);
}

void SimClock::reset() { ns_.store(0, std::memory_order_seq_cst); }

std::chrono::nanoseconds SimClock::elapsed() const {
    return std::chrono::nanoseconds(static_cast<int64_t>(now()));
}

ReplayClock::ReplayClock(std::vector<uint64_t> stamps_ns) : stamps_(std::move(stamps_ns)) {}

ReplayClock::ReplayClock(uint64_t count, uint64_t step_ns) : count_(count), step_ns_(step_ns) {}

ClockInstant ReplayClock::now() const {
    const uint64_t n = size();
    if (n == 0) return 0;
    const uint64_t i = index_.load(std::memory_order_acquire);
    return stamp(i < n ? i : n - 1);
}

void ReplayClock::advance(std::chrono::nanoseconds) {
    const uint64_t i = index_.load(std::memory_order_acquire);
    // Pairs with the acquire load in now(); the stamps themselves are immutable.
    if (const uint64_t n = size(); n != 0 && i < n - 1) index_.store(i + 1, std::memory_order_release);
}

void ReplayClock::reset() { index_.store(0, std::memory_order_release); }

std::chrono::nanoseconds ReplayClock::elapsed() const {
    return std::chrono::nanoseconds(static_cast<int64_t>(now()));
}

}  // namespace tavik
