// The tensor pool file: a 64-byte header, max_slots 56-byte slot records from
// offset 64, then the data area from data_offset. Every process of the
// namespace maps the same file, so these are plain structs of fixed-width
// integers and atomics; cross-process references are data-area offsets.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <type_traits>

namespace tavik {

// Geometry of a pool. Every caller in the runtime uses 1 GiB, 1024, 64.
struct TensorPoolConfig {
    uint64_t pool_size = 1ull << 30;  // bytes of the data area
    uint64_t max_slots = 1024;        // number of slot records
    uint64_t slot_alignment = 64;     // power of two: region start and size granule

    friend bool operator==(const TensorPoolConfig&, const TensorPoolConfig&) = default;
};

// "TAVIK_TP" read as a big-endian number; the bytes "PT_KIVAT" in file order.
inline constexpr uint64_t kPoolMagic = 0x544156494B5F5450ull;
inline constexpr uint32_t kPoolVersion = 5;
inline constexpr uint32_t kNoSlot = 0xFFFFFFFFu;
inline constexpr uint64_t kPoolHeaderBytes = 64;
inline constexpr uint64_t kSlotRecordBytes = 56;

// Slot states. A retired region is expressed by capacity 0, not by a state.
inline constexpr uint32_t kSlotFree = 0;
inline constexpr uint32_t kSlotAllocated = 1;

// The top bit of a slot's guard word: held by a publish or a reclaim.
inline constexpr uint32_t kGuardLocked = 0x80000000u;

struct PoolHeader {
    std::atomic<uint64_t> magic;         // written last by the initialiser
    uint32_t version;                    // fixed fields: written before the magic
    uint32_t pool_id;
    uint64_t pool_size;
    uint32_t max_slots;
    uint32_t slot_alignment;
    std::atomic<uint64_t> bump_cursor;   // data-area bytes handed out so far
    std::atomic<uint64_t> free_head;     // low 32: top free slot (kNoSlot: empty); high 32: tag
    uint8_t reserved[8];
    // Identity of this initialisation of the file: random, low 32 bits 0.
    // Every slot's generation starts here, so a descriptor of a pool file
    // that was removed and made again never names a slot of the new one.
    uint64_t instance;
};

struct SlotRecord {
    std::atomic<uint64_t> refcount;      // references of all processes; 0 when free or just claimed
    std::atomic<uint32_t> state;         // kSlotFree or kSlotAllocated
    // Guard of the slot's reference changes (a word that older files leave 0):
    // the low 31 bits count reference changes in flight (retain, copy,
    // release), the top bit is held while an allocation publishes the slot or
    // a dead-owner reclaim frees it. The two exclude each other, so a change
    // that checked the generation always lands on that generation's count.
    std::atomic<uint32_t> guard;
    std::atomic<uint64_t> generation;    // +1 at every allocation and at a dead-owner reclaim
    std::atomic<uint64_t> offset;        // region start in the data area
    std::atomic<uint64_t> size;          // bytes of the current allocation
    // Bytes of the slot's region; 0 before the slot has one or once its region
    // was retired. Written only by whoever holds the slot off the free stack,
    // before publishing it; accessed relaxed.
    std::atomic<uint64_t> capacity;
    std::atomic<uint32_t> next;          // free slot below this one on the stack
    std::atomic<uint32_t> owner;         // pid of the allocating process; 0 when free
};

static_assert(std::atomic<uint64_t>::is_always_lock_free && std::atomic<uint32_t>::is_always_lock_free);
static_assert(std::is_standard_layout_v<PoolHeader> && std::is_standard_layout_v<SlotRecord>);
static_assert(sizeof(PoolHeader) == kPoolHeaderBytes && alignof(PoolHeader) == 8);
static_assert(offsetof(PoolHeader, version) == 8 && offsetof(PoolHeader, pool_id) == 12);
static_assert(offsetof(PoolHeader, pool_size) == 16 && offsetof(PoolHeader, max_slots) == 24);
static_assert(offsetof(PoolHeader, slot_alignment) == 28 && offsetof(PoolHeader, bump_cursor) == 32);
static_assert(offsetof(PoolHeader, free_head) == 40 && offsetof(PoolHeader, reserved) == 48);
static_assert(offsetof(PoolHeader, instance) == 56);
static_assert(sizeof(SlotRecord) == kSlotRecordBytes && alignof(SlotRecord) == 8);
static_assert(offsetof(SlotRecord, state) == 8 && offsetof(SlotRecord, guard) == 12);
static_assert(offsetof(SlotRecord, generation) == 16);
static_assert(offsetof(SlotRecord, offset) == 24 && offsetof(SlotRecord, size) == 32);
static_assert(offsetof(SlotRecord, capacity) == 40 && offsetof(SlotRecord, next) == 48);
static_assert(offsetof(SlotRecord, owner) == 52);

// Offset of the data area: header and slot table, rounded up to the alignment
// when it is 2 or more. Nothing on overflow.
std::optional<uint64_t> pool_data_offset(uint64_t max_slots, uint64_t slot_alignment) noexcept;
// data_offset + pool_size; nothing on overflow.
std::optional<uint64_t> pool_file_length(const TensorPoolConfig& config) noexcept;

constexpr uint32_t head_index(uint64_t head) noexcept { return static_cast<uint32_t>(head); }
constexpr uint32_t head_tag(uint64_t head) noexcept { return static_cast<uint32_t>(head >> 32); }
constexpr uint64_t make_head(uint32_t tag, uint32_t index) noexcept {
    return (static_cast<uint64_t>(tag) << 32) | index;
}

}  // namespace tavik
