// FrameSlot: what the store knows about one frame id, read without locks.
//
// A slot holds the frame's kind (free, static, dynamic), its parent id and a
// fixed ring of time-stamped transforms. Readers never lock, never allocate
// and never write: they copy what they need between two reads of `sequence`
// and retry when a writer was inside (odd sequence) or got in meanwhile.
//
// Writers of one slot are serialised by the sequence word itself: a writer
// enters by moving it from even to odd with a compare-and-swap, so two writers
// can never both be inside and the word always returns to even. Writers of
// different slots never contend.
//
// Ring geometry, n = write_count, c = capacity: entry number k (counting
// from 0) is at index k mod c; the newest entry is at (n - 1) mod c; min(n, c)
// entries are kept. The entries of a dynamic slot are kept in stamp order,
// one per stamp: a write older than the newest is inserted in its place (the
// oldest entry leaves a full ring), a write at a stamp already held replaces
// that entry. So lookups interpolate between the true neighbours of a time and
// the range is always (oldest, newest). A static slot uses entry 0 only and
// takes no timed writes. Entries are 8 words each, accessed with
// relaxed atomics so that a reader racing a writer reads stale or fresh words
// (detected by the sequence) rather than undefined memory.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>

#include "tf/transform.hpp"

namespace tavik::tf {

// Frame id meaning "no frame" (no parent).
inline constexpr uint32_t NO_FRAME = 0xFFFFFFFFu;
// Newest timestamp reported for a static frame.
inline constexpr uint64_t STATIC_TIMESTAMP = UINT64_MAX;

enum class FrameKind : uint8_t { Free = 0, Static = 1, Dynamic = 2 };

struct HistoryEntry {
    uint64_t timestamp_ns = 0;
    Transform transform;
};
static_assert(sizeof(HistoryEntry) == 64);

// Words of one ring entry: timestamp, translation x y z, rotation x y z w.
inline constexpr size_t kEntryWords = 8;

class alignas(64) FrameSlot {
public:
    FrameSlot() = default;
    FrameSlot(const FrameSlot&) = delete;
    FrameSlot& operator=(const FrameSlot&) = delete;

    // Gives the slot its ring: `capacity` entries of kEntryWords words each,
    // zero-filled, owned by the store and never moved. Called once, before
    // the slot is shared.
    void attach_ring(uint64_t* ring, size_t capacity) noexcept;

    // --- Writer steps (one writer inside a slot at a time, enforced) ---
    enum class Write : uint8_t {
        Added,          // a new entry (the oldest left a full ring)
        Replaced,       // the entry at that stamp was replaced
        Static,         // refused: a static slot takes no timed writes
        BeforeHistory,  // refused: older than every entry of a full ring
    };
    // Writes {timestamp, transform} at its place in stamp order.
    Write insert(uint64_t timestamp_ns, const Transform& transform) noexcept;
    // Entry 0 = {0, transform}; write_count = 1.
    void set_static_entry(const Transform& transform) noexcept;
    // Marks the slot in use with `parent` and `kind`, without data.
    void initialise(uint32_t parent, FrameKind kind) noexcept;
    // Back to free: no parent, no data, default entries.
    void clear() noexcept;

    // --- Readers (lock-free, allocation-free) ---
    FrameKind kind() const noexcept { return static_cast<FrameKind>(kind_.load(std::memory_order_acquire)); }
    uint32_t parent() const noexcept { return parent_.load(std::memory_order_acquire); }
    size_t capacity() const noexcept { return capacity_; }
    // Newest entry (entry 0 for a static slot); none without data.
    std::optional<HistoryEntry> read_latest() const noexcept;
    // The same into `out`; false without data (`out` is then unspecified).
    bool read_latest(HistoryEntry& out) const noexcept;
    // Transform at t, interpolated between the entries around it and clamped
    // to the oldest and newest retained ones; a static slot ignores t.
    std::optional<Transform> read_interpolated(uint64_t t) const noexcept;
    // (oldest, newest) retained timestamps; (0, STATIC_TIMESTAMP) for a static
    // slot; none without data.
    std::optional<std::pair<uint64_t, uint64_t>> time_range() const noexcept;

private:
    // The read protocol: runs `copy(write_count)` between two reads of the
    // sequence until no writer was inside or got in. `copy` returns an
    // optional value, none to ask for another round; the result is none at
    // once when the slot has no data.
    template <class Copy>
    auto read_stable(Copy&& copy) const noexcept -> decltype(copy(uint64_t{}));
    uint64_t begin_write() noexcept;
    void end_write(uint64_t entered) noexcept;
    uint64_t* entry_words(size_t index) const noexcept { return ring_ + index * kEntryWords; }
    void store_entry(size_t index, uint64_t timestamp_ns, const Transform& t) noexcept;
    HistoryEntry load_entry(size_t index) const noexcept;
    uint64_t load_timestamp(size_t index) const noexcept;

    // First cache line: the header every reader polls.
    alignas(64) std::atomic<uint64_t> sequence_{0};  // odd while a writer is inside
    std::atomic<uint64_t> write_count_{0};
    std::atomic<uint32_t> parent_{NO_FRAME};
    std::atomic<uint8_t> kind_{static_cast<uint8_t>(FrameKind::Free)};
    // Second cache line: the ring and its own sequence.
    alignas(64) std::atomic<uint64_t> history_sequence_{0};  // odd while entries change
    uint64_t* ring_ = nullptr;
    size_t capacity_ = 0;
};
static_assert(sizeof(FrameSlot) == 128 && alignof(FrameSlot) == 64);

}  // namespace tavik::tf
