/*
 * Reads a topic header's geometry words once and checks them before any slot access may use them.
 * ring_geometry_fault runs its checks in a fixed order and stops at the first fault, returning a
 * message that names it. Later checks lean on earlier ones: a nonzero power-of-two capacity comes
 * before the mask test, and slot sizes before the byte count. validate_ring_geometry turns a fault
 * into TopicCreationFailed at attach time. follow_grown_ring uses the same sizing and checks to
 * lengthen a mapping up to a ring another process grew.
 */
#include "topic/geometry.hpp"

#include <fmt/format.h>

#include "topic/shm_region.hpp"

namespace tavik {

// Each word is loaded once here, so the checks and the caller's later use all see the same values.
RingGeometry RingGeometry::read(const TopicHeader& h) noexcept {
    constexpr auto acquire = std::memory_order_acquire;
    return RingGeometry{h.capacity.load(acquire), h.capacity_mask.load(acquire), h.slot_size.load(acquire),
                        h.layout.load(acquire), h.co_located.load(acquire)};
}

std::optional<uint64_t> ring_bytes(const RingGeometry& g) noexcept {
    // A co-located slot starts with its own sequence word, so it costs slot_size bytes. Otherwise
    // each slot also has an 8-byte word in the separate sequence array. Example: capacity 1024 and
    // split slots of 64 give 1024 x 72 = 73728 bytes.
    uint64_t per_slot = g.co_located == 1 ? uint64_t{g.slot_size} : uint64_t{g.slot_size} + 8;
    uint64_t bytes = 0;
    // A 32-bit capacity times a slot of up to 2^32 + 7 bytes can exceed 64 bits.
    if (__builtin_mul_overflow(uint64_t{g.capacity}, per_slot, &bytes)) return std::nullopt;
    return bytes;
}

std::optional<std::string> ring_geometry_fault(const RingGeometry& g, uint32_t type_size, uint64_t mapped) {
    if (g.layout != kLayoutPlain && g.layout != kLayoutSerialized)
        return fmt::format("shared header declares layout {}, which is neither 1 (serialized) nor 2 (plain values)",
                           g.layout);
    // co_located may only be 0 or 1, and 1 is allowed only for plain values.
    if (g.co_located > 1 || (g.co_located == 1 && g.layout != kLayoutPlain))
        return fmt::format(
            "shared header declares co_located {} for layout {} — only plain-value rings can be co-located, so "
            "slot offsets would not match the file size",
            g.co_located, g.layout);
    // Rejecting 0 here also keeps `capacity - 1` in the next check from wrapping. Example: 12 & 11
    // = 8 is rejected, while 16 & 15 = 0 passes.
    if (g.capacity == 0 || (g.capacity & (g.capacity - 1)) != 0)
        return fmt::format(
            "shared header declares ring capacity {}, which is not a power of two — slot indices are computed as "
            "`seq & capacity_mask` with no bounds check, so this ring cannot be addressed safely",
            g.capacity);
    // Example: capacity 16 needs mask 0xf exactly.
    if (g.mask != g.capacity - 1)
        return fmt::format(
            "shared header declares capacity {} with capacity_mask {:#x} (must be capacity - 1) — indexing with "
            "that mask reads and writes outside the ring",
            g.capacity, g.mask);
    if (g.slot_size == 0) return std::string("shared header declares slot_size 0 — every slot would alias slot 0");
    // Below 48 bytes, a slot could not hold its sequence word and a 40-byte spill record.
    if (g.layout == kLayoutSerialized && g.slot_size < kMinSerializedSlotSize)
        return fmt::format(
            "shared header declares slot_size {} for a serialized ring, below the {} bytes a slot needs for its "
            "sequence word and a spill record — reading a spilled message would run past its slot",
            g.slot_size, kMinSerializedSlotSize);
    if (g.layout == kLayoutPlain) {
        bool co = g.co_located == 1;
        // A co-located slot must fit the value plus its 8-byte sequence word. Example: a 24-byte
        // type needs slot_size of at least 32, while split it needs 24.
        uint64_t needed = co ? uint64_t{type_size} + 8 : uint64_t{type_size};
        if (g.slot_size < needed)
            return fmt::format(
                "shared header declares slot_size {} for a {}-byte POD message under the {} layout, which needs at "
                "least {} — each write would run past its slot",
                g.slot_size, type_size, co ? "co-located" : "split", needed);
    }
    auto bytes = ring_bytes(g);
    // Adding kRingOffset must not overflow either.
    if (!bytes || *bytes > UINT64_MAX - kRingOffset)
        return fmt::format(
            "shared header declares a ring geometry (capacity {} x slot_size {}) whose size overflows the address "
            "space",
            g.capacity, g.slot_size);
    uint64_t total = *bytes + kRingOffset;
    if (total > mapped)
        return fmt::format(
            "shared header declares a {}-byte ring (capacity {}, slot_size {}) but only {} bytes are mapped — the "
            "data path would address {} bytes past the end of the mapping",
            total, g.capacity, g.slot_size, mapped, total - mapped);
    return std::nullopt;
}

TResult<uint64_t> validate_ring_geometry(std::string_view topic, const TopicHeader& h, uint64_t mapped,
                                         uint32_t type_size) {
    RingGeometry g = RingGeometry::read(h);
    if (auto fault = ring_geometry_fault(g, type_size, mapped))
        return err(CommunicationError::TopicCreationFailed{std::string(topic), std::move(*fault)});
    // Only the slot size is handed back; the caller re-reads nothing else here.
    return uint64_t{g.slot_size};
}

bool follow_grown_ring(ShmRegion& region, const RingGeometry& g, bool plain, uint32_t type_size) {
    const auto bytes = ring_bytes(g);
    if (!bytes || *bytes > UINT64_MAX - kRingOffset) return false;
    const uint64_t needed = *bytes + kRingOffset;
    // `needed` is passed as the mapped length, so the end-of-mapping check passes by construction
    // and only the other checks decide. A mapping that already reaches the ring's end is left
    // alone and reported as not grown.
    if (needed <= region.len() || !ring_geometry_valid_for(g, plain, type_size, needed)) return false;
    return region.follow(needed).ok();
}

}  // namespace tavik
