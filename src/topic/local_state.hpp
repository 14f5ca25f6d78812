// LocalState: a topic handle's own cursors and cached geometry.
//
// Addresses here point into this process's current mapping of the topic file
// and are recomputed whenever the handle adopts a new geometry or mapping.
// Only the thread that holds the handle touches it, so nothing is atomic.
#pragma once

#include <atomic>
#include <cstdint>

#include "topic/header.hpp"

namespace tavik {

// Backend modes as a handle keeps them (the header byte normalised).
inline constexpr uint8_t kModeNone = 0;
inline constexpr uint8_t kModePodShm = 6;
inline constexpr uint8_t kModeMpscShm = 7;
inline constexpr uint8_t kModeSpmcShm = 8;
inline constexpr uint8_t kModeSpscShm = 9;
inline constexpr uint8_t kModeFanoutLegacy = 10;
inline constexpr uint8_t kModeFanoutShm = 11;

// 6 to 9 as they are, 10 and 11 as 11, everything else 0.
constexpr uint8_t normalise_mode(uint8_t m) noexcept {
    if (m >= kModePodShm && m <= kModeSpscShm) return m;
    if (m == kModeFanoutLegacy || m == kModeFanoutShm) return kModeFanoutShm;
    return kModeNone;
}

struct LocalState {
    uint8_t backend_mode = kModeNone;
    uint8_t role = 0;             // kRolePublisher | kRoleSubscriber
    uint8_t plain = 0;            // 1: plain values (layout 2)
    uint8_t same_process = 1;
    uint8_t co_located = 0;       // of the adopted geometry, never read from the header again
    // 1 while the handle is its topic's single consumer (not one reading
    // beside it): the places below its reading position are free to its own
    // sends before it publishes them in the header tail.
    uint8_t frees_read_places = 0;
    uint32_t op_counter = 0;      // wrapping
    uint64_t head = 0;
    uint64_t mask = 0;
    uint8_t* payload_base = nullptr;
    // A subscriber's reading position: only its receives and the epochs it
    // follows move it (a handle that also sends judges the ring's room by
    // `send_tail`, so its sends never pass over what it has not read).
    uint64_t tail = 0;
    uint64_t capacity = 0;
    TopicHeader* header = nullptr;
    uint8_t* slot_area = nullptr;  // sequence words (co-located: whole slots) at kRingOffset
    // The ring's tail as this handle's sends last read it from the header
    // (or moved it, letting the oldest go): the room they judge the ring by.
    uint64_t send_tail = 0;
    // The `placing` word of the claim line of the handle's participant slot
    // (ClaimLine); a word of nobody's while it has none.
    std::atomic<uint64_t>* placing = nullptr;
    // The `reading` word of that claim line, the same way.
    std::atomic<uint64_t>* reading = nullptr;
    // Its `withdrawn` word, and the line itself, likewise.
    std::atomic<uint64_t>* withdrawn = nullptr;
    ClaimLine* line = nullptr;
    // p + 1 of the position whose gap note is the line's last one (0: none),
    // for as long as this handle's broadcast send of p may still write it
    // again (ClaimLine::gaps).
    uint64_t gap_noted_for = 0;
    uint64_t stride = 0;           // slot size when co-located, else 0
    int32_t participant_slot = -1;
    uint64_t slot_size = 0;
    uint64_t epoch = 0;
    uint64_t messages_sent = 0;      // placed by this handle's sends
    uint64_t messages_received = 0;  // handed over by this handle's receives

    bool is_publisher() const noexcept { return role & kRolePublisher; }
    bool is_subscriber() const noexcept { return role & kRoleSubscriber; }
};

// Points the slot addresses of `l` (slot_area, stride, payload_base) at the
// ring of the mapping at `base`, for the geometry `l` holds (its layout,
// never the shared byte: another process may have changed that since).
inline void point_slot_addresses(LocalState& l, uint8_t* base) noexcept {
    const bool co_located = l.co_located == 1;
    l.slot_area = base + kRingOffset;
    l.stride = co_located ? l.slot_size : 0;
    l.payload_base = co_located ? base + kRingOffset + 8 : base + kRingOffset + 8 * l.capacity;
}

}  // namespace tavik
