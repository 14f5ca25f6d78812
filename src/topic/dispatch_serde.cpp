// Ring slot protocols for serialized values: placement of an encoded message
// and the slot's length and bytes.
#include <atomic>
#include <cstring>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "sys/shm_util.hpp"
#include "topic/geometry.hpp"
#include "topic/dispatch_serde.hpp"

namespace tavik::dispatch {

namespace {

// Says once per process why a message of `n` encoded bytes did not fit the
// ring's slots of `c` payload bytes: they could not grow (`growth`) and, for
// a message above the inline limit, it could not be spilled either
// (`unspilled`).
void report_unplaced(const RingTopic& r, uint64_t n, uint64_t c, const std::optional<TavikError>& unspilled,
                     const TavikError& growth) {
    static std::atomic<uint64_t> said_by{0};
    if (!first_in_process(said_by)) return;
    const std::string spill =
        unspilled ? fmt::format(", could not be spilled to the topic's tensor pool ({})", cause_text(*unspilled)) : "";
    warn_unplaced(r,
                  fmt::format("a message of {} is larger than the ring's slots ({}){} and the slots could not grow "
                              "for it ({})",
                              sys::format_bytes_compact(n), sys::format_bytes_compact(c), spill, cause_text(growth)),
                  growth.os_code() != 0 ? growth.os_code() : unspilled ? unspilled->os_code() : 0);
}
}  // namespace

SerdePlacement place_encoded(RingTopic& r, const Encoding& encoding, SpillRecord& spilled) {
    const uint64_t n = encoding.size;
    const uint64_t c = serde_payload_capacity(r.local());
    if (n <= kInlineLimit && n <= c) return SerdePlacement::Inline;
    std::optional<TavikError> unspilled;
    if (n > kInlineLimit) {
        if (r.local().slot_size < kMinSerializedSlotSize) return SerdePlacement::NotSent;
        auto rec = spill_to_pool(r, encoding);
        if (rec.ok()) {
            spilled = *rec;
            return SerdePlacement::Spilled;
        }
        unspilled = std::move(rec).error();
    }
    if (n <= c) return SerdePlacement::Inline;
    // Grown, the caller's retry places it under the new geometry.
    if (auto grown = auto_grow_slot_size(r, n); !grown.ok()) report_unplaced(r, n, c, unspilled, grown.error());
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

void release_replaced_spill(RingTopic& r, uint64_t i, uint64_t replaced) noexcept {
    if (replaced == 0 || (replaced & (kWritingMark | kSpillTakenBit)) != 0) return;
    const uint8_t* slot = serde_slot(r.local(), i);
    // The slot's bytes are still the replaced message's: only this producer
    // writes them from its mark on.
    if (starts_with_spill_marker(slot + 8)) release_spill_record(r, SpillRecord::read(slot + 8));
}

}  // namespace tavik::dispatch
