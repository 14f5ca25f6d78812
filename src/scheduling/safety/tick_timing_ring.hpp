// TickTimingRing: the newest 1024 tick times of one node in microseconds, for
// the timing report (minimum, maximum, average, 99th percentile). One
// allocation of 8192 bytes when created; recording never allocates.
#pragma once

#include <cstdint>
#include <memory>

namespace tavik {

struct TimingStats {
    uint64_t min_us = 0;
    uint64_t max_us = 0;
    uint64_t avg_us = 0;
    uint64_t p99_us = 0;
    uint64_t count = 0;  // samples ever recorded

    bool operator==(const TimingStats&) const = default;
};

class TickTimingRing {
public:
    static constexpr size_t kCapacity = 1024;

    TickTimingRing() : samples_(std::make_unique<uint64_t[]>(kCapacity)) {}

    void record(uint64_t us) noexcept {
        samples_[index_] = us;
        index_ = (index_ + 1) & (kCapacity - 1);
        ++total_;
    }

    uint64_t total() const noexcept { return total_; }

    // Over the min(total, 1024) slots held: integer average, p99 the value at
    // position min(n - 1, floor(n * 0.99)) of the sorted copy. All zero when
    // empty.
    TimingStats stats() const;

private:
    std::unique_ptr<uint64_t[]> samples_;
    size_t index_ = 0;
    uint64_t total_ = 0;
};

}  // namespace tavik
