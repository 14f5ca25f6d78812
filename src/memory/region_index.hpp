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
// bytes in use) are made only by the holder of the index's lock, whose word
// numbers every holding anew and beside which the holder names its process
// (its process word, see PoolProcesses). The slot records are the truth: a
// process that dies holding the lock leaves the ranges (and the pool's free
// stack, which changes under the same lock) half changed, and the next
// process to take the lock, finding the holder dead, rebuilds them as what
// the slots' regions leave free and as the slots whose state is free. A
// holding that has not moved for a lease (its holder stopped, or a word
// written by something that is no process) is taken over the same way,
// whoever holds it; a holder that goes on afterwards finds, before each of
// its changes, that its holding is no longer the lock's (held_here) and
// changes nothing more. A slot owns its region from the moment it is
// assigned until it is given back, also while the slot is claimed but not
// yet published or being released, so a rebuild never frees bytes in use.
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

    // How long a lock waits for a holding that does not move before it takes
    // it over, in seconds: a holder keeps the lock for a scan of the free
    // ranges and a few stores, so only a stopped process (or a machine far
    // beyond its capacity) keeps one this long.
    static constexpr int kLeaseSeconds = 2;

    // The lock, held until the object goes. `held()` false: the index was
    // not had, and `holder()` is the process that kept it (0: not named).
    // Held after `passed_over()`: `holder()` is the process whose holding did
    // not move for a lease and was taken over.
    class Lock {
    public:
        Lock(RegionIndex* index, uint64_t holder, uint64_t holding = 0, bool passed_over = false) noexcept
            : index_(index), holder_(holder), holding_(holding), passed_over_(passed_over) {}
        Lock(Lock&& o) noexcept
            : index_(std::exchange(o.index_, nullptr)),
              holder_(o.holder_),
              holding_(o.holding_),
              passed_over_(o.passed_over_) {}
        Lock(const Lock&) = delete;
        Lock& operator=(const Lock&) = delete;
        Lock& operator=(Lock&&) = delete;
        ~Lock() {
            if (index_ != nullptr) index_->unlock(holding_);
        }
        bool held() const noexcept { return index_ != nullptr; }
        uint64_t holder() const noexcept { return holder_; }
        bool passed_over() const noexcept { return passed_over_; }

    private:
        RegionIndex* index_;
        uint64_t holder_;
        uint64_t holding_;
        bool passed_over_;
    };
    // How long lock() waits for a live holder.
    enum class Wait {
        // For as long as its holding moves, and a lease for one that does
        // not, which is then taken over.
        Lease,
        // A few rounds of yielding for a holding that does not move, and none
        // for one a brief wait of this process gave up on before; never a
        // sleep: a release gives back later what it cannot now.
        Briefly,
    };
    // Takes the lock for the process `me` names (not 0). A holder that
    // `alive` judges dead is replaced at once, and one that does not move
    // for a lease after the wait `wait` allows it, and the ranges it may have
    // left half changed are rebuilt.
    Lock lock(uint64_t me, ProcessProbe alive, Wait wait = Wait::Lease) noexcept;
    // Whether the calling thread holds the lock: it took it and no other
    // took it over since. Every change below asks first.
    bool held_here() const noexcept;
    // Whether a holding other than the calling thread's has the lock now.
    bool held_elsewhere() const noexcept;
    // The count of slots left to kOrphanOwner since they were last taken
    // back (RegionIndexHeader::orphans).
    std::atomic<uint32_t>& orphans() const noexcept { return header_->orphans; }

    // The rest is called under the lock.

    // Gives `slot`, which owns no region, one of `bytes` bytes (a multiple of
    // the alignment, not 0): false when no free range holds it, or the lock
    // is no longer this thread's.
    bool assign(uint32_t slot, uint64_t bytes) noexcept;
    // The region `slot` owns, if any, goes back to the free ranges: false,
    // changing nothing, when the lock is no longer this thread's.
    bool release(uint32_t slot) noexcept;

    struct Room {
        uint64_t free_bytes = 0;
        uint64_t largest = 0;  // the largest free range
    };
    Room room() const noexcept;
    uint32_t free_ranges() const noexcept;
    // How many times the ranges were rebuilt after a holder died.
    uint64_t rebuilds() const noexcept { return header_->rebuilds; }

private:
    void unlock(uint64_t holding) noexcept;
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
    // The holding a brief wait of this process last gave up on (atomic_ref).
    uint64_t gave_up_on_ = 0;
};

}  // namespace tavik
