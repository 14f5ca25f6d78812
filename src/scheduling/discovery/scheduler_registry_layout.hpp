// The byte layout of a scheduler registry file: a 64-byte header and 64
// slots of 192 bytes, 12,352 bytes in all, little-endian. Readers in other
// processes take no lock: `count` is published (release) after a slot's
// registration bytes, and the magic is written last, after a full barrier.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace tavik::registry_layout {

// The bytes "GERKIVAT": the u64 whose bytes, most significant first, spell
// "TAVIKREG".
inline constexpr uint64_t kMagic = 0x544156494B524547ull;
inline constexpr uint32_t kVersion = 1;
inline constexpr uint32_t kSlots = 64;
inline constexpr size_t kNameBytes = 48;  // at most 47 name bytes and a zero

struct Header {
    std::atomic<uint64_t> magic;   // 0: written last
    std::atomic<uint32_t> version; // 8: 1
    std::atomic<uint32_t> count;   // 12: slots in use, 0..64
    std::atomic<uint32_t> pid;     // 16: process that last opened the registry
    uint8_t reserved[44];          // 20: not written
};

struct Slot {
    char name[kNameBytes];                 // 0
    std::atomic<uint8_t> state;            // 48: always 0
    std::atomic<uint8_t> health;           // 49: NodeHealthState code
    std::atomic<uint8_t> class_code;       // 50: Rt 0 .. BestEffort 4
    std::atomic<uint8_t> priority;         // 51: low 8 bits of the order key
    std::atomic<uint32_t> rate_centihz;    // 52: rate in Hz x 100, 0 without one
    uint8_t reserved0[8];                  // 56
    std::atomic<uint64_t> tick_count;      // 64
    std::atomic<uint32_t> error_count;     // 72
    std::atomic<uint32_t> budget_overruns; // 76
    std::atomic<uint32_t> deadline_misses; // 80
    std::atomic<uint8_t> health_copy;      // 84: the same code as `health`
    uint8_t reserved1[43];                 // 85
    std::atomic<uint64_t> last_tick_ns;    // 128
    std::atomic<uint64_t> avg_tick_ns;     // 136
    std::atomic<uint64_t> max_tick_ns;     // 144
    std::atomic<uint64_t> p99_tick_ns;     // 152
    uint8_t reserved2[32];                 // 160
};

inline constexpr size_t kHeaderBytes = 64;
inline constexpr size_t kSlotBytes = 192;
inline constexpr size_t kFileBytes = kHeaderBytes + kSlots * kSlotBytes;

static_assert(sizeof(Header) == kHeaderBytes);
static_assert(offsetof(Header, version) == 8 && offsetof(Header, count) == 12 && offsetof(Header, pid) == 16);
static_assert(sizeof(Slot) == kSlotBytes && alignof(Slot) == 8);
static_assert(offsetof(Slot, state) == 48 && offsetof(Slot, health) == 49 && offsetof(Slot, class_code) == 50 &&
              offsetof(Slot, priority) == 51 && offsetof(Slot, rate_centihz) == 52);
static_assert(offsetof(Slot, tick_count) == 64 && offsetof(Slot, error_count) == 72 &&
              offsetof(Slot, budget_overruns) == 76 && offsetof(Slot, deadline_misses) == 80 &&
              offsetof(Slot, health_copy) == 84);
static_assert(offsetof(Slot, last_tick_ns) == 128 && offsetof(Slot, avg_tick_ns) == 136 &&
              offsetof(Slot, max_tick_ns) == 144 && offsetof(Slot, p99_tick_ns) == 152);
static_assert(std::atomic<uint64_t>::is_always_lock_free && std::atomic<uint32_t>::is_always_lock_free &&
              std::atomic<uint8_t>::is_always_lock_free);
static_assert(sizeof(std::atomic<uint64_t>) == 8 && sizeof(std::atomic<uint8_t>) == 1);

}  // namespace tavik::registry_layout
