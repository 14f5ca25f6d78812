// Ring slot protocols for serialized values: placement of an encoded message
// and the slot's length and bytes.
#include <cstring>

#include "sys/diag.hpp"
#include "topic/geometry.hpp"
#include "topic/dispatch_serde.hpp"

namespace tavik::dispatch {

namespace {

void warn_growth_failed(const RingTopic& r, uint64_t n, uint64_t c) {
    diag::log(diag::Level::Warning, "tavik::topic",
              "Topic '{}': a {}-byte message does not fit the {}-byte slot payload and the slot size could not be "
              "grown; give a larger slot size when the topic is created",
              r.name(), n, c);
}
}  // namespace

SerdePlacement place_encoded(RingTopic& r, const Encoding& encoding, SpillRecord& spilled) {
    const uint64_t n = encoding.size;
    const uint64_t c = serde_payload_capacity(r.local());
    if (n <= kInlineLimit) {
        if (n <= c) return SerdePlacement::Inline;
        if (!auto_grow_slot_size(r, n)) warn_growth_failed(r, n, c);
        return SerdePlacement::NotSent;
    }
    if (r.local().slot_size < kMinSerializedSlotSize) return SerdePlacement::NotSent;
    if (auto rec = spill_to_pool(r, encoding)) {
        spilled = *rec;
        return SerdePlacement::Spilled;
    }
    diag::log(diag::Level::Warning, "tavik::topic", "Topic '{}': spill to pool failed for {} bytes, falling back to auto-grow",
              r.name(), n);
    if (n <= c) return SerdePlacement::Inline;
    if (!auto_grow_slot_size(r, n)) warn_growth_failed(r, n, c);
    return SerdePlacement::NotSent;
}

void write_serde_inline(LocalState& l, uint64_t p, const Encoding& encoding) noexcept {
    uint8_t* slot = serde_slot(l, p & l.mask);
    const uint64_t n = encoding.size;
    std::memcpy(slot + 8, &n, sizeof n);
    encoding.write_into({slot + kSerializedSlotOverhead, static_cast<size_t>(n)});
    // The bytes are complete before the sequence word that publishes them.
    std::atomic_thread_fence(std::memory_order_seq_cst);
}

void write_serde_spilled(LocalState& l, uint64_t p, const SpillRecord& record) noexcept {
    record.write(serde_slot(l, p & l.mask) + 8);
    // The record is complete before the sequence word that publishes it.
    std::atomic_thread_fence(std::memory_order_seq_cst);
}

void release_unread_spill(RingTopic& r, uint64_t i) noexcept {
    const LocalState& l = r.local();
    auto& seq = serde_sequence(l, i);
    const uint64_t s = seq.load(std::memory_order_acquire);
    if (s == 0 || (s & (kWritingMark | kSpillTakenBit)) != 0) return;
    const uint8_t* slot = serde_slot(l, i);
    if (!starts_with_spill_marker(slot + 8)) return;
    const SpillRecord rec = SpillRecord::read(slot + 8);
    // Whoever takes the word owns the record; only this producer writes the
    // slot from now on, so the copy above is the record that was taken.
    if (take_spilled_slot(seq, s)) release_spill_record(r, rec);
}

}  // namespace tavik::dispatch
