// RingTopic::handle_epoch_change: how a handle follows a new topic epoch.
//
// A migration (or a slot-size growth) raises the header's epoch. Handles that
// still run the old mode's routines keep using them until they notice the new
// epoch, through the process epoch cell at the start of a call or through the
// header epoch in the routines' bookkeeping. They then hand their cursors to
// the header (atomic maxima), adopt the published geometry when this process
// can address it, and pick the routines of the new mode.
#include <algorithm>
#include <utility>

#include "sys/diag.hpp"
#include "topic/dispatch.hpp"
#include "topic/geometry.hpp"
#include "topic/ring_topic.hpp"

namespace tavik {

namespace {
constexpr auto acquire = std::memory_order_acquire;
constexpr auto release = std::memory_order_release;

void raise_to(std::atomic<uint64_t>& word, uint64_t v) noexcept {
    uint64_t cur = word.load(acquire);
    // Pairs with the acquire loads of the cursor by producers and consumers.
    while (cur < v && !word.compare_exchange_weak(cur, v, release, acquire)) {
    }
}

// Whether the ring's shared tail says where the subscribers of `mode` have
// read: the single consumer's tail, or the competing consumers' one. A
// reader of several (broadcast, the ring of a topic in fan-out mode) reads
// from a position of its own, which says nothing of where the others are.
bool tail_is_the_readers(uint8_t mode) noexcept {
    return mode == kModeMpscShm || mode == kModeSpscShm || mode == kModeSpmcShm;
}
}  // namespace

void RingTopic::rederive_from_header() {
    adopt_header(true);
    initialize_backend();
}

void RingTopic::handle_epoch_change() {
    TopicHeader* h = &header();
    // Whether the subscriber's tail was its own reading position: it read
    // every position alone (one consumer) or beside others (broadcast, and
    // the ring of a serialized topic in fan-out mode); in the competing mode
    // it was not.
    // A subscriber's position is its own from its join on, also while it
    // joins (it follows the epochs its join meets so too).
    const uint8_t before = local_.backend_mode;
    const bool reader_cursor_was_private =
        local_.is_subscriber() &&
        (before == kModePodShm || before == kModeMpscShm || before == kModeSpscShm ||
         (before == kModeFanoutShm && !type_->plain && fanout_state_ == FanoutState::Attached));
    const uint64_t own_tail = local_.tail;
    if (local_.backend_mode != kModeNone) {
        // The tail frees the places below it. A subscriber hands its
        // position over as the topic's consumer only: the one it was, or the
        // one it becomes in the mode the topic has now. One that read
        // beside others from a position of its own (or beside the single
        // consumer) frees no place another subscriber has not read: the
        // consumer that follows this epoch after it would take that
        // position as its own and pass over what it had still to read.
        if (local_.is_subscriber() && !reads_beside_ &&
            (tail_is_the_readers(before) || tail_is_the_readers(normalise_mode(h->backend_mode.load(acquire)))))
            raise_to(h->tail, local_.tail);
        if (local_.is_publisher()) raise_to(h->head, local_.head);
    }
    // The mode of the new epoch was committed for the subscribers counted
    // then: one that serves only one consumer has this one as its consumer.
    // A subscriber that read beside the consumer goes on from its own
    // position, not from where that consumer freed the ring.
    const bool was_beside = std::exchange(reads_beside_, false);

    const uint64_t e = h->epoch.load(acquire);
    local_.epoch = e;
    raise_epoch(*epoch_cell_, e);

    // A ring published larger than this mapping: grow the mapping first, to
    // the ring's length (the file is as long as its grower made it).
    RingGeometry g = RingGeometry::read(*h);
    auto bytes = ring_bytes(g);
    if (bytes && *bytes <= UINT64_MAX - kRingOffset) {
        uint64_t needed = *bytes + kRingOffset;
        if (needed > region_->len() && ring_geometry_valid_for(g, type_->plain, type_->size, needed)) {
            if (region_->grow(needed, needed).ok()) h = &header();  // a failed growth is left to the check below
        }
    }
    if (!ring_geometry_valid_for(g, type_->plain, type_->size, region_->len())) {
        // The facade has no error level; warning is its most severe one.
        diag::log(diag::Level::Warning, "tavik::topic",
                  "Topic '{}': ignoring the ring geometry published with epoch {} (capacity {}, mask {:#x}, "
                  "slot_size {}) — it is not addressable inside this process's {}-byte mapping. Another process "
                  "wrote a header this one cannot index; keeping the last valid geometry.",
                  name_, e, g.capacity, g.mask, g.slot_size, region_->len());
    }

    rederive_from_header();

    // A head below the position a reader has come to on its own was written
    // over (moved back): it is raised there, so that no producer places a
    // message where the reader has passed, and the reader stays where it is,
    // whatever the head reads as it looks again, so that it never reads a
    // position twice.
    if (reader_cursor_was_private && h->head.load(acquire) < std::min(own_tail, dispatch::kPositionLimit))
        raise_to(h->head, own_tail);
    local_.head = h->head.load(acquire);
    const uint64_t t = h->tail.load(acquire);
    if (newest_reader() || was_beside) {
        // Its own position, while the ring still holds it.
        local_.tail = std::clamp(own_tail, dispatch::oldest_held(local_, local_.head), local_.head);
    } else if (reader_cursor_was_private && reads_from_own_position()) {
        // A reader of several (broadcast, the ring of a topic in fan-out
        // mode) reads on from where it stood, whatever the consumer it read
        // beside freed: what was written over meanwhile it counts as it
        // comes to it, and what was not it still reads.
        local_.tail = std::min(own_tail, local_.head);
    } else {
        local_.tail = std::min(local_.head, local_.op_counter == 0 ? t : std::max(t, local_.tail));
    }
    if (reader_cursor_was_private) local_.tail = std::max(local_.tail, own_tail);
    // A subscriber whose own cursor is moved ahead never reads the positions
    // it passes over: they are missed (counted), not silently dropped.
    if (reader_cursor_was_private) count_missed(own_tail, local_.tail);

    notify_epoch_change(name_, e);
    raise_epoch(*epoch_cell_, e);
}

}  // namespace tavik
