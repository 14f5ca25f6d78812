// The tensor pool file: a 64-byte header, max_slots 64-byte slot records from
// offset 64, the guard holders (one 8-byte word per slot), the life table
// (kPoolLives 4-byte words), the region index (a 128-byte header and
// kFreeSpaceCopies copies of the free space, each a 64-byte header, one bit
// per slot and max_slots + 1 free ranges of 16 bytes), the free-slot hints
// (one bit per slot), the page map (one bit per 4 KiB of the data area), then
// the data area from data_offset. Every process of the namespace maps the same
// file, so these are plain structs of fixed-width integers and atomics;
// cross-process references are data-area offsets.
//
// The processes of several pid namespaces may share the file (a container
// that shares /dev/shm but has a pid namespace of its own, where the program
// is pid 1 as in every other such container), so a record that names a
// process (a slot's owner, a lock's holder) names it by a process word
// (pool_process) that no other process shares, whatever its pid: its place
// in the life table, which it holds alone while it uses the pool (an
// exclusive lock on its life byte, past the end of the file), and the
// incarnation of that place it was given (see PoolProcesses).
#pragma once

#include <sys/types.h>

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
inline constexpr uint32_t kPoolVersion = 11;
inline constexpr uint32_t kNoSlot = 0xFFFFFFFFu;
inline constexpr uint64_t kPoolHeaderBytes = 64;
inline constexpr uint64_t kSlotRecordBytes = 64;
inline constexpr uint64_t kRegionIndexHeaderBytes = 128;
inline constexpr uint64_t kFreeSpaceCopyHeaderBytes = 64;
inline constexpr uint64_t kFreeRangeBytes = 16;
// Copies of the free space in the region index: the current one, the one a
// holder writes, and one for each holder that was passed over and has not
// gone on yet (see RegionIndex).
inline constexpr uint32_t kFreeSpaceCopies = 8;
inline constexpr uint64_t kPageMapGranule = 4096;

// A process as pool records name it, in one word: its pid in the low 22
// bits (a pid is below 2^22, the kernel's limit; it names the process in
// messages only), in the 10 bits above them its place in the life table
// (1 to kPoolLives - 1; 0: it has none), and in the high half the
// incarnation of that place it was given (never 0). A process without a
// place (it could not lock one) has its start stamp there (the low half of
// its start time; 0: unknown). 0 names no process.
inline constexpr uint32_t kProcessPidBits = 22;
inline constexpr uint32_t kProcessLifeBits = 10;
inline constexpr uint32_t kPoolLives = 1u << kProcessLifeBits;  // words of the life table (word 0 unused)
constexpr uint64_t pool_process(uint32_t pid, uint32_t life, uint32_t tag) noexcept {
    return (static_cast<uint64_t>(tag) << 32) | (uint64_t{life & (kPoolLives - 1)} << kProcessPidBits) |
           (pid & ((1u << kProcessPidBits) - 1));
}
constexpr uint32_t process_pid(uint64_t p) noexcept { return static_cast<uint32_t>(p) & ((1u << kProcessPidBits) - 1); }
constexpr uint32_t process_life(uint64_t p) noexcept {
    return static_cast<uint32_t>(p >> kProcessPidBits) & (kPoolLives - 1);
}
// The incarnation of the process's place, or its start stamp when it has none.
constexpr uint32_t process_tag(uint64_t p) noexcept { return static_cast<uint32_t>(p >> 32); }
// The byte of the pool file (past its end: only locks are taken there) that
// the process holding place `life` of the life table keeps locked
// exclusively, on a description of the file of its own, while it uses the
// pool: no other process can lock it meanwhile, and the kernel drops the lock
// when the process dies, in any pid namespace.
constexpr off_t pool_life_byte(uint32_t life) noexcept {
    return static_cast<off_t>((uint64_t{1} << 40) + (life & (kPoolLives - 1)));
}

