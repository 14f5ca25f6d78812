// TensorPool: one shared-memory pool file of tensor data, mapped read-write by
// every process of the namespace that uses it.
//
// The file holds a header, a fixed table of slot records, the region index,
// the page map and a data area. A live allocation occupies one slot record
// carrying a cross-process reference count, a generation, the allocation's
// region of the data area and its owner (a process word: PoolProcesses, so
// that a process of another pid namespace sharing the pool is never judged
// by a pid that means another process here). Retain and release of
// references take no shared-memory lock, nor does claiming a free slot (the
// slot protocol is in SlotTable); taking a region for it and giving one back
// take the region index's lock for a few stores (RegionIndex), which take
// effect together, only if the holding is still the holder's as it ends, so a
// process killed, or stopped and taken over, anywhere in between leaves
// nothing lost and changes nothing: a freed region is merged with the free space
// around it and serves allocations of any size that fits, so a pool whose
// live data stays well below its size does not run out of room however the
// sizes mix. Freed regions below 64 MiB keep their pages (cleared), which the
// page map records, so handing them out again reserves nothing; larger ones
// give their pages back. Every process also shows the kernel which slots it references
// (HolderLocks), so slots whose references all belong to dead processes are
// taken back, regions included, whoever allocated them: by every allocation
// that finds no free slot or no room for its region, and at most once a
// second by a handle that allocates (reclaim_unreferenced). A pool whose
// slots may be referenced by topic rings rather than processes (spilled
// messages) takes back only the slots of dead owners, and only when it is
// exhausted.
//
// A descriptor (Tensor) from another process is never trusted: try_retain and
// the data accessors check pool id, slot range, generation and containment
// before a count or a byte is touched.
//
// Handles are shared between threads and owners through std::shared_ptr;
// dropping the last one unmaps the file and releases this handle's shared
// lock (a fork() child holds the file on its own, see SharedHold).
//
// A child made by fork() inherits its parent's values (the Python objects
// and the arrays over them) and goes on using them, so it must hold the
// slots they read: a reference a value owns is marked inheritable
// (mark_inheritable), and just before every fork() the parent takes, for the
// child, one more reference per marked one and shows them held on a
// description of the file made for the child. In the child these are its own
// references (HolderLocks::adopt), given back when its values let go of them
// (unmark_inheritable) or by the dead-process reclaim when it dies. The
// parent's other references stay the parent's. The child's mapping is moved
// onto its own description, so nothing of the parent's holds outlives the
// parent; a child that can have no description of the file of its own keeps
// nothing of the file at all: its mapping reads zeros and what it inherited
// refuses, saying why (in_child). When no
// other process holds the file any more, it is removed, unless
// it still has allocated slots and the topic it serves (see
// keep_while_topic_exists) still exists: spilled messages there may still be
// read, and the topic's last holder removes the pool then.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "memory/holder_locks.hpp"
#include "memory/mmap_backend.hpp"
#include "memory/page_map.hpp"
#include "memory/pool_layout.hpp"
#include "memory/pool_processes.hpp"
#include "memory/pool_stats.hpp"
#include "memory/pool_usage.hpp"
#include "memory/region_index.hpp"
#include "memory/slot_table.hpp"
#include "memory/tensor.hpp"
#include "sys/description_mark.hpp"
#include "sys/fd.hpp"
#include "sys/fork_safe.hpp"
#include "sys/shared_hold.hpp"
#include "sys/mapping.hpp"

namespace tavik {

class TensorPool : sys::ForkHook {
public:
    // Joins the pool file "tensor_pool_<id>" in the namespace's "tensors"
    // directory when it exists with the same geometry (waiting about 100 ms
    // for a creator that is still initialising it, and taking over a file
    // whose creator died before writing its header), or creates it: a joiner
    // takes no room for a file it does not make, and a creator short of room
    // because another made the file meanwhile joins that one.
    [[nodiscard]] static TResult<std::shared_ptr<TensorPool>> create(uint32_t pool_id,
                                                                     const TensorPoolConfig& config);
    // Attaches to an existing pool file with the geometry its header states.
    [[nodiscard]] static TResult<std::shared_ptr<TensorPool>> open(uint32_t pool_id);
    // Whether this pool's file is as large as a pool of `asked` needs: if
    // not, the refusal create() gives a program asking `asked` of it.
    [[nodiscard]] TResult<void> holds(const TensorPoolConfig& asked) const;

