#include "topic/slot_growth.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "sys/diag.hpp"
#include "sys/file_space.hpp"
#include "sys/shm_util.hpp"
#include "topic/dispatch.hpp"
#include "topic/geometry.hpp"
#include "topic/migration.hpp"
#include "topic/stop_point.hpp"

namespace tavik {

namespace {
constexpr auto acquire = std::memory_order_acquire;
constexpr auto release = std::memory_order_release;
// How long a growth waits for producers that claimed a position before it
// published the new slot size to publish it.
constexpr auto kInflightWait = std::chrono::milliseconds(2);

// Waits (bounded) until every claimed position of the last lap has been
// published and no slot is marked by a writer that was passed over, so no
// producer still writes with the old stride while the slots move. `slots`
// and `stride` describe the old layout. False when that did not come within
// the bound.
bool wait_for_inflight_producers(const TopicHeader& h, const uint8_t* slots, uint64_t stride, uint64_t capacity) {
    const auto until = std::chrono::steady_clock::now() + kInflightWait;
    auto word = [&](uint64_t i) -> const std::atomic<uint64_t>& {
        return *reinterpret_cast<const std::atomic<uint64_t>*>(slots + i * stride);
    };
    for (;;) {
        const uint64_t head = h.head.load(acquire);
        bool settled = true;
        for (uint64_t p = head > capacity ? head - capacity : 0; p < head && settled; ++p) {
            const uint64_t s = word(p & (capacity - 1)).load(acquire);
            // Published, or let go unwritten by its own writer (an earlier
            // lap's position let go leaves the slot to this one's writer),
            // or withdrawn by it (it found the slots growing after its claim)
            // and not being let go in its slot (the writer names it while it
            // does: let_go_withdrawn_position).
            settled = (dispatch::sequence_position(s) >= p + 1 &&
                       ((s & dispatch::kWritingMark) == 0 || dispatch::is_let_go(s))) ||
                      ((s & dispatch::kWritingMark) == 0 && dispatch::position_withdrawn(h, p + 1) &&
                       !dispatch::position_named(h, p + 1));
        }
        for (uint64_t i = 0; i < capacity && settled; ++i) {
            const uint64_t s = word(i).load(acquire);
            settled = (s & dispatch::kWritingMark) == 0 || dispatch::is_let_go(s);
        }
        if (settled && h.head.load(acquire) == head) return true;
        if (std::chrono::steady_clock::now() > until) return false;
        dispatch::spin_hint();
    }
}
// After wait_for_inflight_producers gave up: whether a writer that may still
// write a slot with the old stride lives (dispatch::claimant_may_write): the
// writer of a position of the last lap claimed and not published, or of a
// position whose mark a slot still carries. Positions nobody may write any
// more (their writers ended, or none claimed them) keep nothing from moving.
bool unsettled_writer_may_write(const RingTopic& ring, const uint8_t* slots, uint64_t stride, uint64_t capacity) {
    const TopicHeader& h = *ring.local().header;
    auto word = [&](uint64_t i) { return reinterpret_cast<const std::atomic<uint64_t>*>(slots + i * stride)->load(acquire); };
    const uint64_t head = h.head.load(acquire);
    for (uint64_t p = head > capacity ? head - capacity : 0; p < head; ++p) {
        const uint64_t s = word(p & (capacity - 1));
        const bool marked = (s & dispatch::kWritingMark) != 0 && !dispatch::is_let_go(s);
        if (!marked && dispatch::sequence_position(s) < p + 1 && dispatch::claimant_may_write(ring, p + 1))
            return true;
    }
    for (uint64_t i = 0; i < capacity; ++i) {
        const uint64_t s = word(i);
        if ((s & dispatch::kWritingMark) != 0 && !dispatch::is_let_go(s) &&
            dispatch::claimant_may_write(ring, dispatch::sequence_position(s)))
            return true;
    }
    return false;
}

// Whether the slots of a ring may grow to `slots` bytes in all, and its
// mapping from `current` bytes for `needed`: the slots within
// kMaxGrownSlotBytes, and the mapping to what the region's growth makes of it
// (at least double) taking at most half the room the file system of the
// topic's file `fd` has left. Decided before the file grows: a growth that
// fails for want of room would take all the room there is for a moment
// first. The error says which bound it passes.
TResult<void> growth_within_bounds(int fd, uint64_t slots, uint64_t current, uint64_t needed) {
    if (slots > kMaxGrownSlotBytes)
        return err(MemoryError::AllocationFailed{
            fmt::format("its slots would take {}, above the {} a topic's slots grow to",
                        sys::format_bytes_compact(slots), sys::format_bytes_compact(kMaxGrownSlotBytes))});
    if (needed <= current) return {};
    const uint64_t total = std::max(needed, current > UINT64_MAX / 2 ? UINT64_MAX : 2 * current);
    const std::optional<uint64_t> room = sys::file_system_room(fd);
    if (!room) return {};
    const std::string more = sys::format_bytes_compact(total - current);
    const std::string free = sys::format_bytes_compact(*room);
    // More than there is: the file system's own error, as the growth would
    // have met it.
    if (total - current > *room)
        return err(MemoryError::AllocationFailed{
            fmt::format("the topic would take {} more of /dev/shm, which has {} free", more, free), ENOSPC});
    if (total - current > *room / 2)
        return err(MemoryError::AllocationFailed{
            fmt::format("the topic would take {} more of /dev/shm, above half the {} it has free", more, free)});
    return {};
}

// Moves the slots below `h.growth_moved_down_to` from their places under a
// stride of `from` bytes to those under `to`, highest first, noting each
// slot moved. With `to` at least twice `from`, slot i >= 1 only moves up,
// past its own bytes and into the room of slots above it that have already
// moved, so a move begun again from the noted slot (its holder killed
// inside a memmove) copies the same bytes.
void move_slots(uint8_t* slots, TopicHeader& h, uint64_t capacity, uint64_t from, uint64_t to) noexcept {
    for (uint64_t i = std::min<uint64_t>(h.growth_moved_down_to.load(acquire), capacity); i-- > 1;) {
        std::memmove(slots + i * to, slots + i * from, from);
        h.growth_moved_down_to.store(static_cast<uint32_t>(i), release);
        stop_point(StopPoint::GrowthSlotMoved);
    }
}
}  // namespace

void finish_interrupted_growth(TopicHeader& h, const RingGeometry& g, uint8_t* slots) noexcept {
    const uint64_t from = h.growth_from_slot_size.load(acquire);
    if (from == 0) return;
    // The header is another process's writing: a move is finished only for
    // a geometry a growth makes (a slot at least twice the old one), else
    // the ring is left as it is and passed over.
    if (slots != nullptr && g.slot_size >= 2 * from && from >= kMinSerializedSlotSize)
        move_slots(slots, h, g.capacity, from, g.slot_size);
    h.growth_from_slot_size.store(0, release);
}

uint64_t grown_slot_size(uint64_t needed, uint64_t current) noexcept {
    const uint64_t v = needed + needed / 4;
    uint64_t candidate = 1;
    while (candidate < v + 16) candidate <<= 1;
    return std::max(candidate, 2 * current);
}

TResult<bool> auto_grow_slot_size(RingTopic& ring, uint64_t needed) {
    LocalState& l = ring.local();
    const uint64_t old_slot = l.slot_size;
    const uint64_t capacity = l.capacity;
    if (capacity == 0) return false;
    const bool co_located = l.co_located == 1;
    // The slot asked for leaves room to spare; where the bounds refuse it,
    // each half of it is tried in turn while it still places the message
    // and is at least twice the current slot (what moving the slots needs),
    // so a message that fits the largest slot the bounds allow is placed
    // whatever size the slots had grown to before it.
    const uint64_t least = std::max(needed + dispatch::kSerializedSlotOverhead, 2 * old_slot);
    uint64_t new_slot = grown_slot_size(needed, old_slot);
    auto file_length = [&](uint64_t slot) { return kRingOffset + (co_located ? 0 : 8 * capacity) + slot * capacity; };
    auto bounded = [&](uint64_t slot) -> TResult<void> {
        if (slot > UINT32_MAX)
            return err(ConfigError::Other{fmt::format("slots of {} bytes, above the 4 GiB a slot can hold", slot)});
        return growth_within_bounds(ring.region().fd(), slot * capacity, ring.region().len(), file_length(slot));
    };
    for (TResult<void> within = bounded(new_slot); !within.ok(); within = bounded(new_slot)) {
        if (new_slot / 2 < least) return err(std::move(within).error());
        new_slot /= 2;
    }
    const uint64_t total = file_length(new_slot);

    // The file and this mapping grow first: bytes past the old ring are used
    // by nobody, so the lock is held only while the slots move.
    if (auto grown = ring.region().grow(total); !grown.ok()) return err(std::move(grown).error());

    TopicHeader* h = &ring.header();
    BackendMigrator migrator(*h);
    if (!migrator.lock_for_change(ring.name(), ring.region().fd(), ring.region().path())) return false;
    const uint64_t published = h->slot_size.load(acquire);
    if (published >= new_slot || published != old_slot) {
        // Another participant grew the slots meanwhile: adopt its geometry.
        migrator.unlock();
        ring.handle_epoch_change();
        return true;
    }

    // Producers and consumers still on the old stride see the new slot size
    // from here on and keep out (slots_moving, serde_copy_intact); producers
    // that claimed a position just before publish it first. No
    // compare-and-swap can fence the slot size and the moves: the holding
    // becomes a change of the ring, which the others wait for while this
    // process lives (stopped or not) instead of taking it over.
    if (!migrator.change_ring(ring.region().path(), ring.region().fd())) return false;
    // The move's progress goes into the header before the new slot size, so
    // that a participant taking over from a holder killed anywhere below
    // finishes the move instead of leaving slots (and the spill records in
    // them) where the new stride never finds them.
    h->growth_moved_down_to.store(static_cast<uint32_t>(capacity), release);
    h->growth_from_slot_size.store(static_cast<uint32_t>(published), release);
    stop_point(StopPoint::GrowthSlotSize);
    h->slot_size.store(static_cast<uint32_t>(new_slot), release);  // pairs with RingGeometry::read
    // The head is read after the new slot size is out: a writer whose claim
    // comes later finds the slots growing when it looks again after its
    // claim (dispatch::claim_holds_stride, whose fence pairs with this one),
    // and writes nothing; one whose claim comes earlier is waited for here.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    stop_point(StopPoint::GrowthWaitForWriters);
    uint8_t* slots = reinterpret_cast<uint8_t*>(h) + kRingOffset + (co_located ? 0 : 8 * capacity);
    if (!wait_for_inflight_producers(*h, slots, published, capacity) &&
        unsettled_writer_may_write(ring, slots, published, capacity)) {
        // A writer that claimed a position may still be copying into it with
        // the old stride (stopped there, say): the slots stay where they are
        // until none can, and the message waits for a later send. The epoch
        // moves all the same: a handle that took the new slot size meanwhile
        // (one that joined the topic) takes the old one again.
        h->slot_size.store(static_cast<uint32_t>(published), release);
        h->growth_from_slot_size.store(0, release);
        migrator.commit_and_unlock();
        ring.handle_epoch_change();
        return false;
    }

    stop_point(StopPoint::GrowthMoveSlots);
    move_slots(slots, *h, capacity, published, new_slot);
    h->growth_from_slot_size.store(0, release);

    if (migrator.commit_and_unlock() == 0) {
        ring.handle_epoch_change();
        return false;
    }
    ring.handle_epoch_change();
    diag::log(diag::Level::Info, "tavik::topic", "Topic '{}': auto-grew slot_size {} → {} bytes ({} total SHM)",
              ring.name(), old_slot, new_slot, total);
    return true;
}

}  // namespace tavik
