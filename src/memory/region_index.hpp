// RegionIndex: the free space of a tensor pool's data area, kept in the pool
// file after the life table so that every process allocates from one picture
// of it.
//
// Every byte of the data area is either in the region a slot owns or in one
// of the free ranges. A region given back is merged with the free ranges next
// to it, so free ranges never touch and there are never more of them than
// slots + 1. An allocation takes the smallest free range that holds it (the
// first exact fit, else the lowest-placed of the smallest) and cuts its region
// from that range's start. A slot's record names its region (offset and
// capacity, written by the process that claimed the slot); the free space
// marks the slots whose region it has given them.
//
// The free space is kept in kFreeSpaceCopies copies, one of them current (the
// index's lock word names it). Changes are made by the holder of the index's
// lock, one holding at a time, and never to the current copy: a holding takes
// a copy no other process is writing (its writer word, by compare-and-swap),
// copies the current one into it, changes that, and makes it current with the
// same compare-and-swap of the lock word that ends the holding. That exchange
// fails once the holding was taken over, and then nothing the holder wrote
// takes effect: a holder stopped at any instruction and going on later writes
// only into its own copy, which no other process reads or writes until the
// holder has let go of it (or ended). A holding that has not moved for a
// lease (its holder stopped, or a word written by something that is no
// process) is taken over; one whose holder died, at once; neither leaves
// anything half done, so nothing is worked out again. While every copy but
// the current one is being written by a live process (holders passed over
// that have not gone on), a holding cannot be had: allocations wait for one of
// them to go on or end, up to the lock's bound, then are refused for now.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>

#include "memory/pool_layout.hpp"
#include "memory/slot_table.hpp"

namespace tavik {

class RegionIndex {
public:
    RegionIndex() = default;
    // Over the index of a pool file whose slot table is `slots`: its header,
    // and its copies of the free space from `copies`, `geometry`'s stride
    // apart.
    RegionIndex(RegionIndexHeader* header, uint8_t* copies, const PoolGeometry& geometry, SlotTable* slots,
                uint64_t pool_size, uint64_t alignment) noexcept
        : header_(header),
          copies_(copies),
          stride_(geometry.copy_stride),
          words_(geometry.slot_words),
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

    // A holding of the lock, with the copy of the free space it writes. Its
    // changes take effect at commit(); without one, or when the holding was
    // taken over, none does. `held()` false: the index was not had, and
    // `holder()` is the process that kept it (0: not named). Held after
    // `passed_over()`: `holder()` is the process whose holding did not move
    // for a lease and was taken over.
    class Lock {
    public:
        Lock(RegionIndex* index, uint64_t holder, uint64_t holding = 0, uint32_t copy = 0,
             bool passed_over = false) noexcept
            : index_(index), holder_(holder), holding_(holding), copy_(copy), passed_over_(passed_over) {}
        Lock(Lock&& o) noexcept
            : index_(std::exchange(o.index_, nullptr)),
              holder_(o.holder_),
              holding_(o.holding_),
              copy_(o.copy_),
              passed_over_(o.passed_over_) {}
        Lock(const Lock&) = delete;
        Lock& operator=(const Lock&) = delete;
        Lock& operator=(Lock&&) = delete;
        ~Lock() {
            if (index_ != nullptr) index_->end(holding_, copy_, false);
        }
        bool held() const noexcept { return index_ != nullptr; }
        uint64_t holder() const noexcept { return holder_; }
        bool passed_over() const noexcept { return passed_over_; }
        // Ends the holding with its changes made current: false, and nothing
        // took effect, when the holding was taken over.
        bool commit() noexcept {
            RegionIndex* index = std::exchange(index_, nullptr);
            return index != nullptr && index->end(holding_, copy_, true);
        }

    private:
        RegionIndex* index_;
        uint64_t holder_;
        uint64_t holding_;
        uint32_t copy_;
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
    // Takes the lock for the process `me` names (not 0), with a copy of the
    // free space to change. A holder that `alive` judges dead is replaced at
    // once, and one that does not move for a lease after the wait `wait`
    // allows it. A copy is taken from a writer `alive` judges dead too.
    Lock lock(uint64_t me, ProcessProbe alive, Wait wait = Wait::Lease) noexcept;
    // Whether the calling thread holds the lock: it took it and no other
    // took it over since.
    bool held_here() const noexcept;
    // Whether a holding other than the calling thread's has the lock now.
    bool held_elsewhere() const noexcept;
    // The count of slots left to kOrphanOwner since they were last taken
    // back (RegionIndexHeader::orphans).
    std::atomic<uint32_t>& orphans() const noexcept { return header_->orphans; }

    // Called under the lock, on the holding's copy.