    // A new allocation holding one reference owned by the caller.
    [[nodiscard]] TResult<Tensor> alloc(std::span<const uint64_t> shape, TensorDtype dtype, Device device);
    [[nodiscard]] TResult<Tensor> alloc(std::initializer_list<uint64_t> shape, TensorDtype dtype,
                                        Device device) {
        return alloc(std::span<const uint64_t>(shape.begin(), shape.size()), dtype, device);
    }
    // One more reference to the descriptor's slot, after validating it.
    [[nodiscard]] TResult<void> try_retain(const Tensor& tensor);
    // Gives back one reference while the descriptor still names the slot's
    // current generation; the holder that drops the count to 0 frees the slot.
    void release_ref(const Tensor& tensor) noexcept;
    // The copy of a holder: one more reference when the descriptor still
    // names the current generation and the count is not 0. Never fails.
    bool add_ref(const Tensor& tensor) noexcept;
    // add_ref for a topic's receivers: the reference is kept, and stays
    // receivable after this process lets go of it without releasing it (or
    // dies), until the pool needs its room (a reclaim of an exhausted pool).
    bool keep_ref(const Tensor& tensor) noexcept;
    // Gives back a reference that keep_ref took.
    void release_kept(const Tensor& tensor) noexcept;
    // A reference this process held is handed to something that is no
    // process (a spill record placed in a ring, a kept reference left to a
    // topic's receivers): the count stays, but this process no longer counts
    // as one of the slot's holders.
    void disown(const Tensor& tensor) noexcept;
    // Whether the descriptor names an allocation of this pool that is still
    // referenced (its current generation, a count above 0): a snapshot, which
    // a receiver's retain confirms or refuses.
    bool holds(const Tensor& tensor) const noexcept;
    // Whether the bytes the descriptor names (its offset and size) lie inside
    // the allocation of its slot: false for a descriptor of another pool, of
    // a slot out of range, or naming bytes outside the allocation its
    // generation names (a descriptor from elsewhere may claim any). A slot
    // that no longer holds that generation is not judged here (true): the
    // data accessors refuse such a stale descriptor.
    bool within_allocation(const Tensor& tensor) const noexcept;
    // A reference the caller holds is a value's that a fork() child inherits:
    // every child takes one of its own for it (see above).
    void mark_inheritable(const Tensor& tensor) noexcept;
    // The value lets go of that reference: true when it is this process's
    // to give back (release_ref follows), false when it is not (a fork()
    // child that could not take one, or a reference a reclaim voided): then
    // it is forgotten.
    [[nodiscard]] bool unmark_inheritable(const Tensor& tensor) noexcept;
    // This handle serves a topic whose ring carries spill records of the
    // pool: slots nobody shows as held may still be read there.
    void serve_ring_records() noexcept { holders_.mark_ring_records(); }

    // Takes back the slots whose references all belong to dead processes
    // (see above); with `exhausted`, also in a pool that serves rings (only
    // slots of dead owners there), and the slots kept for topic receivers
    // that no live process holds. Returns the number taken back.
    uint32_t reclaim_unreferenced(bool exhausted = false) noexcept;
    // A new allocation found no room: the next value after `cursor` (moved
    // on to it) of those kept for topic receivers that nothing else holds,
    // kept longest first, whoever keeps them, gives way: its slot is taken
    // (its receivers count it missed) and freed, its pages given back to
    // /dev/shm with `give_pages`. The bytes its region held; 0 when none was
    // left to take.
    uint64_t give_way(KeptSlot& cursor, bool give_pages) noexcept;
    // A new allocation found no room in /dev/shm for its pages: the pages
    // that freed values left with the pool for its next values, those of
    // the free range that keeps most of them, go back to /dev/shm (the part
    // of the range from the first such page to the last is taken by a slot
    // of this process while they go, so no allocation meanwhile has it). The
    // bytes given back; 0 when the pool keeps none, or has no free slot to
    // take the part with.
    uint64_t give_back_free_pages() noexcept;
    // Another pool whose room an allocation of this one asks for, and
    // where its kept values are to be looked at next.
    struct OtherPool {
        std::shared_ptr<TensorPool> pool;
        KeptSlot cursor;
    };
    // The pools this process has open now (each handle that lives), for
    // the steps that give the room of /dev/shm back across pools; as many as
    // could be listed where memory runs out.
    static std::vector<std::shared_ptr<TensorPool>> open_here() noexcept;

