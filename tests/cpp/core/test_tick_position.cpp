// A tick count and the count of its set-backs, written by one thread and read
// as one by others: no reader pairs a tick count from one side of a set-back
// with the set-backs from the other.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "core/tick_position.hpp"

namespace tavik {
namespace {

// The ticks counted after k set-backs lie in [base(k), base(k) + kStretch]:
// each set-back goes from the top of one stretch to the bottom of the next,
// below it.
constexpr uint64_t kStretch = 16;
constexpr uint64_t base(uint64_t k) { return 1'000'000 - 2 * kStretch * k; }

TEST(TickPosition, ReadersNeverPairATickWithTheSetBacksOfAnotherStretch) {
    constexpr uint64_t kSetBacks = 20'000;
    std::atomic<uint64_t> tick{base(0)};
    std::atomic<uint64_t> version{0};
    std::atomic<bool> done{false};
    std::atomic<uint64_t> strays{0};
    std::atomic<uint64_t> reads{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < 2; ++r) {
        readers.emplace_back([&] {
            while (!done.load(std::memory_order_acquire)) {
                const TickPosition p = read_tick_position(tick, &version);
                if (p.set_backs > kSetBacks || p.tick < base(p.set_backs) || p.tick > base(p.set_backs) + kStretch)
                    strays.fetch_add(1);
                reads.fetch_add(1, std::memory_order_relaxed);
            }
        });
    }
    while (reads.load() < 2) std::this_thread::yield();  // the readers are at work
    for (uint64_t k = 1; k <= kSetBacks; ++k) {
        for (uint64_t t = base(k - 1) + 1; t <= base(k - 1) + kStretch; ++t) tick.store(t, std::memory_order_relaxed);
        write_tick_set_back(tick, version, base(k), k);
    }
    done.store(true, std::memory_order_release);
    for (std::thread& t : readers) t.join();
    EXPECT_EQ(strays.load(), 0u);
    EXPECT_GT(reads.load(), 0u);
    const TickPosition last = read_tick_position(tick, &version);
    EXPECT_EQ(last.tick, base(kSetBacks));
    EXPECT_EQ(last.set_backs, kSetBacks);
    // Without the word of set-backs, the count alone.
    EXPECT_EQ(read_tick_position(tick, nullptr).set_backs, 0u);
}

}  // namespace
}  // namespace tavik
