// RingTopic::recover_corrupt_cursors: ring cursors that no participant could
// have produced (planted near 2^64, or a tail ahead of the head) would stop a
// topic for good: every producer sees the ring full and every consumer waits
// for positions nobody will write. They are reset to one consistent position
// after the newest message the ring holds, and the epoch moves so every
// handle, in every process, takes its cursors from the header again.
#include <algorithm>

#include "topic/dispatch.hpp"
#include "topic/migration_lock.hpp"
#include "topic/ring_topic.hpp"
#include "topic/stop_point.hpp"

namespace tavik {

namespace {
constexpr auto acquire = std::memory_order_acquire;
constexpr auto release = std::memory_order_release;
}  // namespace

uint64_t RingTopic::newest_sequence_in_ring() const noexcept {
    const LocalState& l = local_;
    uint64_t newest = 0;
    for (uint64_t i = 0; i < l.capacity; ++i) {
        const auto& word = local_.plain == 1 ? dispatch::pod_sequence(l, i) : dispatch::serde_sequence(l, i);
        const uint64_t s = word.load(acquire) & ~(dispatch::kWritingMark | kSpillTakenBit);
        if (s < dispatch::kPositionLimit) newest = std::max(newest, s);
    }
    return newest;
}

bool RingTopic::recover_corrupt_cursors() noexcept {
    TopicHeader& h = header();
    uint64_t holding = try_take_migration_lock(h);
    if (holding == 0) return false;
    const uint64_t epoch = h.epoch.load(acquire);
    const uint64_t tail = h.tail.load(acquire);
    const uint64_t head = h.head.load(acquire);
    // No compare-and-swap can fence the cursors: the holding becomes a change
    // of the ring, which the others wait for while this process lives
    // (stopped or not) instead of taking it over.
    RingChange change;
    if (!dispatch::cursors_unreachable(tail, head) || !change.enter(h, holding, region_->path(), region_->fd())) {
        release_migration_lock(h, holding);
        return false;
    }
    // After the newest message still in the ring and never behind a cursor
    // that is still plausible, so nothing already read is delivered again.
    uint64_t base = local_.capacity != 0 ? newest_sequence_in_ring() : 0;
    if (head < dispatch::kPositionLimit) {
        base = std::max(base, head);
    } else if (tail < dispatch::kPositionLimit) {
        base = std::max(base, tail);
    }
    // Pair with the acquire loads of the cursors by producers and consumers,
    // which look at them again once they see the new epoch.
    stop_point(StopPoint::RecoveryCursors);
    for (auto* cursor : {&h.tail, &h.head, &h.last_seen_tail}) cursor->store(base, release);
    uint64_t e = epoch;
    const bool moved = h.epoch.compare_exchange_strong(e, epoch + 1, std::memory_order_acq_rel, acquire);
    release_migration_lock(h, holding);
    return moved;
}

}  // namespace tavik
