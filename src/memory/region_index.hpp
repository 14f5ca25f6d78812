// RegionIndex: the free space of a tensor pool's data area, kept in the pool
// file after the slot table so that every process allocates from one picture
// of it.
//
// Every byte of the data area is either in the region a slot owns (its
// record's offset and capacity; a capacity of 0 owns nothing) or in one of
// the index's free ranges. A region given back is merged with the free ranges
// next to it, so free ranges never touch and there are never more of them
// than slots + 1. An allocation takes the smallest free range that holds it
// (the first exact fit, else the lowest-placed of the smallest) and cuts its
// region from that range's start.
//
// Changes (which ranges are free, which region a slot owns, the count of
// bytes in use) are made only by the holder of the index's lock word, which
// names the holder's process (its process word: pid, pid namespace and start
// stamp, see PoolProcesses). The slot records are the truth: a process that
// dies holding the lock leaves the ranges (and the pool's free stack, which
// changes under the same lock) half changed, and the next process to take the
// lock, finding the holder dead, rebuilds them as what the slots' regions
// leave free and as the slots whose state is free. A slot owns its region from the moment it is assigned
// until it is given back, also while the slot is claimed but not yet
// published or being released, so a rebuild never frees bytes in use.
#pragma once

#include <cstdint>
#include <utility>

#include "memory/pool_layout.hpp"
#include "memory/slot_table.hpp"

namespace tavik {

class RegionIndex {
public:
    RegionIndex() = default;
    // Over the index of a pool file whose slot table is `slots`: room for
    // max_slots + 1 free ranges at `ranges`.
    RegionIndex(RegionIndexHeader* header, FreeRange* ranges, SlotTable* slots, uint64_t pool_size,
                uint64_t alignment) noexcept
        : header_(header),
          ranges_(ranges),
          slots_(slots),
          pool_size_(pool_size),
          alignment_(alignment == 0 ? 1 : alignment),
          capacity_(slots->max_slots() + uint64_t{1}) {}

    // An empty index: the whole data area is one free range. Written before
    // the pool's magic (no lock).
    void initialise() noexcept;

    // The lock, held until the object goes. `held()` false: a live process
    // (`holder()`) kept the index for the whole bounded wait.
    class Lock {
    public:
        Lock(RegionIndex* index, uint64_t holder) noexcept : index_(index), holder_(holder) {}
        Lock(Lock&& o) noexcept : index_(std::exchange(o.index_, nullptr)), holder_(o.holder_) {}
        Lock(const Lock&) = delete;
        Lock& operator=(const Lock&) = delete;
        Lock& operator=(Lock&&) = delete;
        ~Lock() {
            if (index_ != nullptr) index_->unlock();
        }
        bool held() const noexcept { return index_ != nullptr; }
        uint64_t holder() const noexcept { return holder_; }

    private:
        RegionIndex* index_;
        uint64_t holder_;
    };
    // Takes the lock for the process `me` names (not 0). A holder that
    // `alive` judges dead is replaced, and the ranges it may have left half
    // changed are rebuilt.
    Lock lock(uint64_t me, ProcessProbe alive) noexcept;

    // The rest is called under the lock.

    // Gives `slot`, which owns no region, one of `bytes` bytes (a multiple of
    // the alignment, not 0): false when no free range holds it.
    bool assign(uint32_t slot, uint64_t bytes) noexcept;
    // The region `slot` owns, if any, goes back to the free ranges.
    void release(uint32_t slot) noexcept;

    struct Room {
        uint64_t free_bytes = 0;
        uint64_t largest = 0;  // the largest free range
    };
    Room room() const noexcept;
    uint32_t free_ranges() const noexcept;
    // How many times the ranges were rebuilt after a holder died.
    uint64_t rebuilds() const noexcept { return header_->rebuilds; }

private:
    void unlock() noexcept;
    // The free ranges as what the slots' regions leave free, and the free
    // stack as the free slots.
    void rebuild() noexcept;
    void add_free(uint64_t start, uint64_t end) noexcept;
    // Removes entry i of the `count` the caller checked.
    void remove(uint32_t i, uint32_t count) noexcept;
    // A range's words, each read once.
    static FreeRange read_once(const FreeRange& r) noexcept;
    // The count of free ranges, the ranges worked out anew first when it is
    // more than there is room for.
    uint32_t checked_count() noexcept;
    bool sound(const FreeRange& r) const noexcept;

    RegionIndexHeader* header_ = nullptr;
    FreeRange* ranges_ = nullptr;
    SlotTable* slots_ = nullptr;
    uint64_t pool_size_ = 0;
    uint64_t alignment_ = 1;
    uint64_t capacity_ = 0;  // entries at ranges_ (the file's own count is not trusted)
};

}  // namespace tavik
