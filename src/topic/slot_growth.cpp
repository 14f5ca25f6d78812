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
// Slots a growth gives a size of its own (the largest the bounds allow) are
// a multiple of this: each slot's sequence word stays aligned.
constexpr uint64_t kGrownSlotAlignment = 64;
uint64_t align_up(uint64_t bytes) noexcept {
    return bytes > UINT64_MAX - kGrownSlotAlignment ? UINT64_MAX - UINT64_MAX % kGrownSlotAlignment
                                                    : (bytes + kGrownSlotAlignment - 1) / kGrownSlotAlignment * kGrownSlotAlignment;
}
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
// file from the `current` bytes mapped to `needed`: the slots within
// kMaxGrownSlotBytes, and the file's growth taking at most half the room the
// file system of the topic's file `fd` has left. Decided before the file
// grows: a growth that fails for want of room would take all the room there
// is for a moment first. The error says which bound it passes.
TResult<void> growth_within_bounds(int fd, uint64_t slots, uint64_t current, uint64_t needed) {
    if (slots > kMaxGrownSlotBytes)
        return err(MemoryError::AllocationFailed{
            fmt::format("its slots would take {}, above the {} a topic's slots grow to",
                        sys::format_bytes_compact(slots), sys::format_bytes_compact(kMaxGrownSlotBytes))});
    if (needed <= current) return {};
    const std::optional<uint64_t> room = sys::file_system_room(fd);
    if (!room) return {};
    const std::string more = sys::format_bytes_compact(needed - current);
    const std::string free = sys::format_bytes_compact(*room);
    // More than there is: the file system's own error, as the growth would
    // have met it.
    if (needed - current > *room)
        return err(MemoryError::AllocationFailed{
            fmt::format("the topic would take {} more of /dev/shm, which has {} free", more, free), ENOSPC});
    if (needed - current > *room / 2)
        return err(MemoryError::AllocationFailed{
            fmt::format("the topic would take {} more of /dev/shm, above half the {} it has free", more, free)});
    return {};
}

// The largest slot size, a multiple of kGrownSlotAlignment, whose ring of
// `capacity` slots both bounds of growth_within_bounds allow: its file of
// `fixed` bytes before the slots and `capacity` slots, grown from the
// `current` bytes mapped. 0 when none does.
uint64_t largest_slot_within_bounds(int fd, uint64_t capacity, uint64_t fixed, uint64_t current) noexcept {
    uint64_t largest = std::min<uint64_t>(kMaxGrownSlotBytes / capacity, UINT32_MAX);
    if (const std::optional<uint64_t> room = sys::file_system_room(fd)) {
        const uint64_t file = current + *room / 2;
        largest = file <= fixed ? 0 : std::min(largest, (file - fixed) / capacity);
    }
    return largest - largest % kGrownSlotAlignment;
}

// Moves the slots of a ring of `capacity` slots from their places under a
// stride of `from` bytes to those under the larger `to`, from the highest
// byte down, noting its progress in `h.growth_moved_down_to` after each
// piece, so that a move begun again from the note (its holder killed inside
// a memmove) copies the same bytes. Slot i moves up by i x (to - from)
// bytes: its bytes go in pieces of at most that many, from its end down, so
// each piece lands only on bytes that have moved already and never on what
// it, or a piece after it, copies. Where `to` is at least twice `from`, each
// slot goes in one piece and the note is the lowest slot moved (as in a file
// an earlier runtime grew); otherwise it is the offset of the lowest byte
// moved (a ring of at most kMaxGrownSlotBytes keeps it below 2^32). Slot 0
// stays where it is.
void move_slots(uint8_t* slots, TopicHeader& h, uint64_t capacity, uint64_t from, uint64_t to) noexcept {
    const bool by_slot = to >= 2 * from;
    const uint64_t note = h.growth_moved_down_to.load(acquire);
    uint64_t below = by_slot ? std::min(note, capacity) * from : std::min(note, capacity * from);
    while (below > from) {
        const uint64_t slot = (below - 1) / from;
        const uint64_t shift = slot * (to - from);
        const uint64_t piece = std::min(below - slot * from, shift);
        below -= piece;
        std::memmove(slots + below + shift, slots + below, piece);
        h.growth_moved_down_to.store(static_cast<uint32_t>(by_slot ? below / from : below), release);
        stop_point(StopPoint::GrowthSlotMoved);
    }
}

// The note a move of the slots of a ring of `capacity` slots from `from` to
// `to` bytes starts from: nothing moved yet (see move_slots).
uint64_t nothing_moved(uint64_t capacity, uint64_t from, uint64_t to) noexcept {
    return to >= 2 * from ? capacity : capacity * from;
}
}  // namespace

void finish_interrupted_growth(TopicHeader& h, const RingGeometry& g, uint8_t* slots) noexcept {
    const uint64_t from = h.growth_from_slot_size.load(acquire);
    if (from == 0) return;
    // The header is another process's writing: a move is finished only for
    // a geometry a growth makes (a larger slot, whose note fits its word),
    // else the ring is left as it is and passed over.
    if (slots != nullptr && g.slot_size > from && from >= kMinSerializedSlotSize &&
        nothing_moved(g.capacity, from, g.slot_size) <= UINT32_MAX)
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
    // each half of it is tried in turn while it still places the message,
    // and then the largest slot the bounds allow, so that a message that
    // the largest slots within them hold is placed whatever size the slots
    // had grown to before it.
    const uint64_t least = std::max(align_up(needed + dispatch::kSerializedSlotOverhead), old_slot + 1);
    const uint64_t fixed = kRingOffset + (co_located ? 0 : 8 * capacity);
    auto file_length = [&](uint64_t slot) { return fixed + slot * capacity; };
    auto bounded = [&](uint64_t slot) -> TResult<void> {
        if (slot > UINT32_MAX)
            return err(ConfigError::Other{fmt::format("slots of {} bytes, above the 4 GiB a slot can hold", slot)});
        return growth_within_bounds(ring.region().fd(), slot * capacity, ring.region().len(), file_length(slot));
    };
    uint64_t new_slot = grown_slot_size(needed, old_slot);
    TResult<void> within = bounded(new_slot);
    while (!within.ok() && new_slot / 2 >= least) {
        new_slot /= 2;
        within = bounded(new_slot);
    }
    if (!within.ok()) {
        // Where none holds it within them either, the refusal of the
        // smallest of those slots says which bound the message passes.
        const uint64_t largest = largest_slot_within_bounds(ring.region().fd(), capacity, fixed, ring.region().len());
        if (largest < least || !bounded(largest).ok()) return err(std::move(within).error());
        new_slot = largest;
    }
    const uint64_t total = file_length(new_slot);

    // The file and this mapping grow first: bytes past the old ring are used
    // by nobody, so the lock is held only while the slots move.
    if (auto grown = ring.region().grow(total, total); !grown.ok()) return err(std::move(grown).error());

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
    h->growth_moved_down_to.store(static_cast<uint32_t>(nothing_moved(capacity, published, new_slot)), release);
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
