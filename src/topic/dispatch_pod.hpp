// Ring slot routines for plain values: the value's memory image is copied
// into and out of the slot. One copy per message type T (its size is known at
// compile time, so the copies inline); none of them allocates.
//
//   send_mp_pod        many producers (modes 0, 7, 9): claim the header head
//                      by compare-and-swap, copy, publish the sequence word.
//   send_sp_pod        one producer (mode 8).
//   send_pod_broadcast broadcast (mode 6): fetch-and-add on the head, never
//                      full; the slot is marked while it is written, by one
//                      writer at a time.
//   recv_mpsc_pod      one consumer (modes 0, 7, 9); publishes its tail once
//                      every half ring.
//   recv_spmc_pod      competing consumers (mode 8).
//   recv_pod_broadcast every consumer reads every message with its own tail.
//   recv_newest_pod    the single consumer or a broadcast reader of a ring
//                      that keeps its newest values (pool-backed topics),
//                      and a subscriber beside the single consumer
//                      (RingTopic::reads_beside) of any ring.
//
// The start-of-call epoch check is the caller's (Topic); each routine ends
// with the handle's operation bookkeeping (RingTopic::count_operation).
#pragma once

#include <concepts>
#include <cstring>
#include <optional>
#include <type_traits>

#include "topic/dispatch.hpp"

