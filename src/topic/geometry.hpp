// Ring geometry checks.
//
// The capacity, mask, slot size, layout and co-located bytes of a topic header
// may have been written by another process, or by anything else that can write
// the file. They size and index every slot access, so a handle adopts them only
// after these checks: the ring they describe must be addressable and fit
// inside this process's mapping.
//
// Ring layouts after the 640-byte header and the claim lines, from
// kRingOffset on:
//   co-located plain values: capacity slots of slot_size bytes, each starting
//     with its sequence word;                      ring bytes = capacity x slot
//   split plain values / serialized: capacity sequence words, then capacity
//     payloads / slots;                            ring bytes = capacity x (slot + 8)
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "topic/header.hpp"

namespace tavik {

// The geometry words of a header, read once.
struct RingGeometry {
    uint32_t capacity = 0;
    uint32_t mask = 0;
    uint32_t slot_size = 0;
    uint8_t layout = 0;
    uint8_t co_located = 0;

    static RingGeometry read(const TopicHeader& h) noexcept;
};

// Serialized slots hold a sequence word and then either a length and the
// bytes or a 40-byte spill record.
inline constexpr uint64_t kMinSerializedSlotSize = 48;

// Bytes of the ring after the header, or nothing on 64-bit overflow.
std::optional<uint64_t> ring_bytes(const RingGeometry& g) noexcept;

// Why `g` cannot be used with `type_size`-byte values in a mapping of `mapped`
// bytes, or nothing when it can.
std::optional<std::string> ring_geometry_fault(const RingGeometry& g, uint32_t type_size, uint64_t mapped);

inline bool ring_geometry_valid(const RingGeometry& g, uint32_t type_size, uint64_t mapped) {
    return !ring_geometry_fault(g, type_size, mapped).has_value();
}

// The same for a handle of a type with the given layout: a header whose
// layout byte is not the type's is never adopted, whatever the rest says.
inline bool ring_geometry_valid_for(const RingGeometry& g, bool plain, uint32_t type_size, uint64_t mapped) {
    return g.layout == (plain ? kLayoutPlain : kLayoutSerialized) && ring_geometry_valid(g, type_size, mapped);
}

class ShmRegion;

// Where a handle comes to a ring `g` that another process grew past its
// mapping (an opener that read the file's length before, a handle that
// follows a new epoch): the mapping is made to reach the ring's end, when
// `g` is one the handle may use, through ShmRegion::follow, which lengthens
// nothing. Whether the mapping grew (a failure is left to the checks).
bool follow_grown_ring(ShmRegion& region, const RingGeometry& g, bool plain, uint32_t type_size);

// The attach-time check: the header's slot size, or TopicCreationFailed naming
// the topic and the fault.
[[nodiscard]] TResult<uint64_t> validate_ring_geometry(std::string_view topic, const TopicHeader& h,
                                                       uint64_t mapped, uint32_t type_size);

}  // namespace tavik
