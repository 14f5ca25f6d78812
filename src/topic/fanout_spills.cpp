#include "topic/fanout_spills.hpp"

#include <algorithm>
#include <cstring>

#include "topic/dispatch.hpp"
#include "topic/ring_topic.hpp"

namespace tavik {

namespace {
constexpr auto acquire = std::memory_order_acquire;
constexpr auto release = std::memory_order_release;
}  // namespace

std::optional<SpillRecord> channel_spill_record(const uint8_t* slot) noexcept {
    uint32_t n = 0;
    std::memcpy(&n, slot, sizeof n);
    if (n != sizeof(SpillRecord) || !starts_with_spill_marker(slot + kFanoutLengthBytes)) return std::nullopt;
    return SpillRecord::read(slot + kFanoutLengthBytes);
}

void FanoutSpills::settle(const ShmFanoutRing& f, uint32_t p, TensorPool& pool) noexcept {
    while (count_ != 0) {
        Sent& e = ring_[first_];
        const uint64_t live = f.control().live_subscribers.load(acquire);
        bool readable = false;
        for (uint32_t s = 0; s < kFanoutEndpoints; ++s) {
            if ((e.channels >> s & 1) == 0) continue;
            const FanoutChannel ch = f.channel(p, s);
            auto& seq = ch.sequences[e.at[s] & f.mask()];
            // Read, let go or written over: nothing of it is left there.
            if (seq.load(acquire) == 2 * e.at[s]) {
                // Unread, it stays while its subscriber may still come to it.
                if ((live >> s & 1) != 0 && ch.cursors->tail.load(acquire) <= e.at[s]) {
                    readable = true;
                    continue;
                }
                if (take_channel_record(seq, e.at[s])) pool.release_ref(e.record.descriptor());
            }
            e.channels &= ~(uint32_t{1} << s);
        }
        if (readable) return;
        pop_oldest(false, f, p, pool);
        // Its room came back: the pool is looked at again at the next spill.
        room_.reset();
    }
}

uint64_t FanoutSpills::limit_for(uint64_t limit, const TensorPool& pool, uint64_t bytes) noexcept {
    return room_.limit_for(count_, limit, pool, kSpillRoomShare, bytes);
}

void FanoutSpills::let_go_below(uint64_t limit, const ShmFanoutRing& f, uint32_t p, TensorPool& pool) noexcept {
    while (count_ != 0 && count_ >= limit) pop_oldest(true, f, p, pool);
}

void FanoutSpills::push(const Sent& sent, uint64_t limit, const ShmFanoutRing& f, uint32_t p, TensorPool& pool) {
    if (count_ == ring_.size()) {
        std::vector<Sent> grown(std::max<size_t>(ring_.size() * 2, 4));
        for (size_t i = 0; i < count_; ++i) grown[i] = ring_[(first_ + i) % ring_.size()];
        ring_ = std::move(grown);
        first_ = 0;
    }
    ring_[(first_ + count_) % ring_.size()] = sent;
    ++count_;
    bytes_ += sent.record.length;
    const uint64_t share = pool.pool_size() - pool.pool_size() / kSpillPoolReserve;
    while (count_ > 1 && (count_ > limit || bytes_ > share)) pop_oldest(true, f, p, pool);
}

void FanoutSpills::let_go_all(const ShmFanoutRing& f, uint32_t p, TensorPool& pool) noexcept {
    while (count_ != 0) pop_oldest(true, f, p, pool);
}

void FanoutSpills::pop_oldest(bool let_go, const ShmFanoutRing& f, uint32_t p, TensorPool& pool) noexcept {
    const Sent& e = ring_[first_];
    for (uint32_t s = 0; let_go && s < kFanoutEndpoints; ++s) {
        if ((e.channels >> s & 1) == 0) continue;
        auto& seq = f.channel(p, s).sequences[e.at[s] & f.mask()];
        if (take_channel_record(seq, e.at[s])) pool.release_ref(e.record.descriptor());
    }
    bytes_ -= std::min(bytes_, e.record.length);
    first_ = (first_ + 1) % ring_.size();
    --count_;
}

namespace dispatch {

namespace {

// Takes over the record of ring position `q`, if it holds one nobody took,
// and releases it.
void let_go_of_ring_record(RingTopic& r, uint64_t q) noexcept {
    const LocalState& l = r.local();
    auto& seq = serde_sequence(l, q & l.mask);
    if (seq.load(acquire) != q + 1) return;
    const uint8_t* slot = serde_slot(l, q & l.mask);
    if (!starts_with_spill_marker(slot + 8)) return;
    const SpillRecord rec = SpillRecord::read(slot + 8);
    // Whoever takes the word owns the record; a producer that writes the
    // slot over takes it first, so the copy above is the record taken.
    if (take_spilled_slot(seq, q + 1)) release_spill_record(r, rec);
}

// Whether the slots lie where this handle reads them: no growth moving them
// (it holds the migration lock from before it publishes the new slot size to
// after it moved them).
bool slots_in_place(const LocalState& l) noexcept {
    const TopicHeader& h = *l.header;
    return h.migration_lock.load(acquire) == 0 && h.slot_size.load(acquire) == l.slot_size;
}

// Lets go of the records of the ring positions below every live subscriber's
// position (this handle's own included, unless it is `leaving`), and raises
// the topic's tail there: a subscriber that joins alone later reads the ring
// from there. A subscriber that has not said where it reads holds them all;
// the last one to leave leaves them to such a subscriber.
void let_go_of_read_ring_records(RingTopic& r, const ShmFanoutRing& f, bool leaving) noexcept {
    LocalState& l = r.local();
    if (l.capacity == 0 || l.plain == 1) return;
    TopicHeader& h = *l.header;
    const uint64_t from = h.tail.load(acquire);
    const uint64_t head = h.head.load(acquire);
    if (head >= kPositionLimit || from > head) return;  // planted: the receive routines reset them
    const uint64_t live = f.control().live_subscribers.load(acquire);
    const std::optional<uint32_t> own = f.subscriber();
    uint64_t upto = UINT64_MAX;
    for (uint32_t s = 0; s < kFanoutEndpoints; ++s) {
        if ((live >> s & 1) == 0 || (own && s == *own)) continue;
        upto = std::min(upto, f.ring_reads().position[s].load(acquire));
    }
    if (!leaving) upto = std::min(upto, l.tail);
    if (upto == UINT64_MAX) return;  // the last subscriber leaves
    upto = std::min(upto, head);
    if (upto <= from) return;
    for (uint64_t q = std::max(from, oldest_held(l, head)); q < upto; ++q) {
        if (!slots_in_place(l)) return;
        let_go_of_ring_record(r, q);
    }
    raise_cursor(h.tail, upto);
}

// Lets go of the spill records the channels of subscriber endpoint `s`
// hold untaken below their heads (`below_head`: an endpoint given up), or
// below their tails (one just claimed, which reads from there on): what that
// endpoint will not read.
void let_go_of_channel_records(RingTopic& r, ShmFanoutRing& f, uint32_t s, bool below_head) noexcept {
    const uint64_t publishers = f.control().live_publishers.load(acquire);
    for (uint32_t p = 0; p < kFanoutEndpoints; ++p) {
        if ((publishers >> p & 1) == 0) continue;
        const FanoutChannelHeader* c = f.channel_cursors(p, s);
        if (c == nullptr) continue;
        const uint64_t end = below_head ? c->head.load(acquire) : c->tail.load(acquire);
        if (end == 0 || end >= kPositionLimit || !f.ensure_channel(p, s, true)) continue;
        const FanoutChannel ch = f.channel(p, s);
        for (uint64_t q = end > f.capacity() ? end - f.capacity() : 0; q < end; ++q) {
            auto& seq = ch.sequences[q & f.mask()];
            if (seq.load(acquire) != 2 * q) continue;
            const std::optional<SpillRecord> rec = channel_spill_record(ch.slot(q & f.mask(), f.slot_size()));
            if (rec && take_channel_record(seq, q)) release_spill_record(r, *rec);
        }
    }
}

}  // namespace

void let_go_of_overwritten(RingTopic& r, const ShmFanoutRing& f, const FanoutChannel& ch, uint64_t h) noexcept {
    if (h < f.capacity()) return;
    const uint64_t q = h - f.capacity();
    auto& seq = ch.sequences[h & f.mask()];
    if (seq.load(acquire) != 2 * q) return;
    // Only this publisher writes the slot: the record read is the one taken.
    const std::optional<SpillRecord> rec = channel_spill_record(ch.slot(h & f.mask(), f.slot_size()));
    if (rec && take_channel_record(seq, q)) release_spill_record(r, *rec);
}

void note_ring_read(RingTopic& r, ShmFanoutRing& f) noexcept {
    const std::optional<uint32_t> s = f.subscriber();
    if (!s) return;
    const LocalState& l = r.local();
    auto& said = f.ring_reads().position[*s];
    if (said.load(std::memory_order_relaxed) != l.tail) said.store(l.tail, release);
    if (l.tail > l.header->tail.load(acquire)) let_go_of_read_ring_records(r, f, false);
}

void let_go_on_leaving(RingTopic& r) noexcept {
    ShmFanoutRing* f = r.held_fanout();
    if (f == nullptr) return;
    FanoutSpills& kept = r.fanout_spills();
    if (kept.size() != 0 && kept.mine() && f->publisher() && r.spill_pool() != nullptr)
        kept.let_go_all(*f, *f->publisher(), *r.spill_pool());
    give_up_subscriber_endpoint(r);
}

void give_up_subscriber_endpoint(RingTopic& r) noexcept {
    ShmFanoutRing* f = r.held_fanout();
    if (f == nullptr || !f->subscriber_held_here()) return;
    const uint32_t s = *f->subscriber();
    f->give_up_subscriber();
    // Pairs with the fence of a publisher that wrote to this endpoint as it
    // was given up: either the publisher sees it gone and takes its message
    // back, or the heads read here show the message.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    let_go_of_channel_records(r, *f, s, true);
    if ((r.local().role & kRoleSubscriber) != 0) let_go_of_read_ring_records(r, *f, true);
}

void took_subscriber_endpoint(RingTopic& r, ShmFanoutRing& f) noexcept {
    if (const std::optional<uint32_t> s = f.subscriber()) let_go_of_channel_records(r, f, *s, false);
}

}  // namespace dispatch
}  // namespace tavik
