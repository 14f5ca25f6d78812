// Fan-out routines (modes 10 and 11): every publisher endpoint writes each
// message into its own channel of every live subscriber endpoint; every
// subscriber endpoint polls its channels of the live publishers, starting at
// a rotating cursor. Each channel has one writer and one reader, so no
// compare-and-swap is needed; a channel is never full: a slow subscriber is
// lapped and loses the oldest messages, counted as missed.
//
// Serialized messages above 4096 bytes are spilled to the topic's pool; each
// channel position their record is written to holds a reference of its own,
// which the subscriber that reads it gives back (fanout_spills.hpp).
//
// A switch of mode reaches each handle at its own time, so for a while some
// publishers still write to the topic's ring and others to the channels. A
// subscriber of a serialized topic holds its endpoint from the moment it
// subscribed, whatever the mode (RingTopic::ensure_role), and reads both: in
// fan-out mode what is left in the ring first (fanout_read_ring), outside it
// what is left in its channels first (fanout_read_channels, from recv_once).
// A ring position a fan-out subscriber cannot read yet holds its channels
// back for a little while only; once they are read, what the ring still held
// unread is passed over (dispatch.hpp, ring_holds_channels_back), so no
// publisher's older message comes after a newer one.
#pragma once

#include <cstring>
#include <optional>

#include "sys/diag.hpp"
#include "topic/dispatch_pod.hpp"
#include "topic/dispatch_serde.hpp"
#include "topic/fanout_region.hpp"
#include "topic/fanout_spills.hpp"
#include "topic/keepalive.hpp"
#include "topic/spill.hpp"