// The byte, past the end of the file and apart from the life bytes, by which
// a fork() child whose parent could make it no description of the file says
// that it shows the references taken for it on one of its own (a shared
// lock it keeps until its parent answers, below): `token` is the fork's,
// chosen at random by the parent.
constexpr off_t pool_fork_byte(uint64_t token) noexcept {
    return static_cast<off_t>((uint64_t{1} << 41) + (token & ((uint64_t{1} << 40) - 1)));
}

// The byte by which that parent answers that it saw the child's lock (a
// shared lock on the description the parent shows its references on): the
// child waits for it before it goes on, so that a child that ends at once
// has been seen by a parent that looks only after it ended.
constexpr off_t pool_fork_heard_byte(uint64_t token) noexcept {
    return static_cast<off_t>((uint64_t{1} << 42) + (token & ((uint64_t{1} << 40) - 1)));
}

// Slot states. A slot being released stays allocated, owned by its releaser.
inline constexpr uint32_t kSlotFree = 0;
inline constexpr uint32_t kSlotAllocated = 1;
// The owner of a slot left for a reclaim to free (its releaser could not
// take the region index's lock): no process (pid 0) and not 0.
inline constexpr uint64_t kOrphanOwner = ~uint64_t{0} << 32;

// A slot's guard word: the low 10 bits count the reference changes in
// flight, kGuardLocked is set while a process holds the slot locked for a
// publish or a reclaim. The holder is the process its word of the guard
// holders table names (a pool_process word, 0 while nobody holds it): the
// lock is taken by writing that word, and the bit is set after it and
// cleared before it.
inline constexpr uint32_t kGuardChanges = 0x3FFu;
inline constexpr uint32_t kGuardLocked = 0x400u;

struct PoolHeader {
    std::atomic<uint64_t> magic;         // written last by the initialiser
    uint32_t version;                    // fixed fields: written before the magic
    uint32_t pool_id;
    uint64_t pool_size;
    uint32_t max_slots;
    uint32_t slot_alignment;
    // How many references were kept for topic receivers so far (SlotRecord's
    // kept_at), from 0: a reference kept anywhere in the pool takes the next.
    std::atomic<uint64_t> keeps;
    uint64_t unused;                     // 0
    uint8_t reserved[8];
    // Identity of this initialisation of the file: random, low 32 bits 0.
    // Every slot's generation starts here, so a descriptor of a pool file
    // that was removed and made again never names a slot of the new one.
    uint64_t instance;
};

// The reference count and the generation sit side by side, 16-byte aligned:
// a reference change changes the count by one compare-and-swap of the pair
// that checks the generation it was made for (SlotTable::add_ref), so it can
// never land on the count of a later allocation of the slot, however long
// its process was stopped before it.
struct alignas(16) SlotRecord {
    std::atomic<uint64_t> refcount;      // references of all processes; 0 when free or just claimed
    std::atomic<uint64_t> generation;    // +1 at every allocation and at a dead-owner reclaim
    std::atomic<uint32_t> state;         // kSlotFree or kSlotAllocated
    // Guard of the slot's reference changes: the low bits count reference
    // changes in flight (retain, copy, release), the high bits name the
    // process that holds the slot locked while it publishes or reclaims it
    // (kGuardChanges). The two exclude each other while every process runs.
    std::atomic<uint32_t> guard;
    std::atomic<uint64_t> offset;        // region start in the data area
    std::atomic<uint64_t> size;          // bytes of the current allocation
    // Bytes of the region the slot owns from offset; 0: it owns none. Written
    // by the process that claimed the slot, before the region index takes
    // the region from the free space (RegionIndex: the slot's mark in the
    // current copy of the free space says whether it owns it); capacity is
    // accessed relaxed.
    std::atomic<uint64_t> capacity;
    // How many of the slot's references are kept for a topic's receivers
    // (the keep-alive windows of senders, which stay when a sender goes), set
    // to 0 when the slot is claimed.
    std::atomic<uint32_t> kept;
    // The low half of the header's count of keeps as the slot's newest kept
    // reference was taken: where room runs short, the references kept
    // longest give way first (an order only: a word nobody wrote, 0, reads as
    // the oldest).
    std::atomic<uint32_t> kept_at;
    // The process (pool_process) that claimed the slot, or the one releasing
    // or reclaiming it once its last reference is gone; 0 when free. A free
    // slot is claimed by a compare-and-swap of this word (SlotTable::claim).
    std::atomic<uint64_t> owner;
};

