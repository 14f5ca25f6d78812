// The fan-out region "<topic>_fanout": 16 x 16 single-producer,
// single-consumer channels, one per (publisher endpoint, subscriber endpoint)
// pair, used by serialized topics with several subscribers.
//
//   0      FanoutRingReads (128 bytes): where each subscriber endpoint reads
//          the topic's ring; then unused to 4096
//   4096   FanoutControl (256 bytes): magic (written last), geometry, live
//          masks and the pid of each claimed endpoint
//   4352   channels; channel (p, s) at 4352 + (p x 16 + s) x stride
//
// A channel: head (u64) at 0, the tiers its publisher reserved (u32, below)
// at 8, the bytes each slot holds where it reserved part of the next tier
// (u64, below) at 16, tail (u64) at 64, `capacity` slots of `slot_size` bytes from 128,
// then `capacity` sequence words. The sequence
// word of a slot holds 2p + 1 while position p is written and 2p once it is
// complete (a serialized slot's with kSpillTakenBit set beside it once the
// spill record it holds was taken over, fanout_spills.hpp). A plain value is stored as its bytes; a serialized message as a
// u32 length and its encoding, or as the u32 40 and a spill record.
//
// A serialized message longer than a slot (one its topic's pool cannot
// take, which the topic's ring would carry in slots grown for it) goes on in
// the tiers past the channels, at `region_size`: tier k (1, 2, ...) holds
// bytes [S x 2^(k-1), S x 2^k) of every slot of every channel (S the slot
// size), so each tier doubles what a slot holds. Channel c's part of tier k
// lies at region_size + 256 x capacity x S x (2^(k-1) - 1) + c x capacity x
// S x 2^(k-1), slot i's at i x S x 2^(k-1) in it. A channel's publisher
// reserves the pages of a tier (the file grows as it does) before it writes
// there, then raises the channel's tier count; nothing moves as it grows.
// Where half the room /dev/shm has left does not hold a whole tier, it
// reserves the first bytes of each slot's part of it, as many as that room
// allows (a multiple of 64), and says how many each slot then holds, its
// tiers below included, in the channel's reserved bytes: a subscriber of an
// earlier runtime, which reads only the tier count, takes a message past
// them for one it cannot read.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <type_traits>

namespace tavik {

inline constexpr uint64_t kFanoutRingReadsOffset = 0;
// "FANOUT", 0 and the version of the region's layout and protocol: a region
// of another version (a program of another release) is never attached.
inline constexpr uint64_t kFanoutMagic = 0x050054554F4E4146ULL;  // "FANOUT", 0, 5
inline constexpr uint32_t kFanoutEndpoints = 16;
inline constexpr uint64_t kFanoutControlOffset = 4096;
inline constexpr uint64_t kFanoutChannelsOffset = 4352;
inline constexpr uint64_t kFanoutChannelHeaderBytes = 128;
inline constexpr uint32_t kFanoutMinCapacity = 16;
inline constexpr uint32_t kFanoutMaxPlainSlot = 4096;
inline constexpr uint32_t kFanoutSerializedSlot = 8192;
// A serialized channel slot: u32 length, then the bytes.
inline constexpr uint32_t kFanoutLengthBytes = 4;
// Tiers past the channels (above): 20 make a slot of 8192 bytes hold any
// u32 length.
inline constexpr uint32_t kFanoutMaxTiers = 20;
// Channel positions no publisher reaches by counting; their sequence words
// (2p, 2p + 1) would not fit. A cursor at or past it was written over.
inline constexpr uint64_t kFanoutPositionLimit = uint64_t{1} << 62;

struct FanoutControl {
    std::atomic<uint64_t> magic;            // 4096
    uint32_t publishers;                    // 4104: always 16
    uint32_t subscribers;                   // 4108: always 16
    uint32_t capacity;                      // 4112: power of two
    uint32_t slot_size;                     // 4116
    uint64_t stride;                        // 4120: capacity x (slot_size + 8) + 128
    uint32_t mask;                          // 4128
    uint8_t unused_4132[4];
    uint64_t region_size;                   // 4136
    uint8_t unused_4144[16];
    std::atomic<uint64_t> live_publishers;  // 4160: bit i while publisher endpoint i is claimed
    std::atomic<uint64_t> live_subscribers; // 4168
    std::atomic<uint32_t> publisher_pids[kFanoutEndpoints];   // 4176
    std::atomic<uint32_t> subscriber_pids[kFanoutEndpoints];  // 4240
    uint8_t unused_4304[48];
};

// Where each subscriber endpoint reads the topic's ring: every position
// below it it has read or passed over (0: not said yet, as in a region an
// earlier runtime made). Written by the endpoint's holder alone, cleared
// before its claim shows; what lies below every live subscriber's is read
// by all of them (dispatch::let_go_of_read_ring_records).
struct FanoutRingReads {
    std::atomic<uint64_t> position[kFanoutEndpoints];
};

struct FanoutChannelHeader {
    std::atomic<uint64_t> head;   // next position the publisher writes
    std::atomic<uint32_t> tiers;  // the tiers the publisher reserved whole (see the top)
    uint8_t unused_12[4];
    // The bytes each slot holds, its tiers included, where the publisher
    // reserved only the first part of each slot's part of the tier past
    // `tiers` (0: none; a region an earlier runtime made never says so).
    std::atomic<uint64_t> reserved_bytes;
    uint8_t unused_24[40];
    std::atomic<uint64_t> tail;  // next position the subscriber reads
    uint8_t unused_72[56];
};

static_assert(std::is_standard_layout_v<FanoutControl> && std::is_standard_layout_v<FanoutChannelHeader>);
static_assert(sizeof(FanoutControl) == kFanoutChannelsOffset - kFanoutControlOffset);
static_assert(offsetof(FanoutControl, publishers) == 8 && offsetof(FanoutControl, capacity) == 16);
static_assert(offsetof(FanoutControl, slot_size) == 20 && offsetof(FanoutControl, stride) == 24);
static_assert(offsetof(FanoutControl, mask) == 32 && offsetof(FanoutControl, region_size) == 40);
static_assert(offsetof(FanoutControl, live_publishers) == 64 && offsetof(FanoutControl, live_subscribers) == 72);
static_assert(offsetof(FanoutControl, publisher_pids) == 80 && offsetof(FanoutControl, subscriber_pids) == 144);
static_assert(sizeof(FanoutRingReads) <= kFanoutControlOffset - kFanoutRingReadsOffset);
static_assert(sizeof(FanoutChannelHeader) == kFanoutChannelHeaderBytes);
static_assert(offsetof(FanoutChannelHeader, tiers) == 8 && offsetof(FanoutChannelHeader, reserved_bytes) == 16 &&
              offsetof(FanoutChannelHeader, tail) == 64);

// Channel geometry for a message type and a capacity.
struct FanoutGeometry {
    uint32_t capacity = 0;
    uint32_t slot_size = 0;
    uint64_t stride = 0;
    uint64_t region_size = 0;

    // Nothing when a plain type is above 4096 bytes or the capacity has no
    // representable power of two.
    static std::optional<FanoutGeometry> compute(uint32_t type_size, bool plain, uint64_t capacity) noexcept;
};

}  // namespace tavik
