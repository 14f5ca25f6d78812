// RingTopic::recover_corrupt_cursors: ring cursors that no participant could
// have produced (planted near 2^64, a tail ahead of the head, or a head more
// than a ring past every message the ring holds) would stop a topic for good:
// every producer sees the ring full and every consumer waits for positions
// nobody will write, or passes over billions of them. They are reset to one
// consistent position after the newest message the ring holds, and the epoch
// moves so every handle, in every process, takes its cursors from the header
// again (a reader passes over at most what the ring held unread).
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
        const auto& word = dispatch::slot_sequence(l, i);
        const uint64_t s = word.load(acquire) & ~(dispatch::kWritingMark | kSpillTakenBit);
        if (s < dispatch::kPositionLimit) newest = std::max(newest, s);
    }
    return newest;
}

bool RingTopic::head_written_over(uint64_t head) const noexcept {
    // Not while another participant holds the migration lock: a growth may
    // be moving the slots (recover_corrupt_cursors looks again under it).
    return head >= dispatch::kPositionLimit ||
           (header().migration_lock.load(acquire) == 0 && head_past_slots(head));
}

bool RingTopic::head_past_slots(uint64_t head) const noexcept {
    // The positions as many participants as a topic has could be placing at
    // once, and one more: the slot of each still holds a lap older than the
    // one before it, so no producer claimed them (one that claims a position
    // finds the lap before it written, but for its own writer's escape).
    const LocalState& l = local_;
    const uint64_t window = std::min<uint64_t>(l.capacity, kParticipantSlotCount + 1);
    if (head >= dispatch::kPositionLimit || window == 0 || head < l.capacity + window) return false;
    // Only slots this handle reads where they lie: not after a growth whose
    // epoch it has not followed.
    const TopicHeader& h = header();
    if (h.epoch.load(acquire) != l.epoch || h.slot_size.load(acquire) != l.slot_size) return false;
    for (uint64_t p = head - window; p < head; ++p) {
        const auto& word = dispatch::slot_sequence(l, p & l.mask);
        if ((word.load(acquire) & ~(dispatch::kWritingMark | kSpillTakenBit)) >= p + 1 - l.capacity) return false;
    }
    return true;
}

bool RingTopic::repair_written_over_head() noexcept {
    if (!head_written_over(header().head.load(acquire))) return false;
    recover_corrupt_cursors();
    handle_epoch_change();
    return true;
}

bool RingTopic::raise_head_past_ring() noexcept {
    if (local_.capacity == 0) return false;
    std::atomic<uint64_t>& head = header().head;
    const uint64_t newest = newest_sequence_in_ring();
    if (head.load(acquire) >= newest) return false;
    dispatch::raise_cursor(head, newest);
    return true;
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
    const bool head_over = head >= dispatch::kPositionLimit || head_past_slots(head);
    RingChange change;
    if ((!head_over && !dispatch::cursors_unreachable(tail, head)) ||
        !change.enter(h, holding, region_->path(), region_->fd())) {
        release_migration_lock(h, holding);
        return false;
    }
    // After the newest message still in the ring and never behind a cursor
    // that is still plausible, so nothing already read is delivered again.
    uint64_t base = local_.capacity != 0 ? newest_sequence_in_ring() : 0;
    if (!head_over) {
        base = std::max(base, head);
    } else if (tail < dispatch::kPositionLimit && tail <= head) {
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
