// Spilled messages: serialized encodings above 4096 bytes travel through a
// slot of the topic's own tensor pool (the registry pool of the topic name),
// and only a 40-byte spill record naming that slot travels in the ring.
//
// Who owns the pool slot's reference:
//   spill_to_pool returns   1   the record (ring), or the fan-out publisher
//                               until it has written the record to each
//                               channel, whose position then owns one of
//                               its own (fanout_spills.hpp)
//   ring reader             0   read_spilled_message takes the record's over,
//                               decodes, checks the slot is still the
//                               record's, and releases it; a fan-out
//                               subscriber does the same with its channel
//                               position's
//   fan-out ring readers  1+k   read_spilled_retained releases its own only
//                               (what every subscriber has read is let go
//                               of, see fanout_spills.hpp)
//
// A ring record has exactly one owner at a time: whoever takes its position.
// A reader takes it by setting kSpillTakenBit in the slot's sequence word
// (take_spilled_slot); a producer about to overwrite a slot, and a sender
// discarding the oldest messages, take it the same way and release the
// reference of a record nobody read. The bit makes the ownership transfer a
// single compare-and-swap on a word that is unique per position, so a record
// is never released twice and never left behind when its position is
// discarded, overwritten, lapped or escaped.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>

#include "core/compact.hpp"
#include "memory/tensor.hpp"
#include "memory/tensor_pool.hpp"
#include "topic/encoding.hpp"

namespace tavik {

class RingTopic;

inline constexpr uint64_t kSpillMarker = 0xDEAD5911CAFEBABEULL;
// Set in a serialized slot's sequence word once the spill record it holds has
// been taken over by a reader, an overwriting producer or a discarding sender.
inline constexpr uint64_t kSpillTakenBit = uint64_t{1} << 62;

// The record stored in a ring slot at offset 8, or after the u32 length in a
// fan-out channel slot. Copied with memcpy: a fan-out slot holds it at a
// 4-byte boundary.
struct SpillRecord {
    uint64_t marker = kSpillMarker;
    uint32_t pool_id = 0;
    uint32_t slot_id = 0;
    uint64_t generation = 0;
    uint64_t offset = 0;  // in the pool's data area
    uint64_t length = 0;  // encoded bytes

    // The uint8 vector the record names.
    Tensor descriptor() const noexcept;
    static SpillRecord from(const Tensor& t, uint64_t length) noexcept;
    static SpillRecord read(const uint8_t* at) noexcept {
        SpillRecord r;
        std::memcpy(&r, at, sizeof r);
        return r;
    }
    void write(uint8_t* at) const noexcept { std::memcpy(at, this, sizeof *this); }
};
static_assert(std::is_trivially_copyable_v<SpillRecord> && sizeof(SpillRecord) == 40);
static_assert(offsetof(SpillRecord, pool_id) == 8 && offsetof(SpillRecord, slot_id) == 12);
static_assert(offsetof(SpillRecord, generation) == 16 && offsetof(SpillRecord, offset) == 24);
static_assert(offsetof(SpillRecord, length) == 32);

// Whether `at` (8 readable bytes) begins with the spill marker.
inline bool starts_with_spill_marker(const uint8_t* at) noexcept {
    uint64_t w = 0;
    std::memcpy(&w, at, sizeof w);
    return w == kSpillMarker;
}

// The spill pool of the topic `topic`: the registry pool of its name, marked
// as serving the ring records of the topic. The error when it is unusable
// (also reported, rate-limited).
TResult<std::shared_ptr<TensorPool>> open_spill_pool(std::string_view topic);

// Writes `encoding` straight into a new slot of `pool`, a topic's spill pool.
// The slot is left with one reference, owned by the returned record. The
// error when the pool is exhausted or refuses the descriptor.
TResult<SpillRecord> spill_into_pool(TensorPool& pool, const Encoding& encoding);

// The same in the spill pool of the ring's topic (opened on first use and
// kept by the handle); the error also when that pool is unusable.
TResult<SpillRecord> spill_to_pool(RingTopic& ring, const Encoding& encoding);
// The same for bytes already encoded.
inline TResult<SpillRecord> spill_to_pool(RingTopic& ring, std::span<const uint8_t> bytes) {
    return spill_to_pool(ring, Encoding::of_bytes(bytes));
}

// Gives back the reference a record owns (a record that will never be read).
void release_spill_record(RingTopic& ring, const SpillRecord& record) noexcept;

// The record was placed in a ring slot: its reference belongs to the ring
// position from now on, no longer to this process (see HolderLocks).
void spill_record_placed(RingTopic& ring, const SpillRecord& record) noexcept;

// Takes over the spill record of the slot whose sequence word reads `s`
// (position + 1, complete): true when this caller now owns the record's
// reference.
inline bool take_spilled_slot(std::atomic<uint64_t>& seq, uint64_t s) noexcept {
    // Orders the record copied before against the producer that overwrites
    // the slot after it sees the bit; pairs with its acquire load.
    return seq.compare_exchange_strong(s, s | kSpillTakenBit, std::memory_order_acq_rel,
                                       std::memory_order_acquire);
}

// The bytes of a record, read under one reference: the reader's own, which
// dropping it releases; or, with `consume`, the record's, which the reader
// took over and dropping it releases. It reads through the pool of `ring`'s
// topic, so it lives no longer than that handle.
class SpilledBytes {
public:
    // Nothing when the pool of the topic is unusable (reported) or the record
    // is stale; nothing is released then.
    static std::optional<SpilledBytes> open(const SpillRecord& record, RingTopic& ring, bool consume);
    SpilledBytes(SpilledBytes&& o) noexcept
        : pool_(o.pool_),
          opened_(std::move(o.opened_)),
          desc_(o.desc_),
          consumed_(o.consumed_),
          releases_(o.releases_) {
        o.releases_ = false;
    }
    SpilledBytes& operator=(SpilledBytes&&) = delete;
    ~SpilledBytes();
    // The encoded bytes, or nothing when the slot does not hold them.
    std::optional<std::span<const uint8_t>> bytes() const;
    // Whether what bytes() showed was the record's all along: a consumed
    // record's slot may be taken back while it is read (see open).
    bool intact() const noexcept;

private:
    SpilledBytes(TensorPool& pool, std::shared_ptr<TensorPool> opened, const Tensor& desc, bool consumed)
        : pool_(&pool), opened_(std::move(opened)), desc_(desc), consumed_(consumed) {}
    TensorPool* pool_;
    // The pool when the handle did not hold it (else empty).
    std::shared_ptr<TensorPool> opened_;
    Tensor desc_;
    bool consumed_;
    bool releases_ = true;
};

template <class T>
std::optional<T> decode_spilled(const SpillRecord& record, RingTopic& ring, bool consume) {
    auto held = SpilledBytes::open(record, ring, consume);
    if (!held) return std::nullopt;
    auto bytes = held->bytes();
    if (!bytes) return std::nullopt;
    compact::Reader rd(*bytes);
    T v = T::decode(rd);
    if (!rd.ok() || !held->intact()) return std::nullopt;
    return v;
}

// Reader of a ring record: consumes the record's reference.
template <class T>
std::optional<T> read_spilled_message(const SpillRecord& record, RingTopic& ring) {
    return decode_spilled<T>(record, ring, true);
}
// Reader of a fan-out record (or of a ring record it does not consume): the
// record's reference stays with its owner.
template <class T>
std::optional<T> read_spilled_retained(const SpillRecord& record, RingTopic& ring) {
    return decode_spilled<T>(record, ring, false);
}

}  // namespace tavik