    // The file at `topic_file` (the topic this pool serves) keeps the pool
    // file alive while slots are allocated, when this handle is its last.
    void keep_while_topic_exists(std::filesystem::path topic_file);
    // This handle was opened for a moment (another pool's allocation asked
    // for room): it never removes the file, whatever it holds, as it goes.
    void leave_file_as_found() noexcept { leave_file_ = true; }
    // The path of the pool file of `pool_id` in this namespace.
    static std::filesystem::path file_path(uint32_t pool_id);

    // Address of the descriptor's first byte, or null when it is not in range.
    uint8_t* data_ptr(const Tensor& tensor) const noexcept;
    [[nodiscard]] TResult<std::span<const uint8_t>> data_slice(const Tensor& tensor) const;
    [[nodiscard]] TResult<std::span<uint8_t>> data_slice_mut(const Tensor& tensor) const;

    TensorPoolStats stats() const noexcept;
    // Whether at least `slots` slots and `bytes` bytes are free now (a
    // snapshot: a pass over the slots that stops once it has found them).
    bool has_free_room(uint64_t slots, uint64_t bytes) const noexcept;
    // The room the pool has now for new values, as far as /dev/shm gives
    // it: `free`, the bytes of the data area that no region holds, as far
    // as pages back them (those that freed regions keep, and as many more
    // as the file system has room for); `size`, what the regions and that
    // come to, never more than the pool's size. A snapshot: a pass over the
    // page map and one question to the file system.
    struct Room {
        uint64_t free = 0;
        uint64_t size = 0;
    };
    Room room_now() const noexcept;
    // What holds the slots in use and their bytes (one pass over the slots,
    // asking the kernel who holds each: for warnings and refusals).
    PoolUsage usage() const noexcept;
    // What the pool serves (Numbered until the registry that opened it says
    // otherwise), for the hints of its refusals and warning.
    void serve_as(PoolRole role) noexcept { role_.store(role, std::memory_order_relaxed); }
    PoolRole role() const noexcept { return role_.load(std::memory_order_relaxed); }

    uint32_t pool_id() const noexcept { return pool_id_; }
    uint64_t pool_size() const noexcept { return pool_size_; }
    uint64_t max_slots() const noexcept { return max_slots_; }
    uint64_t slot_alignment() const noexcept { return slot_alignment_; }
    // True when this handle created the file or took over an abandoned one.
    bool created() const noexcept { return created_; }
    // Whether this process holds the file: false only in a process whose
    // program closed the descriptions of it (a fork() child's inherited ones,
    // or the opener's), once the file is gone from its path (it is held again
    // by its path while it is there), or in a fork() child whose fork step
    // could give it no description of the file (see in_child).
    // Such a handle serves the values that map it, and the registries open
    // the pool's file anew for new ones. A fork() child asks the kernel (its
    // program may have closed what it inherited at any time since the fork);
    // the process that opened the pool answers from what it last found:
    // descriptions its program closed are found out at the next lock through
    // them (HolderLocks), such as the next allocation's, which then fails.
    bool held_here() const noexcept {
        if (detached_.load(std::memory_order_acquire)) return false;
        return holders_.opened_here() ? !holders_.hold_lost() : file_.get() >= 0;
    }
    const std::string& path() const noexcept { return path_; }
    const MmapBackend& backend() const noexcept { return backend_; }
    // The slot records and the free space, for inspection.
    const SlotTable& slots() const noexcept { return table_; }
    const RegionIndex& regions() const noexcept { return regions_; }
    // Who the records name: this process, and whether another lives.
    const PoolProcesses& processes() const noexcept { return processes_; }