static_assert(std::atomic<uint64_t>::is_always_lock_free && std::atomic<uint32_t>::is_always_lock_free);
static_assert(std::is_standard_layout_v<PoolHeader> && std::is_standard_layout_v<SlotRecord>);
static_assert(sizeof(PoolHeader) == kPoolHeaderBytes && alignof(PoolHeader) == 8);
static_assert(offsetof(PoolHeader, version) == 8 && offsetof(PoolHeader, pool_id) == 12);
static_assert(offsetof(PoolHeader, pool_size) == 16 && offsetof(PoolHeader, max_slots) == 24);
static_assert(offsetof(PoolHeader, slot_alignment) == 28 && offsetof(PoolHeader, keeps) == 32);
static_assert(offsetof(PoolHeader, unused) == 40);
static_assert(offsetof(PoolHeader, reserved) == 48 && offsetof(PoolHeader, instance) == 56);
static_assert(sizeof(SlotRecord) == kSlotRecordBytes && alignof(SlotRecord) == 16);
static_assert(offsetof(SlotRecord, refcount) == 0 && offsetof(SlotRecord, generation) == 8);
static_assert(offsetof(SlotRecord, state) == 16 && offsetof(SlotRecord, guard) == 20);
static_assert(offsetof(SlotRecord, offset) == 24 && offsetof(SlotRecord, size) == 32);
static_assert(offsetof(SlotRecord, capacity) == 40 && offsetof(SlotRecord, kept) == 48);
static_assert(offsetof(SlotRecord, kept_at) == 52);
static_assert(offsetof(SlotRecord, owner) == 56);

// The region index's header (RegionIndex).
struct RegionIndexHeader {
    // The holding of the index: its number (one more for every holding,
    // never reused) << 4, the copy of the free space that is current << 1,
    // and 1 while it is held (index_word).
    std::atomic<uint64_t> lock;
    std::atomic<uint64_t> holder;  // the process that holds it (pool_process); 0 when none does
    // Slots left to kOrphanOwner since a holder last took them back: one is
    // counted after its owner is written, and counted again when it is left
    // again. Not under the lock (see TensorPool::settle_orphans).
    std::atomic<uint32_t> orphans;
    uint32_t reserved0;
    uint8_t reserved[40];
    // The process writing each copy of the free space (pool_process); 0 when
    // none is. Taken by a compare-and-swap from 0 (or from a process that
    // ended), given back by its writer.
    std::atomic<uint64_t> writers[kFreeSpaceCopies];
};

// The header of a copy of the free space, followed by one bit per slot (set:
// the slot owns the region its record names) and the free ranges.
struct FreeSpaceCopyHeader {
    uint64_t used;      // bytes of the regions slots own
    uint64_t rebuilds;  // times the ranges were worked out anew from the slot records (damage)
    uint32_t count;     // free ranges in use: entries 0 to count - 1
    uint32_t reserved0;
    uint8_t reserved[40];
};

// A free part of the data area, in bytes from its start.
struct FreeRange {
    uint64_t offset;
    uint64_t length;
};

