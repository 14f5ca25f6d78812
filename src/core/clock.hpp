// Clock: where the scheduler reads the time a tick sees.
//
// Three clocks: WallClock (monotonic time since its creation, for real runs),
// SimClock (moves only when advanced, for deterministic runs) and ReplayClock
// (steps through a fixed list of recorded time stamps). Clocks are shared
// between threads through a std::shared_ptr<Clock>.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <vector>

namespace tavik {

// Nanoseconds on a clock's own time axis (not the UNIX epoch).
using ClockInstant = uint64_t;

class Clock {
public:
    virtual ~Clock() = default;
    virtual ClockInstant now() const = 0;
    virtual void advance(std::chrono::nanoseconds by) = 0;
    virtual void reset() = 0;
    virtual std::chrono::nanoseconds elapsed() const = 0;
};

// Monotonic time since construction; advance and reset do nothing.
class WallClock final : public Clock {
public:
    WallClock();
    ClockInstant now() const override;
    void advance(std::chrono::nanoseconds) override {}
    void reset() override {}
    std::chrono::nanoseconds elapsed() const override;

private:
    std::chrono::steady_clock::time_point start_;
};

// A counter of nanoseconds, 0 at creation, moved only by advance (wrapping in
// 64 bits). Concurrent advances never lose time.
class SimClock final : public Clock {
public:
    ClockInstant now() const override;
    void advance(std::chrono::nanoseconds by) override;
    void reset() override;
    std::chrono::nanoseconds elapsed() const override;

private:
    std::atomic<uint64_t> ns_{0};
};

// Steps through recorded time stamps. `now` is the stamp at the index (the
// last one once past the end, 0 for an empty list); advance moves the index by
// one up to the last stamp. Evenly spaced stamps (0, step, 2 step, ...) are
// computed when read rather than stored, so a long replay costs no memory. Advance is a load then a store: two threads
// advancing at once may move it only once (the scheduler advances from one
// thread).
class ReplayClock final : public Clock {
public:
    explicit ReplayClock(std::vector<uint64_t> stamps_ns);
    // `count` stamps 0, step_ns, 2 step_ns, ...
    ReplayClock(uint64_t count, uint64_t step_ns);
    ClockInstant now() const override;
    void advance(std::chrono::nanoseconds ignored) override;
    void reset() override;
    std::chrono::nanoseconds elapsed() const override;

private:
    uint64_t size() const noexcept { return stamps_.empty() ? count_ : stamps_.size(); }
    uint64_t stamp(uint64_t i) const noexcept { return stamps_.empty() ? i * step_ns_ : stamps_[i]; }

    const std::vector<uint64_t> stamps_;
    const uint64_t count_ = 0;    // evenly spaced stamps (when stamps_ is empty)
    const uint64_t step_ns_ = 0;
    std::atomic<uint64_t> index_{0};
};

}  // namespace tavik