    TensorPool(const TensorPool&) = delete;
    TensorPool& operator=(const TensorPool&) = delete;
    // What the last holder does with the file when it lets go (removes it
    // when no other holder exists and nothing needs it), done now for a
    // handle that stays: one held by values that outlive the interpreter, at
    // the process's exit. The handle stays usable; the destructor asks again.
    void let_go_of_file() noexcept;

    // Removes the file when this was its last holder (let_go_of_file), unmaps
    // it, then closes it (releasing this handle's shared lock).
    ~TensorPool();

private:
    // What opening or creating the file produced.
    struct Parts {
        std::string path;
        sys::Fd file;
        sys::Mapping mapping;
        uint32_t pool_id = 0;
        uint64_t pool_size = 0;
        uint64_t max_slots = 0;
        uint64_t slot_alignment = 0;
        PoolGeometry geometry;
        bool created = false;
    };
    explicit TensorPool(Parts parts);
    // Writes a fresh header, slot table, region index and page map and
    // flushes the mapping.
    [[nodiscard]] TResult<void> initialise_file();

    // A slot claimed by process `me` with a region of `aligned` bytes, and the
    // region's offset (0 for 0 bytes). The slot is claimed on its own
    // (SlotTable::claim), then the region is taken from the free space under
    // the region index's lock, taking effect only as the holding ends, so a
    // process killed or stopped anywhere in between leaves nothing that
    // another process would take for its own. When no slot is free or no
    // free range holds the region, slots whose references all belong to dead
    // processes are taken back once. No slot, the pool full or fragmented, or
    // its index held by a stopped process, is the error.
    struct Claimed {
        uint32_t slot = 0;
        uint64_t offset = 0;
    };
    [[nodiscard]] TResult<Claimed> claim_slot(uint64_t me, uint64_t aligned);
    // The highest free slot that no other live process keeps locked, claimed
    // by process `me`; the ones passed over stay free.
    std::optional<uint32_t> claim_usable(uint64_t me) noexcept;
    // What taking a region for a claimed slot came to.
    struct Placement {
        enum class Kind { Placed, NoRoom, Busy } kind = Kind::Busy;
        uint64_t offset = 0;  // Placed: the region's
        uint64_t holder = 0;  // Busy: the process that kept the free space
    };
    Placement place(uint32_t slot, uint64_t me, uint64_t aligned, RegionIndex::Room& room) noexcept;
    // A slot this process has claimed (an allocation that failed, a release,
    // a reclaim) goes back to the free slots, and its region, if the free
    // space gave it one, back to the free space under the region index's
    // lock, which it waits for only briefly (it never sleeps). While another
    // process keeps the index the slot stays allocated to kOrphanOwner
    // (leave_orphan), for a later reclaim.
    void unclaim_slot(uint32_t slot) noexcept;
    // Leaves `slot` to a later reclaim, counted in the index's header: the
    // next holding of the index to end, in any process, takes such slots back
    // (settle_orphans), and any process's reclaim does.
    void leave_orphan(uint32_t slot) noexcept;
    // Called at the end of every step that may have held the index or left
    // a slot (an allocation, a release, a reclaim, the handle's end), once
    // this process shows none of the slots it let go of as held: takes back
    // the slots left to kOrphanOwner while the count says there are any and
    // the index is not held by another, whose holder then does it.
    void settle_orphans() noexcept;
    uint32_t take_back_orphans() noexcept;
    // The slots of `scope` that `alive` judges to have no live owner, freed
    // (see reclaim_unreferenced and SlotTable::reclaim).
    uint32_t reclaim_slots(ProcessProbe alive, SlotTable::ReclaimScope scope, bool take_kept,
                           bool wait_for_drain) noexcept;
    // A holding of the region index that did not move for a lease was taken
    // from process `holder` (0: not named): one line says so.
    void say_passed_over(uint64_t holder) const noexcept;
    TavikError no_slot() const;
    TavikError no_room(uint64_t aligned, RegionIndex::Room room) const;
    // The refusal of an allocation of `aligned` bytes whose pages the file
    // system had no room for (`cause`, the reservation's error), once the
    // values of ended senders and processes were taken back: what holds
    // /dev/shm, and in the pool, what holds its room. Where the values live
    // processes hold in the pool fill /dev/shm (at least that much, and at
    // least half of what it holds), that is the refusal (letting go of them
    // makes the room); otherwise the file system's error (other files fill
    // /dev/shm), with what the pool holds, if anything.
    TavikError no_pages(uint64_t aligned, const TavikError& cause) const;
    TavikError index_busy(uint64_t holder) const;
    // A slot a live process kept locked for the whole bounded wait, and what
    // that meant for the call.
    TavikError slot_locked(uint32_t slot, uint32_t locker, std::string_view outcome) const;
    // Ends a release this handle claimed (release_ref): clears the slot's
    // bytes, gives the slot and its region back (unclaim_slot) and drops this
    // handle's hold on `generation`.
    void return_slot(uint32_t slot, uint64_t generation) noexcept;