    // Gives `slot`, claimed by the caller and owning no region, one of
    // `bytes` bytes (a multiple of the alignment, not 0), and writes it into
    // the slot's record: its offset, or nothing when no free range holds it.
    std::optional<uint64_t> assign(uint32_t slot, uint64_t bytes) noexcept;
    // The part of a free range worth taking, and what it is worth (0:
    // nothing of the range is).
    struct Part {
        uint64_t weight = 0;
        uint64_t offset = 0;
        uint64_t length = 0;
    };
    using PartPick = Part (*)(const void* context, uint64_t offset, uint64_t length) noexcept;
    // Gives `slot`, claimed by the caller and owning no region, the part of
    // a free range that `pick` (asked of each range with `context`) finds
    // worth most, and writes it into the slot's record: the part, or nothing
    // when no part is worth anything (or the part does not lie within its
    // range on the alignment). What is left of the range before and after
    // the part stays free.
    std::optional<FreeRange> assign_part(uint32_t slot, PartPick pick, const void* context) noexcept;
    // The region the record of `slot` (the caller's) names goes back to the
    // free ranges, when the free space gave it to the slot. The record is
    // left as it is.
    void release(uint32_t slot) noexcept;

    struct Room {
        uint64_t free_bytes = 0;
        uint64_t largest = 0;  // the largest free range
    };
    // Of the holding's copy under the lock, else of the current one.
    Room room() const noexcept;
    uint32_t free_ranges() const noexcept;
    uint64_t used_bytes() const noexcept;
    // How many times the ranges were worked out anew from the slot records
    // (they were damaged from outside).
    uint64_t rebuilds() const noexcept;
    // Whether the current free space gave `slot` the region its record names
    // (for the process that holds the slot: nobody else changes that).
    bool owns_region(uint32_t slot) const noexcept;

private:
    // One copy of the free space.
    struct Copy {
        FreeSpaceCopyHeader* header = nullptr;
        uint64_t* marks = nullptr;  // one bit per slot
        FreeRange* ranges = nullptr;
    };
    Copy copy(uint32_t k) const noexcept;
    // What a holding of the lock looks like to the thread that took it.
    Copy own() const noexcept;
    // The holding whose word is `holding` ends: with its copy made current
    // when `commit` (true when it was), else given up. The copy goes back.
    bool end(uint64_t holding, uint32_t copy, bool commit) noexcept;
    // A copy no live process is writing but the current one, now written by
    // `me`; kFreeSpaceCopies when there is none (`busy`: a writer that keeps
    // one).
    uint32_t take_copy(uint64_t me, ProcessProbe alive, uint64_t& busy) noexcept;
    // Copy `to` made what copy `from` says.
    void fill(uint32_t to, uint32_t from) noexcept;
    // The free ranges of `c` worked out anew from the slot records it marks.
    void rebuild(const Copy& c) noexcept;
    void add_free(const Copy& c, uint64_t start, uint64_t end) noexcept;
    // Removes entry i of the `count` the caller checked.
    void remove(const Copy& c, uint32_t i, uint32_t count) noexcept;
    // What a scan of the free ranges does with one: passes it over, or takes
    // it as the best so far (and stops there).
    enum class Choice { Pass, Take, TakeAndStop };
    // The range of `c` that `consider` (asked of each sound range in turn,
    // after `start` began the scan) took last, or its count when it took
    // none; the ranges are worked out anew once, and the scan made again,
    // where one is unsound (written from outside).
    template <class Start, class Consider>
    uint32_t chosen_range(const Copy& c, Start start, Consider consider) noexcept;
    // Gives `slot` the first `bytes` of free range `i` of the `count` of `c`
    // (which holds them), and writes it into the slot's record.
    uint64_t cut(const Copy& c, uint32_t slot, uint32_t i, uint32_t count, uint64_t bytes) noexcept;
    // Marks the region of `bytes` at `start` (no longer free in `c`) as
    // `slot`'s, and writes it into the slot's record.
    void give(const Copy& c, uint32_t slot, uint64_t start, uint64_t bytes) noexcept;
    bool sound(const FreeRange& r) const noexcept;
    // `f` over the current copy, read while it stayed current (the last
    // reading after `tries` attempts otherwise).
    template <class F>
    auto read_current(F f, int tries) const noexcept;
    static bool marked(const Copy& c, uint32_t slot) noexcept;
    static void mark(const Copy& c, uint32_t slot, bool owns) noexcept;

    RegionIndexHeader* header_ = nullptr;
    uint8_t* copies_ = nullptr;
    uint64_t stride_ = 0;
    uint64_t words_ = 0;  // 64-bit words of the slots' marks
    SlotTable* slots_ = nullptr;
    uint64_t pool_size_ = 0;
    uint64_t alignment_ = 1;
    uint64_t capacity_ = 0;  // ranges a copy has room for (the file's own count is not trusted)
    // The holding a brief wait of this process last gave up on (atomic_ref).
    uint64_t gave_up_on_ = 0;
};

}  // namespace tavik
