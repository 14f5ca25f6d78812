// Ring slot routines for serialized values: the message travels in the
// compact encoding, measured first and then written straight into the slot
// after its sequence word and length, or into a pool region.
//
//   send_mp_serde   many producers (modes 0, 7, 9)
//   send_sp_serde   one producer (mode 8)
//   recv_mpsc_serde one consumer (modes 0, 7, 9)
//   recv_spmc_serde competing consumers (mode 8)
//
// An encoding above 4096 bytes is spilled to the topic's pool and the slot
// carries the spill record (spill.hpp); when spilling fails it is stored
// inline if it fits. An encoding that does not fit the slot asks for a larger
// slot size (auto_grow_slot_size) and is reported not sent; the caller's
// retry uses the new geometry. A slot that cannot be read (length beyond the
// slot, bytes that do not decode, an unreadable spill) is skipped and counted
// as missed.
//
// A spill record is owned by the ring position until someone takes it over
// (take_spilled_slot): the consumer that reads it, or the producer that
// reuses its slot (release_replaced_spill), which gives back the reference of
// a record nobody read. A record that cannot be placed is released at once.
#pragma once

#include <cstring>
#include <optional>
#include <span>

#include "core/compact.hpp"
#include "topic/dispatch.hpp"
#include "topic/encoding.hpp"
#include "topic/slot_growth.hpp"
#include "topic/spill.hpp"