    // The pages of `bytes` bytes at `offset` in the data area, reserved before
    // an allocation hands them out (a full file system is an allocation
    // failure, not a SIGBUS at the first write); pages the page map shows
    // reserved are not asked for again.
    [[nodiscard]] TResult<void> reserve_region(uint64_t offset, uint64_t bytes);
    // Clears `size` bytes at `offset` in the data area of a region of
    // `capacity` bytes: zeroed in place when the region is below 64 MiB (its
    // pages stay for the next allocations), else, or with `give_pages`, its
    // whole pages are given back to the system (they read as zeros) and the
    // partial ones zeroed.
    void clear_region(uint64_t offset, uint64_t size, uint64_t capacity, bool give_pages = false) noexcept;
    // Frees a slot whose references this process voided (a reclaim, a kept
    // value that gave way): its region, when the free space gave it one, is
    // cleared (its pages given back with `give_pages`) and returned to the
    // free space, and the slot unclaimed.
    void free_voided(uint32_t slot, bool give_pages) noexcept;
    // The allocation's steps where it found no room (a slot, a free range,
    // or pages in /dev/shm; `pages` for the last): values kept for topic
    // receivers give way, kept longest first. For pages, which every pool of
    // /dev/shm shares, the pages freed values left with this pool and the
    // other pools of this process go back first, then the kept values of
    // this pool and of those, then those of the namespace's pools this
    // process does not have open, opened for the while (`others`, listed as
    // they are needed: `listed` counts the lists made). True when one step
    // gave room back.
    bool make_way(KeptSlot& cursor, bool pages, std::vector<OtherPool>& others, int& listed) noexcept;

    // Whether the file must outlive its last holder: slots still allocated
    // while the topic it serves exists.
    bool still_needed() const noexcept;
    // reclaim_unreferenced at most once a second (a monotonic clock decides).
    void reclaim_now_and_then() noexcept;

    // add_ref and release_ref, of a kept reference when `kept`.
    bool add_ref_as(const Tensor& tensor, bool kept) noexcept;
    void release_ref_as(const Tensor& tensor, bool kept) noexcept;
    // The release, unless the slot's guard is held by a process that does not
    // let go within a brief wait: false, and nothing was changed.
    bool try_release(const Tensor& tensor, bool kept) noexcept;
    // A release that could not be made now is made later, by this handle's
    // next release or allocation or as it goes (give_back_deferred); this
    // process still shows the reference held meanwhile.
    void defer_release(const Tensor& tensor, bool kept) noexcept;
    void give_back_deferred() noexcept;

