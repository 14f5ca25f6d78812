/*
 * Summarises a node's held tick samples from a sorted copy, leaving the ring itself untouched.
 */
#include "scheduling/safety/tick_timing_ring.hpp"

#include <algorithm>
#include <vector>

namespace tavik {

TimingStats TickTimingRing::stats() const {
    // Before the ring wraps, only the first total_ slots are written. After that, all 1024 are
    // held out of order, which the sort makes irrelevant.
    const size_t n = static_cast<size_t>(std::min<uint64_t>(total_, kCapacity));
    if (n == 0) return {};
    std::vector<uint64_t> sorted(samples_.get(), samples_.get() + n);
    std::sort(sorted.begin(), sorted.end());
    unsigned __int128 sum = 0;
    for (uint64_t v : sorted) sum += v;
    // n = 1024 picks position floor(1013.76) = 1013. n = 50 picks 49, the maximum.
    const size_t p99 = std::min(n - 1, static_cast<size_t>(static_cast<double>(n) * 0.99));
    return {sorted.front(), sorted.back(), static_cast<uint64_t>(sum / n), sorted[p99], total_};
}

}  // namespace tavik