namespace tavik::dispatch {

inline constexpr int kFanoutReadAttempts = 16;

// Writes one message into the channel of publisher endpoint `p` (this
// handle's) to subscriber `s` through `fill` (which gets the slot), at the
// endpoint's own position: a head another process wrote over is put right.
template <class Fill>
void fanout_write(ShmFanoutRing& f, uint32_t p, uint32_t s, Fill&& fill) {
    const FanoutChannel ch = f.channel(p, s);
    const uint64_t mask = f.mask();
    const uint64_t h = f.write_position(s);
    auto& seq = ch.sequences[h & mask];
    seq.store(2 * h + 1, std::memory_order_relaxed);
    // The writing mark is visible before any byte of the new message.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    stop_point(StopPoint::SendSlotMarked);
    fill(ch.slot(h & mask, f.slot_size()));
    // Pairs with the acquire loads of the sequence word by the subscriber.
    seq.store(2 * h, std::memory_order_release);
    // Pairs with the acquire load of the head by the subscriber.
    ch.cursors->head.store(h + 1, std::memory_order_release);
    f.wrote(s);
}

// How many live subscribers' channels one message was written to, and how
// many it could not be written to (a channel that cannot be reserved or
// mapped, or whose slot is too small) of subscribers a live process holds
// (ShmFanoutRing::held_subscribers).
struct FanoutWrite {
    uint32_t written = 0;
    uint32_t refused = 0;
};

// Writes [u32 n][bytes] into every live subscriber's channel it can.
FanoutWrite fanout_write_bytes(RingTopic& r, ShmFanoutRing& f, uint32_t p, uint64_t live, const uint8_t* bytes,
                               uint32_t n);

// The endpoint-exhaustion warning of a publisher or subscriber.
void warn_endpoints_exhausted(const RingTopic& r, bool publisher);

// Says once per process on standard error why a channel of `f` was refused
// (what ran out, and how much the topic needs), if one was since the last
// call; `publisher` tells whose messages are then counted, and where.
void report_channel_failure(const RingTopic& r, ShmFanoutRing& f, bool publisher);

// What a channel slot of `r`'s topic holds at most, its tiers included
// (fanout_layout.hpp): as much as the topic's ring slots hold, or may grow
// to (kMaxGrownSlotBytes in all), so the channels carry every message the
// ring would; to a subscriber, what any publisher's ring slots may hold (at
// most kMaxSlotSize when the topic was made).
uint64_t channel_slot_limit(const RingTopic& r, const ShmFanoutRing& f, bool publisher);
// Whether a slot of `f`, doubled by tiers up to `limit` bytes, holds `bytes`.
bool channel_slot_holds(const ShmFanoutRing& f, uint64_t bytes, uint64_t limit);

// A serialized message of `n` encoded bytes (in the scratch buffer) above the
// inline limit: spilled, its record written to every live subscriber; or,
// when the spill fails, inline, its slots going on into the channels' tiers
// as far as channel_slot_limit allows, else refused to every subscriber
// (report_unspilled says why).
FanoutWrite fanout_send_large(RingTopic& r, ShmFanoutRing& f, uint32_t p, uint64_t live);

// Says once per process on standard error that a message of `bytes` encoded
// bytes, larger than a channel's slot grows to (`limit`), could not be
// spilled (`cause`, with what to do about a resource that ran out) and is
// counted as dropped.
void report_unspilled(const RingTopic& r, uint64_t limit, uint64_t bytes, const TavikError& cause);

// What a send that wrote `w` reports. A message goes at most once into each
// channel: one that some live subscribers' channels could not take is placed
// for the others and counted as dropped once for each subscriber it did not
// reach; one that no channel took is not placed (its caller counts it once
// for each subscriber, RingTopic::unreached_subscribers), and is never
// written again to channels that took it.
bool fanout_sent(RingTopic& r, ShmFanoutRing& f, const FanoutWrite& w);

template <class T>
bool send_fanout_shm(RingTopic& r, const T& v) {
    ShmFanoutRing* f = r.sending_fanout();
    if (f == nullptr) {
        r.unreached_subscribers = 0;
        return false;
    }
    if (!f->publisher() && !f->claim_publisher(r.name())) {
        r.unreached_subscribers = 0;
        warn_endpoints_exhausted(r, true);
        return false;
    }
    const uint32_t p = *f->publisher();
    const uint64_t live = f->control().live_subscribers.load(std::memory_order_relaxed);
    FanoutWrite w;
    if constexpr (!SerializedMessage<T>) {
        uint64_t refused = 0;
        for (uint32_t s = 0; s < kFanoutEndpoints; ++s) {
            if ((live >> s & 1) == 0) continue;
            if (!f->ensure_channel(p, s)) {
                refused |= uint64_t{1} << s;
                continue;
            }
            fanout_write(*f, p, s, [&](uint8_t* slot) { copy_in(slot, v); });
            ++w.written;
        }
        if (refused != 0) w.refused = f->held_subscribers(refused);
    } else if (live != 0) {
        if (!encode_into_scratch(r, v)) return false;
        const uint64_t n = r.scratch.size();
        if (n <= kInlineLimit) {
            w = fanout_write_bytes(r, *f, p, live, r.scratch.data(), static_cast<uint32_t>(n));
        } else {
            w = fanout_send_large(r, *f, p, live);
        }
    }
    r.count_operation();
    return fanout_sent(r, *f, w);
}

// Channel (m, s) is not usable by this subscriber yet. True when it can be
// read now: it holds messages this subscriber has not read, so its publisher
// reserved its pages, and mapping it succeeds. False when it holds none, or
// when it could not be made usable (its pages or address space could not be
// had): what its publisher wrote there is then counted as missed and passed
// over.
bool fanout_channel_readable_now(RingTopic& r, ShmFanoutRing& f, uint32_t m, uint32_t s);

// Reads the message at the tail of channel (m, s); nothing (and `consumed`
// left false) when the channel has none or the slot is being rewritten. A
// serialized message its publisher wrote under an epoch this handle has not
// followed yet is left in the channel too, until it has (recv_once follows
// it): the order in which it reads the ring and the channels is that of the
// mode of the epoch it follows. One that cannot be read is passed over and
// counted as missed (`consumed`, nothing returned).
template <class T>
std::optional<T> fanout_read_channel(RingTopic& r, ShmFanoutRing& f, uint32_t m, uint32_t s, bool& consumed) {
    // A channel is made usable here only once its publisher wrote to it, and
    // so reserved its pages: a reader that reserved them first would take the
    // room its publisher then finds short, and the channel would be refused
    // to the publisher while its pages stand reserved.
    if (!f.channel_usable(m, s) && !fanout_channel_readable_now(r, f, m, s)) return std::nullopt;
    FanoutChannel ch = f.channel(m, s);
    for (int attempt = 0; attempt < kFanoutReadAttempts; ++attempt) {
        // Its own position: a tail another process wrote over is not followed.
        uint64_t e = f.read_position(m);
        const uint64_t h = ch.cursors->head.load(std::memory_order_acquire);
        if (e >= h) {
            // Empty; or a head behind it, written over by another process
            // (its publisher puts it right with its next message), or one
            // its publisher wrote that its own position, taken from a head
            // written over, is past: it goes on from that head.
            if (e > h && f.head_written(ch, h)) f.set_read_position(*ch.cursors, m, h);
            return std::nullopt;
        }
        // After the head: its publisher's epoch is seen with what it wrote.
        if constexpr (SerializedMessage<T>) {
            if (r.header_epoch_moved()) return std::nullopt;
        }
        if (f.lapped(ch, e, h)) {
            r.count_lost((h - f.capacity()) - e);  // every channel position follows the claim
            e = h - f.capacity();
            f.set_read_position(*ch.cursors, m, e);
        }
        auto& seq = ch.sequences[e & f.mask()];
        const uint64_t word = seq.load(std::memory_order_acquire);
        const uint8_t* slot = ch.slot(e & f.mask(), f.slot_size());
        auto consume = [&] {
            f.set_read_position(*ch.cursors, m, e + 1);
            f.cursors[s] = m + 1;
            consumed = true;
        };
        if constexpr (SerializedMessage<T>) {
            // A spilled message its publisher let go of unread: lost.
            if (word == (2 * e | kSpillTakenBit)) {
                consume();
                r.count_lost(1);
                return std::nullopt;
            }
        }
        if (word != 2 * e) continue;
        if constexpr (!SerializedMessage<T>) {
            T v = copy_out<T>(slot);
            if (!sequence_unchanged(seq, 2 * e)) continue;
            consume();
            return v;
        } else {
            stop_point(StopPoint::ReceiveFound);
            uint32_t n = 0;
            std::memcpy(&n, slot, sizeof n);
            const uint64_t bytes = uint64_t{n} + kFanoutLengthBytes;
            // Longer than a slot: on into the tiers its publisher made room
            // in, which this handle maps (a length no slot holds, or its
            // publisher made no room for, is not one it wrote).
            const bool tiers = bytes > f.slot_size();
            if (n == 0 || (tiers && !(channel_slot_holds(f, bytes, channel_slot_limit(r, f, false)) &&
                                      f.ensure_slot_bytes(m, s, bytes, false)))) {
                if (!sequence_unchanged(seq, 2 * e)) continue;
                consume();
                r.count_lost(1);
                report_channel_failure(r, f, false);
                return std::nullopt;
            }
            if (tiers) {
                r.scratch.resize(n);
                f.get(ch, e & f.mask(), kFanoutLengthBytes, r.scratch.data(), n);
            } else {
                r.scratch.assign(slot + kFanoutLengthBytes, slot + kFanoutLengthBytes + n);
            }
            if (!sequence_unchanged(seq, 2 * e)) continue;
            const bool spilled = n == sizeof(SpillRecord) && starts_with_spill_marker(r.scratch.data());
            // A pool this process cannot open now, for want of a resource,
            // leaves the message in its channel: the call reports why.
            if (spilled && !r.hold_spill_pool() && r.open_failed()) return std::nullopt;
            // The position's reference of the record is this subscriber's
            // once taken, and given back once the message is read; one its
            // publisher let go of meanwhile is met on the next pass.
            if (spilled && !take_channel_record(seq, e)) continue;
            consume();
            std::optional<T> v = spilled ? read_spilled_message<T>(SpillRecord::read(r.scratch.data()), r)
                                         : decode_bytes<T>(r.scratch);
            // Its slot is gone, or its bytes do not decode: lost.
            if (!v) r.count_lost(1);
            return v;
        }
    }
    return std::nullopt;
}

// The next entry of the subscriber endpoint's channels, scanning the live
// publishers from the rotating cursor; `consumed` when one was taken (the
// operation is then counted). In fan-out mode (`after_ring`) the ring
// positions not read by then are passed over first.
template <class T>
std::optional<T> fanout_read_channels(RingTopic& r, ShmFanoutRing& f, bool& consumed, bool after_ring = false) {
    const uint32_t s = *f.subscriber();
    // Acquire: a publisher's claim is seen with the channel it then writes.
    const uint64_t live = f.control().live_publishers.load(std::memory_order_acquire);
    const uint64_t m0 = f.cursors[s] % kFanoutEndpoints;
    for (uint32_t k = 0; k < kFanoutEndpoints; ++k) {
        const auto m = static_cast<uint32_t>((m0 + k) % kFanoutEndpoints);
        if ((live >> m & 1) == 0) continue;
        std::optional<T> v = fanout_read_channel<T>(r, f, m, s, consumed);
        if (consumed) {
            // Before the count, which may follow a new epoch and move the tail.
            if constexpr (SerializedMessage<T>) {
                if (after_ring) pass_over_older_ring_positions(r);
            }
            r.count_operation();
            return v;
        }
        if (r.open_failed()) return std::nullopt;  // the call reports it
    }
    return std::nullopt;
}

// What publishers that had not yet followed the switch to fan-out placed in
// the topic's ring, read by a fan-out subscriber from its own position (it
// starts where it joined, or where it stood when the topic switched). The
// ring's other readers read the same messages, so spilled records are left
// to their slots; one that a single consumer took before it followed the
// switch is gone, and counted as missed, as is a slot that cannot be read.
// A slot still being written holds the channels back only for a little while
// (ring_holds_channels_back); slots a growth is moving hold them back until
// they stand still (`unsettled`): nothing is judged from them meanwhile.
template <class T>
std::optional<T> fanout_read_ring(RingTopic& r, bool& consumed, bool& unsettled) {
    if constexpr (!SerializedMessage<T>) {
        return std::nullopt;
    } else {
        LocalState& l = r.local();
        if (l.capacity == 0) return std::nullopt;
        for (int pass = 0; pass < kFanoutReadAttempts; ++pass) {
            const uint64_t t = l.tail;
            const uint64_t h = l.header->head.load(std::memory_order_acquire);
            if (h <= t || h >= kPositionLimit) return std::nullopt;
            if (h - t > l.capacity) {
                if (r.repair_written_over_head()) return std::nullopt;
                r.count_missed(t, h - l.capacity);
                l.tail = h - l.capacity;
                continue;
            }
            const uint64_t s = serde_sequence(l, t & l.mask).load(std::memory_order_acquire);
            if ((s & ~kSpillTakenBit) == t + 1) {
                SerdeRead<T> got = read_serde_slot<T>(r, t, s, false);
                if (got.retry) {
                    unsettled = !slots_in_force(l);
                    if (unsettled) r.note_unsettled_slots();
                    return std::nullopt;
                }
                l.tail = t + 1;
                if (!got.value) {
                    r.count_missed_at(t);
                    continue;
                }
                consumed = true;
                return std::move(got.value);
            }
            // A word read where a growth may have moved another slot says
            // nothing of this position.
            if (!slots_in_force(l)) {
                unsettled = true;
                r.note_unsettled_slots();
                return std::nullopt;
            }
            if ((s & ~(kWritingMark | kSpillTakenBit)) > t + 1) {
                r.count_missed_at(t);  // written over by a later lap
                l.tail = t + 1;
                continue;
            }
            claimed_slot_escape(r, false);
            return std::nullopt;
        }
        return std::nullopt;
    }
}

// A subscriber beside the single consumer of a serialized ring
// (RingTopic::reads_beside) reads the ring as a fan-out subscriber reads
// what is left there: from a position of its own, leaving spilled messages
// to their slots; a lapped one moves to the oldest message the ring holds.
template <class T>
std::optional<T> recv_beside_serde(RingTopic& r) {
    bool consumed = false;
    bool unsettled = false;
    std::optional<T> v = fanout_read_ring<T>(r, consumed, unsettled);
    if (consumed) {
        r.count_operation();
        return v;
    }
    if (r.open_failed()) return std::nullopt;  // the call reports it
    const LocalState& l = r.local();
    if (!unsettled && l.header->head.load(std::memory_order_acquire) <= l.tail) r.settle_beside_reading();
    r.count_empty_receive();
    return std::nullopt;
}

template <class T>
std::optional<T> recv_fanout_shm(RingTopic& r) {
    ShmFanoutRing* f = r.fanout();
    if (f == nullptr) return std::nullopt;
    if (!f->subscriber()) {
        if (!f->register_subscriber_locked(r.name())) {
            warn_endpoints_exhausted(r, false);
            r.count_empty_receive();
            return std::nullopt;
        }
        took_subscriber_endpoint(r, *f);
    }
    bool consumed = false;
    bool unsettled = false;
    std::optional<T> v = fanout_read_ring<T>(r, consumed, unsettled);
    if constexpr (SerializedMessage<T>) note_ring_read(r, *f);
    if (consumed) {
        r.count_operation();
        return v;
    }
    if (r.open_failed()) return std::nullopt;  // the call reports it
    if constexpr (SerializedMessage<T>) {
        if (unsettled || ring_holds_channels_back(r)) {
            r.count_empty_receive();
            return std::nullopt;
        }
    }
    v = fanout_read_channels<T>(r, *f, consumed, true);
    if (consumed) return v;
    r.count_empty_receive();
    return std::nullopt;
}

}  // namespace tavik::dispatch
