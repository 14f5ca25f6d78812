// A scheduler's place in its ticks as the threads that tick its nodes read
// it: its tick count, and how often the count was set back (set below where
// it was). The loop's thread writes both; another thread reads them as one
// (a sequence lock on the count of set-backs, which a set-back makes odd
// while it writes the tick count), so that no thread pairs a tick count from
// before a set-back with the set-backs after it, or the other way round. A
// tick count that moves on (not back) is written alone: either reading of it
// is right.
#pragma once

#include <atomic>
#include <cstdint>
#include <thread>

namespace tavik {

struct TickPosition {
    uint64_t tick = 0;
    uint64_t set_backs = 0;
};

// The tick count `tick` and the word `version` (twice the set-backs, one more
// while a set-back writes) read as one; without a word, the count alone, with
// no set-back.
inline TickPosition read_tick_position(const std::atomic<uint64_t>& tick, const std::atomic<uint64_t>* version) {
    if (version == nullptr) return TickPosition{tick.load(std::memory_order_relaxed), 0};
    for (;;) {
        const uint64_t before = version->load(std::memory_order_acquire);
        if ((before & 1) != 0) {
            std::this_thread::yield();
            continue;
        }
        const uint64_t t = tick.load(std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_acquire);
        if (version->load(std::memory_order_relaxed) == before) return TickPosition{t, before / 2};
    }
}

// Writes the tick count `to` into `tick` as the `set_backs`-th set-back of it,
// for read_tick_position.
inline void write_tick_set_back(std::atomic<uint64_t>& tick, std::atomic<uint64_t>& version, uint64_t to,
                                uint64_t set_backs) {
    version.store(2 * set_backs - 1, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
    tick.store(to, std::memory_order_relaxed);
    version.store(2 * set_backs, std::memory_order_release);
}

}  // namespace tavik