    // The steps around fork(): the parent takes the child's references
    // (before_fork); the child adopts them, or the parent forgets them.
    void before_fork() noexcept override;
    void in_parent() noexcept override;
    void in_child() noexcept override;
    // References taken for a child that was never made (the pool goes
    // between the prepare step and the fork) are given back.
    void give_back_untaken() noexcept;
    // In the parent of a fork that could make the child no description:
    // whether the child said, within kChildShowsWithin, that it shows the
    // references taken for it on one of its own (pool_fork_byte).
    bool child_showed_its_own() const noexcept;
    static constexpr auto kChildShowsWithin = std::chrono::seconds(1);
    // Why a fork() child refuses here: one whose fork step could give it no
    // description of the file refuses every use of what it inherited; one
    // that has no description to show references on (its program closed
    // them and none can be opened) refuses to take a new reference, unless
    // `reading` (a value it holds reads its bytes). Nothing elsewhere.
    std::optional<TavikError> refusal_here(bool reading) const;
    // The refusal of a reference this process can show on no description of
    // its own (see refusal_here).
    TavikError unshown() const;

    void check_exhaustion() noexcept;
    void scan_step() noexcept;
    template <class Span>
    TResult<Span> checked_slice(const Tensor& tensor, const char* what) const;

    std::string path_;
    MmapBackend backend_;
    uint64_t pool_size_ = 0;
    uint64_t max_slots_ = 0;
    uint64_t slot_alignment_ = 0;
    sys::Mapping mapping_;
    uint64_t data_offset_ = 0;
    uint64_t life_table_ = 0;  // the life table's offset in the file
    SlotTable table_;
    RegionIndex regions_;
    PageMap pages_;
    // Exhaustion check state: allocations so far, the scan cursor (all bits
    // set while a thread scans), and the partial and last complete counts.
    std::atomic<uint64_t> alloc_counter_{0};
    std::atomic<uint64_t> scan_cursor_{0};
    std::atomic<uint64_t> partial_slots_{0};
    std::atomic<uint64_t> partial_refs_{0};
    std::atomic<uint64_t> last_slots_{0};
    std::atomic<uint64_t> last_refs_{0};
    std::atomic<int64_t> last_reclaim_ns_{0};  // steady clock of this handle's last reclaim
    sys::SharedHold file_;  // this handle's descriptor of the file, with its shared lock
    // The mark of the description the mapping was made from, or moved onto
    // (none: unknown). A mapping keeps its description, and the locks on
    // it, whatever becomes of its number.
    std::optional<sys::DescriptionMark> mapped_from_;
    HolderLocks holders_;  // this handle's references, shown to other processes
    FileProcesses processes_;  // over holders_ and the region index's table of namespaces
    std::filesystem::path topic_file_;
    bool leave_file_ = false;  // see leave_file_as_found
    uint32_t pool_id_ = 0;
    bool created_ = false;
    std::atomic<bool> warned_{false};
    std::atomic<PoolRole> role_{PoolRole::Numbered};
    // From the prepare step of a fork() to its end: the references taken for
    // the child and the description that shows them.
    std::vector<HolderLocks::Inherited> fork_taken_;
    sys::Fd fork_description_;
    // When none could be made: the fork's token, whether the parent waits
    // for the child to say it shows them itself, and this handle's forks.
    uint64_t fork_token_ = 0;
    bool fork_awaits_child_ = false;
    int fork_probe_ = -1;  // the descriptor the parent asks through, and its mark
    std::optional<sys::DescriptionMark> fork_probe_mark_;
    uint64_t forks_ = 0;
    // A fork() child whose fork step could give it no description of the
    // file: its mapping reads zeros (in_child); why none could be opened.
    std::atomic<bool> detached_{false};
    int open_failure_ = 0;
    // Releases to be made later (defer_release), under their mutex; their
    // count, read without it.
    struct Deferred {
        Tensor tensor;
        bool kept = false;
    };
    sys::ForkSafeMutex deferred_mutex_;
    std::vector<Deferred> deferred_;
    std::atomic<uint32_t> deferred_count_{0};
    // The guard holder the last line about a deferred release named.
    std::atomic<uint64_t> deferred_named_{0};
};

}  // namespace tavik