namespace tavik::dispatch {

// A plain type may say which bytes of its memory image a slot needs: one with
// `write_to_slot` and `read_from_slot` (GenericMessage, whose areas are mostly
// unused) is copied through them.
template <class T>
concept SlotCopied = requires(uint8_t* dst, const uint8_t* src, const T& v, T& out) {
    T::write_to_slot(dst, v);
    T::read_from_slot(src, out);
};

template <class T>
inline void copy_in(uint8_t* dst, const T& v) noexcept {
    static_assert(std::is_trivially_copyable_v<T>);
    if constexpr (SlotCopied<T>) {
        T::write_to_slot(dst, v);
    } else {
        std::memcpy(dst, &v, sizeof(T));
    }
}
template <class T>
inline T copy_out(const uint8_t* src) noexcept {
    stop_point(StopPoint::ReceiveFound);
    if constexpr (SlotCopied<T>) {
        T v{};
        T::read_from_slot(src, v);
        return v;
    } else {
        T v;
        std::memcpy(static_cast<void*>(&v), src, sizeof(T));
        return v;
    }
}
// The same into the caller's optional, so a large value is not copied again
// on its way out.
template <class T>
inline void copy_out_into(std::optional<T>& out, const uint8_t* src) noexcept {
    if constexpr (SlotCopied<T>) {
        stop_point(StopPoint::ReceiveFound);
        T::read_from_slot(src, out.emplace());
    } else {
        out.emplace(copy_out<T>(src));
    }
}


// Writes `v` at position `p` and publishes it. `mark`: set the writing mark
// first (co-located slots of a one-producer or loopback writer).
template <class T>
inline void write_pod(LocalState& l, uint64_t p, const T& v, bool mark) noexcept {
    const uint64_t i = p & l.mask;
    auto& seq = pod_sequence(l, i);
    if (mark) {
        seq.store((p + 1) | kWritingMark, std::memory_order_relaxed);
        // The mark is visible before any byte of the new value.
        std::atomic_thread_fence(std::memory_order_seq_cst);
    }
    copy_in(pod_payload(l, i), v);
    // Pairs with the acquire load of the sequence word by readers.
    seq.store(p + 1, std::memory_order_release);
}

// A many-producer writer that claimed position `p` marks its slot (see
// mark_claimed_slot), writes `v` there and publishes it; unless it may not
// mark the slot, or lets its position go once it marked it
// (keeps_its_position): then it writes nothing and answers false.
template <class T>
inline bool write_claimed_pod(RingTopic& r, uint64_t p, const T& v) noexcept {
    LocalState& l = r.local();
    uint64_t replaced = 0;
    auto& seq = pod_sequence(l, p & l.mask);
    if (!mark_claimed_slot(r, seq, p, replaced) || !keeps_its_position(r, seq, p)) return false;
    stop_point(StopPoint::SendSlotMarked);
    write_pod(l, p, v, false);
    return true;
}

// A broadcast writer that marked the slot of position `p` (sequence word
// `seq`) copies `v` in and publishes it, unless the slot was taken over from
// it meanwhile (it was stopped there for so long): then it writes nothing
// and answers false.
template <class T>
inline bool write_marked_broadcast_slot(const LocalState& l, std::atomic<uint64_t>& seq, uint64_t p,
                                        const T& v) noexcept {
    if (seq.load(std::memory_order_relaxed) != ((p + 1) | kWritingMark)) return false;
    copy_in(pod_payload(l, p & l.mask), v);
    publish_broadcast_slot(seq, p);
    return true;
}

template <class T>
bool send_mp_pod(RingTopic& r, const T& v) {
    LocalState& l = r.local();
    TopicHeader& h = *l.header;
    for (int attempt = 0; attempt < kClaimAttempts; ++attempt) {
        uint64_t p = h.head.load(std::memory_order_acquire);
        if (ring_full(l, p)) {
            done_placing(l);
            return false;
        }
        if (claim_position(l, p)) {
            l.head = p + 1;
            stop_point(StopPoint::SendPositionClaimed);
            const bool written = write_claimed_pod(r, p, v);
            done_placing(l);
            if (!written) [[unlikely]] {
                // Not written: where the slot was written already, a head
                // written over (moved back) is put right.
                r.raise_head_past_ring();
                return false;
            }
            r.count_operation();
            return true;
        }
        spin_hint();
    }
    done_placing(l);
    warn_claim_cas_exhausted(r);
    return false;
}

template <class T>
bool send_sp_pod(RingTopic& r, const T& v) {
    LocalState& l = r.local();
    const uint64_t p = l.head;
    if (ring_full(l, p)) return false;
    write_pod(l, p, v, l.stride != 0);
    l.head = p + 1;
    // Pairs with the acquire loads of the head by consumers.
    l.header->head.store(p + 1, std::memory_order_release);
    r.count_operation();
    return true;
}

template <class T>
bool send_pod_broadcast(RingTopic& r, const T& v) {
    LocalState& l = r.local();
    const uint64_t p = take_broadcast_position(l);
    if (p >= kPositionLimit) [[unlikely]] {
        // A head planted there: no reader comes to such a position (the
        // cursors are put right first), so nothing is placed at it.
        done_placing(l);
        r.gave_up_position = true;
        return false;
    }
    stop_point(StopPoint::SendPositionClaimed);
    auto& seq = pod_sequence(l, p & l.mask);
    // A send whose slot a later lap already took, or that met an earlier
    // lap's writer still in it, gives its position up (readers pass it over,
    // uncounted): not sent, and the caller's retry takes the next position.
    r.gave_up_position = !mark_broadcast_slot(r, seq, p);
    if (!r.gave_up_position) {
        stop_point(StopPoint::SendSlotMarked);
        r.gave_up_position = !write_marked_broadcast_slot(l, seq, p, v);
    }
    if (r.gave_up_position) drop_broadcast_gap(l, p);
    done_placing(l);
    l.head = p + 1;
    r.count_operation();
    return !r.gave_up_position;
}

template <class T>
std::optional<T> recv_mpsc_pod(RingTopic& r) {
    LocalState& l = r.local();
    const uint64_t t = l.tail;
    std::optional<T> v;  // every path returns it: built in the caller's storage
    if (!message_at(r, t)) {
        free_read_places(l, t);
        return v;
    }
    auto& seq = pod_sequence(l, t & l.mask);
    const uint64_t s = seq.load(std::memory_order_acquire);
    if (s == t + 1) {
        copy_out_into(v, pod_payload(l, t & l.mask));
        // Only a writer of a later lap changes the word now, which it marks
        // before it copies: one that did so during the copy (this consumer
        // was held so long that its senders let the oldest go) lapped it.
        if (!sequence_unchanged(seq, s)) [[unlikely]] {
            v.reset();
            skip_lapped(r);
            return v;
        }
        advance_consumer_tail(l, t);
        r.count_operation();
        return v;
    }
    slot_not_published(r, s, t);
    return v;
}

template <class T>
std::optional<T> recv_spmc_pod(RingTopic& r) {
    LocalState& l = r.local();
    TopicHeader& h = *l.header;
    uint64_t t = h.tail.load(std::memory_order_acquire);
    for (int attempt = 0; attempt <= kCompetingClaimAttempts; ++attempt) {
        if (l.head == t || l.head - t > l.capacity) {
            l.head = h.head.load(std::memory_order_acquire);
            if (l.head == t || l.head - t > l.capacity) {
                r.count_empty_receive(true, false);
                return std::nullopt;
            }
        }
        if (attempt == kCompetingClaimAttempts) break;
        if (h.tail.compare_exchange_weak(t, t + 1, std::memory_order_relaxed, std::memory_order_relaxed)) {
            const uint64_t i = t & l.mask;
            auto& seq = pod_sequence(l, i);
            const uint64_t s = seq.load(std::memory_order_acquire);
            T v = copy_out<T>(pod_payload(l, i));
            l.tail = t + 1;
            // The tail moved before the copy, so a producer may already reuse
            // the slot: a copy that a writer overlapped is dropped and counted.
            if (s != t + 1 || !sequence_unchanged(seq, s) || !no_later_lap_claimed(l, t)) {
                r.count_missed_at(t);
                return std::nullopt;
            }
            r.count_operation();
            return v;
        }
        spin_hint();
    }
    return std::nullopt;
}

template <class T>
std::optional<T> recv_pod_broadcast(RingTopic& r) {
    LocalState& l = r.local();
    const uint64_t t = l.tail;
    if (!message_at(r, t)) return std::nullopt;
    if (l.head - t > l.capacity) {
        skip_lapped_broadcast(r);
        return std::nullopt;
    }
    auto& seq = pod_sequence(l, t & l.mask);
    const uint64_t s = seq.load(std::memory_order_acquire);
    if (s != t + 1) {
        // A later lap's (marked or written): lapped. Else the writer is not
        // done, or gave the position up, which is passed over at once; one
        // killed or stopped before it published is passed over after its
        // lease, so the messages behind it still arrive. Writers go on
        // meanwhile: a reader they lapped moves on at once.
        if (sequence_position(s) > t + 1 || lapped_while_waiting(r, t)) {
            skip_lapped_broadcast(r);
        } else {
            pass_unwritten_broadcast_position(r, seq);
        }
        return std::nullopt;
    }
    T v = copy_out<T>(pod_payload(l, t & l.mask));
    if (!sequence_unchanged(seq, s)) {
        // A writer of a later lap took the slot during the copy.
        skip_lapped_broadcast(r);
        return std::nullopt;
    }
    l.tail = t + 1;
    r.count_operation();
    return v;
}

// Passes of recv_newest_pod: each one returns or moves the reader past
// overwritten messages; a writer that laps the reader on every pass is left
// for the next call.
inline constexpr int kNewestReadPasses = 4;

// Who reads with recv_newest_pod.
enum class NewestReader : uint8_t {
    Consumer,   // the single consumer: it publishes its tail
    Broadcast,  // a broadcast reader (mode 6): its position is its own
    Beside,     // a subscriber beside the single consumer: its position is
                // its own, it frees no place and marks no slot
};

// A ring that keeps its newest values is written over its oldest messages
// whether or not they were read (a full ring's send discards the oldest, a
// broadcast send never waits), so a reader may be lapped at any time: every
// copy is checked against a writer of a later lap, and a lapped reader moves
// on at once to the oldest message the ring still holds, counting the
// overwritten ones as missed. A subscriber beside the single consumer reads
// any ring so: the places it has read are freed only by that consumer.
template <class T>
std::optional<T> recv_newest_pod(RingTopic& r, NewestReader reader) {
    LocalState& l = r.local();
    std::optional<T> v;  // every path returns it: built in the caller's storage
    // A lapped reader moves to the oldest message held (a broadcast reader
    // counts only the positions passed over that held a message).
    auto skip = [&r, reader] {
        if (reader == NewestReader::Broadcast) {
            skip_lapped_broadcast(r, true);
        } else {
            skip_to_oldest_held(r);
        }
    };
    for (int pass = 0; pass < kNewestReadPasses; ++pass) {
        const uint64_t t = l.tail;
        if (!message_at(r, t)) {
            if (reader == NewestReader::Consumer) free_read_places(l, t);
            if (reader == NewestReader::Beside) r.settle_beside_reading();
            return v;
        }
        if (l.head - t > l.capacity) {
            skip();
            continue;
        }
        auto& seq = pod_sequence(l, t & l.mask);
        const uint64_t s = seq.load(std::memory_order_acquire);
        if (s == t + 1) {
            copy_out_into(v, pod_payload(l, t & l.mask));
            if (sequence_unchanged(seq, s) && no_later_lap_claimed(l, t)) {
                if (reader == NewestReader::Consumer) {
                    advance_consumer_tail(l, t);
                } else {
                    l.tail = t + 1;
                }
                r.last_read = t;
                r.count_operation();
                return v;
            }
            v.reset();  // a writer of a later lap overlapped the copy
            skip();
            continue;
        }
        if (sequence_position(s) > t + 1) {
            skip();
            continue;
        }
        // The writer is not done; one killed or stopped before it published
        // is passed over after its lease, and a position its writer gave up
        // at once, so the messages behind it still arrive. A reader that
        // writers lapped meanwhile moves on at once.
        if (lapped_while_waiting(r, t)) {
            skip();
            continue;
        }
        if (reader == NewestReader::Broadcast) {
            pass_unwritten_broadcast_position(r, seq, true);
        } else {
            claimed_slot_escape(r, reader == NewestReader::Consumer);
        }
        return v;
    }
    return v;
}

}  // namespace tavik::dispatch