namespace tavik::dispatch {

// Where an encoded message goes: into the slot, into the topic's pool
// (written there now; `spilled` then holds the record), or nowhere (the slot
// grew or cannot hold it).
enum class SerdePlacement : uint8_t { Inline, Spilled, NotSent };
SerdePlacement place_encoded(RingTopic& r, const Encoding& encoding, SpillRecord& spilled);

// Writes the length and the encoding into the slot of position `p`, then a
// full fence.
void write_serde_inline(LocalState& l, uint64_t p, const Encoding& encoding) noexcept;
// Writes the spill record into the slot of position `p`, then a full fence.
void write_serde_spilled(LocalState& l, uint64_t p, const SpillRecord& record) noexcept;

// A producer that marked slot `i` over the word `replaced`: an unread spill
// record the slot still holds (the word's message was published, and nobody
// took it) is its to give back, its word taken by the mark.
void release_replaced_spill(RingTopic& r, uint64_t i, uint64_t replaced) noexcept;

template <class T>
std::optional<T> decode_bytes(std::span<const uint8_t> bytes) {
    compact::Reader rd(bytes);
    T v = T::decode(rd);
    if (!rd.ok()) return std::nullopt;
    return v;
}

// Whether the slots stand where this handle reads them, once it has read a
// slot's sequence word (or bytes): the migration lock is free, and the
// header's epoch and slot size are still the ones this handle reads with,
// with no growth noted. A growth holds the lock from before it notes itself
// and publishes the new slot size until after it moved the slots and raised
// the epoch, so whatever was read at a place a growth moved another slot to
// fails this check. A reader decides nothing from a slot that fails it (that
// it holds a message, that a later lap took it, that its writer gave it up
// or is still on its way): it reads the slot again under the geometry in
// force.
inline bool slots_in_force(const LocalState& l) noexcept {
    // Orders the reads of the slot before the re-reads below.
    std::atomic_thread_fence(std::memory_order_acquire);
    const TopicHeader& h = *l.header;
    return h.migration_lock.load(std::memory_order_relaxed) == 0 &&
           h.epoch.load(std::memory_order_relaxed) == l.epoch &&
           h.slot_size.load(std::memory_order_relaxed) == l.slot_size &&
           h.growth_from_slot_size.load(std::memory_order_relaxed) == 0;
}

// After copying from the slot of position `t` whose sequence word read `s`:
// whether the copy is whole. The word must still read `s`, and the slots
// must stand where this handle reads them (slots_in_force), so a copy that
// overlapped a growth's move always fails this check.
inline bool serde_copy_intact(const LocalState& l, std::atomic<uint64_t>& seq, uint64_t s) noexcept {
    return slots_in_force(l) && seq.load(std::memory_order_relaxed) == s;
}

// What reading one serialized slot gave.
template <class T>
struct SerdeRead {
    bool retry = false;      // the copy may be torn: nothing consumed, read again
    std::optional<T> value;  // the message; nothing for a slot that cannot be read
};

// Reads the complete slot at position `t` whose sequence word read `s`. The
// bytes are copied out of the ring and checked before they are decoded. A
// spilled message is taken over and read (consuming the record) when
// `consume`, else read leaving the record to its owner. A slot that cannot
// be read gives nothing (and no retry): a consumer counts it as missed.
// (Each result is built in place: no message is moved on its way out.)
template <class T>
SerdeRead<T> read_serde_slot(RingTopic& r, uint64_t t, uint64_t s, bool consume) {
    const LocalState& l = r.local();
    auto& seq = serde_sequence(l, t & l.mask);
    const uint8_t* slot = serde_slot(l, t & l.mask);
    stop_point(StopPoint::ReceiveFound);
    uint64_t n = 0;
    std::memcpy(&n, slot + 8, sizeof n);
    if (n == kSpillMarker) {
        const SpillRecord rec = SpillRecord::read(slot + 8);
        if (!serde_copy_intact(l, seq, s)) return {true, std::nullopt};
        // A pool this process cannot open now, for want of a resource, leaves
        // the message where it is: the call reports why, a later one reads it.
        if (!r.hold_spill_pool() && r.open_failed()) return {true, std::nullopt};
        if (!consume) return {false, read_spilled_retained<T>(rec, r)};
        // A producer reused the slot first.
        if (s != t + 1 || !take_spilled_slot(seq, s)) return {};
        // Nothing when its pool cannot be used (a file of another pool, a
        // damaged one) or does not hold what the record names: lost, as in a
        // fan-out channel.
        return {false, read_spilled_message<T>(rec, r)};
    }
    if (n > serde_payload_capacity(l)) return {!serde_copy_intact(l, seq, s), std::nullopt};
    r.scratch.assign(slot + kSerializedSlotOverhead, slot + kSerializedSlotOverhead + n);
    if (!serde_copy_intact(l, seq, s)) return {true, std::nullopt};
    return {false, decode_bytes<T>(r.scratch)};
}

// A producer that claimed position `p`: marks its slot (mark_claimed_slot),
// gives back the reference of an unread spill record the earlier lap's
// message it replaced still owned, writes the placed message (the encoding
// or the spill record) and publishes the slot's sequence word, which also
// tells read_latest that the slot is complete. False, writing nothing, when
// it may not mark the slot, or lets its position go once it marked it
// (keeps_its_position).
inline bool write_serde(RingTopic& r, uint64_t p, SerdePlacement placement, const SpillRecord& spilled,
                        const Encoding& encoding) noexcept {
    LocalState& l = r.local();
    auto& seq = serde_sequence(l, p & l.mask);
    uint64_t replaced = 0;
    if (!mark_claimed_slot(r, seq, p, replaced)) return false;
    // The spill record of the message its mark replaced is its own to give
    // back, whether or not it then keeps the position.
    release_replaced_spill(r, p & l.mask, replaced);
    if (!keeps_its_position(r, seq, p)) return false;
    stop_point(StopPoint::SendSlotMarked);
    if (placement == SerdePlacement::Spilled) {
        write_serde_spilled(l, p, spilled);
    } else {
        write_serde_inline(l, p, encoding);
    }
    // Pairs with the acquire load of the sequence word by readers.
    seq.store(p + 1, std::memory_order_release);
    if (placement == SerdePlacement::Spilled) spill_record_placed(r, spilled);
    return true;
}

// Whether a slot-size growth is moving the slots: it notes the size it
// grows from and publishes the new slot size before it moves them, and
// producers stay out until they have taken the stride the growth left (one
// that took the new size before the slots moved, a handle that joined
// meanwhile, included).
inline bool slots_moving(const LocalState& l) noexcept {
    const TopicHeader& h = *l.header;
    return h.slot_size.load(std::memory_order_acquire) != l.slot_size ||
           h.growth_from_slot_size.load(std::memory_order_acquire) != 0;
}

// A many-producer writer that claimed a position of a serialized ring looks
// again, after its claim, whether it may write it with the stride it holds:
// no growth is under way, and the header's slot size is still the one it
// took. (Slots only grow, and a growth that backs out puts back the size the
// slots still have, so an equal size is the same stride. The epoch is left
// out: it also moves with the topic's mode, and a publisher that has not
// followed a mode change yet still writes the ring, which every subscriber
// reads.) A growth notes itself and publishes the new slot size, then, after
// a full fence, reads the head and waits for the positions claimed below it
// before it moves a slot; the writer claims, then, after a full fence, reads
// the slot size. One of the two sees the other: a claim the growth did not
// wait for finds the slots moving, or moved, and its writer writes nothing
// (withdraw_position).
inline bool claim_holds_stride(const LocalState& l) noexcept {
    std::atomic_thread_fence(std::memory_order_seq_cst);
    const TopicHeader& h = *l.header;
    return h.growth_from_slot_size.load(std::memory_order_relaxed) == 0 &&
           h.slot_size.load(std::memory_order_relaxed) == l.slot_size;
}

// Gives up claimed position `p` unwritten: named in the writer's claim line
// as withdrawn before the line names nothing (done_placing), so that a
// growth waiting for it moves on, and the reader that comes to it passes it
// over without counting it, as a position given up (position_withdrawn).
// The line holds one such note: the writer lets the position go in its slot
// before it claims another (settle_withdrawn_position).
inline void withdraw_position(const LocalState& l, uint64_t p) noexcept {
    l.withdrawn->store(p + 1, std::memory_order_release);
}

// Whether the writer may claim a position: its last withdrawal, if any, is
// let go in its slot first (let_go_withdrawn_position).
inline bool settle_withdrawn_position(RingTopic& r) noexcept {
    if (r.local().withdrawn->load(std::memory_order_relaxed) == 0) [[likely]]
        return true;
    return let_go_withdrawn_position(r);
}

template <class T>
bool encode_into_scratch(RingTopic& r, const T& v) {
    r.scratch.resize(0);
    if (r.scratch.capacity() < 256) r.scratch.reserve(256);
    compact::Writer w(r.scratch);
    // GCC 12 reports a false out-of-bounds write in the vector growth inlined
    // from the encoder.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Warray-bounds"
#pragma GCC diagnostic ignored "-Wstringop-overflow"
    v.encode(w);
#pragma GCC diagnostic pop
    return true;
}

template <class T>
bool send_mp_serde(RingTopic& r, const T& v) {
    const Encoding encoding = Encoding::of(v);
    LocalState& l = r.local();
    TopicHeader& h = *l.header;
    uint64_t p = h.head.load(std::memory_order_acquire);
    if (ring_full(l, p)) return false;
    if (!settle_withdrawn_position(r)) return false;
    SpillRecord spilled;
    const SerdePlacement placement = place_encoded(r, encoding, spilled);
    if (placement == SerdePlacement::NotSent) return false;
    for (int attempt = 0; attempt < kClaimAttempts; ++attempt) {
        if (ring_full(l, p) || slots_moving(l)) break;
        if (claim_position(l, p)) {
            l.head = p + 1;
            stop_point(StopPoint::SendPositionClaimed);
            if (!claim_holds_stride(l)) {
                withdraw_position(l, p);
                break;
            }
            const bool written = write_serde(r, p, placement, spilled, encoding);
            done_placing(l);
            if (!written) {
                // Written already: a head written over (moved back) is put right.
                r.raise_head_past_ring();
                break;
            }
            r.count_operation();
            return true;
        }
        spin_hint();
        if (attempt + 1 == kClaimAttempts) warn_claim_cas_exhausted(r);
    }
    done_placing(l);
    // Never placed: nobody will read the record.
    if (placement == SerdePlacement::Spilled) release_spill_record(r, spilled);
    return false;
}

template <class T>
bool send_sp_serde(RingTopic& r, const T& v) {
    const Encoding encoding = Encoding::of(v);
    LocalState& l = r.local();
    const uint64_t p = l.head;
    if (ring_full(l, p) || slots_moving(l)) return false;
    SpillRecord spilled;
    const SerdePlacement placement = place_encoded(r, encoding, spilled);
    if (placement == SerdePlacement::NotSent) return false;
    const bool written = write_serde(r, p, placement, spilled, encoding);
    if (!written && placement == SerdePlacement::Spilled) release_spill_record(r, spilled);
    l.head = p + 1;
    // Pairs with the acquire loads of the head by consumers.
    l.header->head.store(p + 1, std::memory_order_release);
    if (!written) return false;
    r.count_operation();
    return true;
}

template <class T>
std::optional<T> recv_mpsc_serde(RingTopic& r) {
    LocalState& l = r.local();
    const uint64_t t = l.tail;
    if (!message_at(r, t)) {
        free_read_places(l, t);
        return std::nullopt;
    }
    const uint64_t s = serde_sequence(l, t & l.mask).load(std::memory_order_acquire);
    if (s == t + 1) {
        // A spilled message is taken over only by the topic's one subscriber:
        // one reading beside it (RingTopic::reads_beside) may still come to
        // it, and the writer of the slot's next lap gives its room back.
        SerdeRead<T> got =
            read_serde_slot<T>(r, t, s, l.header->subscriber_count.load(std::memory_order_relaxed) <= 1);
        if (got.retry) {
            r.note_unsettled_slots();
            return std::nullopt;
        }
        r.slots_settled();
        if (!got.value) r.count_missed_at(t);  // a slot that cannot be read
        advance_consumer_tail(l, t);
        r.count_operation();
        return std::move(got.value);
    }
    // A word read where a growth may have moved another slot says nothing
    // of this position: read again under the geometry in force.
    if (!slots_in_force(l)) {
        r.note_unsettled_slots();
        return std::nullopt;
    }
    slot_not_published(r, s, t);
    return std::nullopt;
}

// The position a competing consumer took from the shared tail and could not
// read while a growth moved the slots (RingTopic::taken_unread): read under
// the geometry in force, whatever the routine now; one a later lap wrote
// over meanwhile, or that cannot be read, is counted as missed.
template <class T>
std::optional<T> read_taken_position(RingTopic& r) {
    LocalState& l = r.local();
    const uint64_t t = r.taken_unread - 1;
    if (!slots_in_force(l)) {
        r.note_unsettled_slots();
        return std::nullopt;
    }
    const uint64_t s = serde_sequence(l, t & l.mask).load(std::memory_order_acquire);
    SerdeRead<T> got;
    if (s == t + 1) got = read_serde_slot<T>(r, t, s, true);
    if (got.retry && !slots_in_force(l)) {
        r.note_unsettled_slots();
        return std::nullopt;
    }
    r.taken_unread = 0;
    if (got.retry || !got.value || !no_later_lap_claimed(l, t)) {
        r.count_missed_at(t);
        return std::nullopt;
    }
    r.count_operation();
    return std::move(got.value);
}

template <class T>
std::optional<T> recv_spmc_serde(RingTopic& r) {
    LocalState& l = r.local();
    TopicHeader& h = *l.header;
    // No position is taken while the slots are not where this handle reads
    // them.
    if (!slots_in_force(l)) {
        r.note_unsettled_slots();
        return std::nullopt;
    }
    uint64_t t = h.tail.load(std::memory_order_acquire);
    if (l.head == t || l.head - t > l.capacity) {
        l.head = h.head.load(std::memory_order_acquire);
        if (l.head == t || l.head - t > l.capacity) {
            r.count_empty_receive();
            return std::nullopt;
        }
    }
    if (!h.tail.compare_exchange_strong(t, t + 1, std::memory_order_relaxed, std::memory_order_relaxed))
        return std::nullopt;
    // The tail already moved, so a producer may reuse the slot while it is
    // read: a copy that cannot be trusted is dropped and counted.
    const uint64_t s = serde_sequence(l, t & l.mask).load(std::memory_order_acquire);
    l.tail = t + 1;
    SerdeRead<T> got = read_serde_slot<T>(r, t, s, true);
    if (got.retry && !slots_in_force(l)) {
        // A growth began to move the slots after the look above: the
        // position is this consumer's, read once they stand still.
        r.taken_unread = t + 1;
        r.note_unsettled_slots();
        return std::nullopt;
    }
    if (!got.retry && !got.value) {
        r.count_missed_at(t);  // a slot that cannot be read
        return std::nullopt;
    }
    if (got.retry || !no_later_lap_claimed(l, t)) {
        r.count_missed_at(t);
        return std::nullopt;
    }
    r.count_operation();
    return std::move(got.value);
}

}  // namespace tavik::dispatch