static_assert(std::is_standard_layout_v<RegionIndexHeader> && std::is_standard_layout_v<FreeRange>);
static_assert(std::is_standard_layout_v<FreeSpaceCopyHeader>);
static_assert(sizeof(RegionIndexHeader) == kRegionIndexHeaderBytes && alignof(RegionIndexHeader) == 8);
static_assert(offsetof(RegionIndexHeader, holder) == 8 && offsetof(RegionIndexHeader, orphans) == 16);
static_assert(offsetof(RegionIndexHeader, writers) == 64);
static_assert(sizeof(FreeSpaceCopyHeader) == kFreeSpaceCopyHeaderBytes);
static_assert(offsetof(FreeSpaceCopyHeader, rebuilds) == 8 && offsetof(FreeSpaceCopyHeader, count) == 16);
static_assert(sizeof(FreeRange) == kFreeRangeBytes && offsetof(FreeRange, length) == 8);

// The words of a holding of the region index.
inline constexpr uint64_t kIndexHeld = 1;
constexpr uint64_t index_word(uint64_t holding, uint32_t copy, bool held) noexcept {
    return (holding << 4) | (uint64_t{copy & 7} << 1) | (held ? kIndexHeld : 0);
}
constexpr uint64_t index_holding(uint64_t word) noexcept { return word >> 4; }
constexpr uint32_t index_copy(uint64_t word) noexcept { return static_cast<uint32_t>(word >> 1) & 7; }
constexpr bool index_held(uint64_t word) noexcept { return (word & kIndexHeld) != 0; }
static_assert(kFreeSpaceCopies <= 8);

// Where the parts of a pool file lie, in bytes from its start.
struct PoolGeometry {
    uint64_t guard_holders = 0; // max_slots 64-bit words (pool_process)
    uint64_t life_table = 0;    // kPoolLives 32-bit words: the incarnation of each place (0: never given)
    uint64_t region_index = 0;  // RegionIndexHeader
    uint64_t copies = 0;        // kFreeSpaceCopies copies of the free space, copy_stride bytes apart
    uint64_t copy_stride = 0;
    uint64_t slot_words = 0;    // 64-bit words of one bit per slot
    uint64_t free_hints = 0;    // slot_words 64-bit words: the free-slot hints
    uint64_t page_map = 0;      // page_map_words 64-bit words
    uint64_t page_map_words = 0;
    uint64_t data_offset = 0;   // the data area, rounded up to the alignment when it is 2 or more
    uint64_t file_length = 0;   // data_offset + pool_size
};
// Nothing on overflow.
std::optional<PoolGeometry> pool_geometry(const TensorPoolConfig& config) noexcept;
std::optional<uint64_t> pool_data_offset(const TensorPoolConfig& config) noexcept;
std::optional<uint64_t> pool_file_length(const TensorPoolConfig& config) noexcept;

// The fixed words of a pool header (written before its magic), each read
// once: a process checks these values and then uses them, never the words
// again, which another process may change meanwhile.
struct PoolHeaderWords {
    uint32_t version = 0;
    uint32_t pool_id = 0;
    uint64_t pool_size = 0;
    uint32_t max_slots = 0;
    uint32_t slot_alignment = 0;

    static PoolHeaderWords read(const PoolHeader& h) noexcept;
    TensorPoolConfig config() const noexcept { return TensorPoolConfig{pool_size, max_slots, slot_alignment}; }
};

// Why a file of `file_size` bytes whose header reads `words` is not a pool of
// the layout this version defines, or nothing when it is: version
// kPoolVersion, a power-of-two slot_alignment, and a geometry whose file is
// exactly `file_size` bytes long (the length its creator gave it). A word
// changed in a live pool moves the data area or the tables, which the file's
// length then no longer matches.
struct PoolLayoutFault {
    enum class Kind { Version, Alignment, Overflow, Exceeds, Length } kind;
    uint64_t total = 0;  // the geometry's file length (Exceeds, Length)
};
std::optional<PoolLayoutFault> pool_layout_fault(const PoolHeaderWords& words, uint64_t file_size) noexcept;

}  // namespace tavik
