// HolderLocks: which pool slots this process holds references to, made known
// to every other process through the kernel.
//
// A slot's reference count lives in the pool file and counts the references
// of every process, the dead ones included: when a process dies, its counts
// stay. To tell whether a live process still reads a slot, each process that
// holds at least one reference to slot i holds a shared lock on the first
// byte of slot i's record (an open-file-description lock on its own
// descriptor of the pool file, which the kernel drops when the process dies).
// A process about to take back a slot asks the kernel whether any other
// descriptor holds that byte.
//
// One more byte, the first reserved byte of the pool header, tells that the
// pool carries references that belong to no process: spill records waiting
// in a topic's ring. Every process with a handle of such a topic holds a
// shared lock on it while the handle lives, and slots nobody shows as held
// are then not taken from a live owner (the ring may still be read).
//
// The counts here are this handle's own references per slot, together with
// the generation they were taken on: a release that names another generation
// (a stale descriptor) leaves them alone. Some of them are marked
// inheritable: those of values that a child made by fork() inherits and goes
// on using (the Python objects), for which the child takes references of its
// own at the fork. A child shares its parent's descriptor, and a lock on it
// would be the parent's: the child gets a descriptor of its own, on which
// the slots it took references to are shown as held before fork() returns
// anywhere (adopt), and counts only its own references from then on. The
// parent's other references (a topic's, say) are not the child's. A parent
// that can make the child no description (it forked at its open-files limit)
// shows the slots it took references for as held itself, for as long as it
// holds the file or until it lets go of a later allocation of the slot (the
// child's is gone then; keep_for_child), and the child shows them on
// the description its fork step gave the pool's hold (the file opened by its
// path), before it lets go of its copy of the parent's. A description of
// this kind is its process's alone (sys::LockingFd): every fork() child
// closes its copy in its fork step, so the locks on it end with the process
// that took them, in every generation. It sits at a number the child
// inherited, which the child's program may close and reuse for a file of its
// own: the child locks on it only while the number still names it
// (sys::DescriptionMark); once it does not, the child opens a description of
// its own (through /proc, or by the file's path) and shows its references
// there again. A child that has none shows nothing (descriptor() is -1): the
// pool then takes no new reference for it.
//
// The process that opened the pool may close the pool's descriptor too, and
// open files of its own under its number (a daemon's `os.closerange(3, ...)`):
// it asks and locks through that number only while the number still names the
// description the pool was opened with (the hold marks it). Once it does not,
// the process goes on as a child does: it opens a description of its own and
// shows its references there, or shows nothing. The first description lives
// on in the pool's mapping, which was made from it, with the locks taken on it:
// the process keeps its place in the life table, and the slots it held then
// stay shown held until the handle goes.
//
// Asking whether a number still names its description takes system calls, so
// it is asked where the process judges other processes through it (whether
// another holds a slot, a place in the life table or the ring's byte: a
// number that names a file of the program would answer "nobody", and a live
// tensor of another program would be taken back), where it takes its place or
// shows the ring's byte, in the steps of a fork, and where the answer can have
// changed: once the process has made a description mark since it last asked
// (sys::marks_made; a description the runtime made anew may have taken the
// number), or once a lock through the number was refused. The locks that show
// this process's own references, taken and given up at every allocation,
// reference and release, are not asked about: each is addressed from the
// description's mark (l_whence SEEK_CUR, sys::kMarkFloor), so the kernel
// places it on the byte only through the description that carries the mark
// and refuses it through any other number (a file of the program starts far
// below the mark, and so does a description the runtime marked later, a
// topic's or another pool's, sys::kMarkSpacing: EINVAL; a closed number:
// EBADF). A refused one has the number asked about, and a description opened
// anew where it was lost. (A pool whose slot bytes reach kMarkSpacing, over
// 67 million slots, has its number asked about at each use instead.)
//
// A third kind of byte, past the end of the file, shows that a process lives,
// to processes of any pid namespace (see pool_processes.hpp): each process
// keeps an exclusive lock on the life byte of its place in the pool's life
// table, on its own description, while the handle lives.
//
// The stripe locks are safe across fork() (sys::ForkSafeMutex).
#pragma once

#include <sys/types.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "sys/description_mark.hpp"
#include "sys/fd.hpp"
#include "sys/fork_safe.hpp"
#include "sys/locking_fd.hpp"
#include "sys/shared_hold.hpp"

namespace tavik {

namespace detail {
// Called by a thread in HolderLocks::hold between finding the description it
// shows its references on and locking through it: a seam for the tests that
// change the process's descriptors meanwhile. Nothing is called unless a test
// set it.
using HolderLockProbe = void (*)() noexcept;
void set_holder_lock_probe(HolderLockProbe probe) noexcept;
}  // namespace detail

class HolderLocks {
public:
    HolderLocks() = default;
    // Locks go on the descriptor of `file` (the pool file's hold, which
    // outlives this object), slots 0 to max_slots - 1.
    HolderLocks(const sys::SharedHold& file, uint64_t max_slots);
    HolderLocks(const HolderLocks&) = delete;
    HolderLocks& operator=(const HolderLocks&) = delete;
    // A description the fork step gave this child that its number no longer
    // names is forgotten, not closed.
    ~HolderLocks();

    // One more reference of this handle to allocation `generation` of
    // `slot`; the first takes the lock. False when this process has no
    // description of the file to show it on (shows_nothing): the caller gives
    // the reference back and refuses. A lock the kernel would not take (its
    // locks ran out) leaves the slot merely less protected: true.
    [[nodiscard]] bool hold(uint32_t slot, uint64_t generation) noexcept;
    // One fewer (never below 0, and only for the generation held); the last
    // gives the lock up.
    void release(uint32_t slot, uint64_t generation) noexcept;
    // One of this handle's references to allocation `generation` of `slot`
    // is a value's that a fork() child inherits (see above). A reference not
    // counted here is left unmarked.
    void mark_inheritable(uint32_t slot, uint64_t generation) noexcept;
    // That value lets go of its reference: true when a marked one was
    // counted (the reference is this process's to give back), false when
    // none was (a fork() child that could not take one, or a reference a
    // reclaim voided): the value then forgets it.
    bool unmark_inheritable(uint32_t slot, uint64_t generation) noexcept;

    // References of one slot that a fork() child takes for itself.
    struct Inherited {
        uint32_t slot = 0;
        uint32_t count = 0;
        uint64_t generation = 0;
    };
    // The marked references, slot by slot (cleared first; empty when memory
    // runs out).
    void inheritable(std::vector<Inherited>& out) const noexcept;
    // Before a fork(): a new description of the pool file, for the child,
    // on which the slots of `taken` show as held. Empty when none can be
    // made.
    sys::Fd child_description(std::span<const Inherited> taken) const noexcept;
    // In the fork() child, before anything else uses this object: its
    // references are those of `taken` (each marked inheritable), shown on
    // `own` (from child_description; when empty, on a description opened
    // now, or else on the pool's hold, whose fork step made it the child's,
    // the slots locked now).
    void adopt(sys::Fd own, std::span<const Inherited> taken) noexcept;
    // In the parent, after a fork() whose child got no description from
    // child_description: the slots of `taken` stay shown as held by this
    // process for as long as this object lives, whatever it lets go of of
    // those allocations, so that the child's references are never shown by
    // nobody before the child shows them itself. A later allocation of such
    // a slot (the child's is gone) is shown as any other.
    void keep_for_child(std::span<const Inherited> taken) noexcept;
    // In a fork() child that adopted its references (see above): says so to
    // its parent, by a shared lock on pool_fork_byte(`token`) on the
    // description that shows them. False when it shows none.
    bool say_shown(uint64_t token) const noexcept;
    // In that child: whether its parent answered that it saw the lock
    // (pool_fork_heard_byte), and taking the lock back once it did.
    bool heard(uint64_t token) const noexcept;
    void unsay_shown(uint64_t token) const noexcept;
    // In the parent, through `fd` (the descriptor() it used before the fork,
    // while it still carries `mark`): whether another description holds
    // pool_fork_byte(`token`) now (false when it cannot tell). Only system
    // calls: fit for the parent's step of a fork, which holds this object's
    // locks.
    static bool shown_elsewhere(int fd, const sys::DescriptionMark& mark, uint64_t token) noexcept;
    // In that parent, through the same `fd`: answers the child that its lock
    // was seen (`heard`), or takes the answer back. False when `fd` no longer
    // carries `mark` or the lock could not be changed.
    static bool tell_heard(int fd, const sys::DescriptionMark& mark, uint64_t token, bool heard) noexcept;
    // Why the last description could not be opened (an errno value; 0: none
    // failed).
    int open_failure() const noexcept { return open_errno_.load(std::memory_order_relaxed); }

    // The descriptor this process shows its references on: the pool's, or in
    // a fork() child its own (see adopt); -1 when there is none.
    int descriptor() const noexcept { return lock_fd(); }
    // Whether this process can show no reference (a fork() child without a
    // description of its own, or the opener whose description was closed
    // by its program, see above), as far as it has found.
    bool shows_nothing() const noexcept { return fd_ >= 0 && target().fd < 0; }
    // Whether the file is no longer this process's to hold: the hold's
    // number named another file as it looked for a description anew, and the
    // file's path no longer names it (see sys::SharedHold::get). A snapshot
    // of what it last found.
    bool hold_lost() const noexcept { return fd_ < 0 || hold_lost_.load(std::memory_order_acquire); }
    // Whether this process is the one that opened the pool (not a fork()
    // child of it).
    bool opened_here() const noexcept;

    // Whether this handle holds a reference to `slot`.
    bool held_here(uint32_t slot) const noexcept;
    // Whether another descriptor of the file (another process, or another
    // handle of this one) holds a reference to `slot`. True when the kernel
    // cannot tell.
    bool held_elsewhere(uint32_t slot) const noexcept;

    // This handle serves a topic whose ring carries spill records of the
    // pool (kept until the handle goes).
    void mark_ring_records() noexcept;
    // Whether any handle, here or in another process, serves such a topic.
    // True when the kernel cannot tell.
    bool ring_records() const noexcept;

    // This process's place in the life table and the incarnation it was
    // given there (place 0: it has none).
    struct Life {
        uint32_t place = 0;
        uint32_t incarnation = 0;
    };
    // This process's place in the life table `lives` (kPoolLives words),
    // taken on first use (in a fork() child: its own): a place whose life
    // byte no description holds, locked exclusively until the handle goes,
    // and its incarnation counted on by one. Tried once per process.
    Life own_life(std::atomic<uint32_t>* lives) const noexcept;
    // Whether another description (another process, or another handle of
    // this one) holds the life byte of `place`. True when the kernel cannot
    // tell.
    bool life_held(uint32_t place) const noexcept;

private:
    // Makes the counts and marks this process's: a fork() child that did not
    // adopt its references starts with none (see lock_fd). The process's
    // token (sys::process_token).
    uint64_t claim_counts() const noexcept;
    // The descriptor this process locks on: the pool's, or in a fork() child
    // one of its own (made for it at the fork, else opened on first use, or
    // again once the number the fork step gave it no longer names it). -1
    // when there is none.
    int lock_fd() const noexcept;
    // Whether fd_ still names the description the pool was opened with.
    bool first_named() const noexcept;
    // Where the references of this process are shown: the description's
    // number and its mark's offset (0: unmarked, the number is asked about at
    // each use, through lock_fd).
    struct Target {
        int fd = -1;
        off_t base = 0;
    };
    // The target, asked about (lock_fd) only once a mark was made since it
    // was last asked about, or when a lock through it was refused (see the
    // top of this file).
    Target target() const noexcept;
    void set_target(int fd, const std::optional<sys::DescriptionMark>& mark) const noexcept;
    // Locks or unlocks byte `at` through `t`, addressed from its mark.
    enum class Put { Done, Failed, Lost };
    static Put put(Target t, off_t at, short type) noexcept;
    // A new description of the pool file (through /proc, or by the file's
    // path), or an empty one (open_failure says why).
    sys::Fd open_own() const noexcept;
    // Locks the bytes of the slots of `taken` on `fd`.
    void lock_taken(int fd, std::span<const Inherited> taken) const noexcept;
    // In a process whose program closed the description it showed its
    // references on (the opener's first, or a fork() child's): a new one,
    // with this process's references shown on it.
    int reopen_own() const noexcept;
    // Counts and marks of the process whose token is `me`: none but `taken`.
    void start_over(uint64_t me, std::span<const Inherited> taken) const noexcept;
    bool lock(int fd, off_t at, short type) const noexcept;
    bool held_by_other(off_t at) const noexcept;

    // A description's mark, read and written whole by threads that check it
    // and the one that replaces it.
    struct SharedMark {
        std::atomic<uint64_t> dev{0};
        std::atomic<uint64_t> ino{0};
        std::atomic<int64_t> offset{0};
        void store(const sys::DescriptionMark& m) noexcept;
        sys::DescriptionMark load() const noexcept;
    };

    int fd_ = -1;  // the pool's descriptor (not owned) in the process that opened it
    // The mark of the description fd_ names as this is made (none: the
    // number is used as it is).
    std::optional<sys::DescriptionMark> first_mark_;
    const sys::SharedHold* file_ = nullptr;  // the pool's hold, for that descriptor in any process
    // The process (its sys::process_token) that opened it; any other uses a
    // descriptor of its own, and so does the opener once fd_ no longer names
    // the first description (first_lost_).
    uint64_t opener_ = 0;
    mutable std::atomic<bool> first_lost_{false};
    // Switched by claim_counts() in a fork() child, whatever member asks first.
    mutable std::atomic<uint64_t> owner_{0};  // the process whose locks these are
    mutable std::atomic<int> own_fd_{-1};  // a fork child's descriptor, once opened
    mutable sys::LockingFd child_file_;
    mutable std::atomic<int> open_errno_{0};
    // Whether own_fd_ carries own_mark_ (the description a fork step made,
    // at a number the child inherited, or one opened since): it is used only
    // while it still does.
    mutable std::atomic<bool> marked_{false};
    mutable SharedMark own_mark_;
    mutable sys::ForkSafeMutex reopen_;
    mutable std::atomic<bool> ring_mark_{false};
    // This process's place (low half) and incarnation (high half); 0: none
    // taken yet. life_tried_: a place was sought (none, when life_ is 0).
    mutable std::atomic<uint64_t> life_{0};
    mutable std::atomic<bool> life_tried_{false};
    // The place was taken on the opener's first description, which the
    // pool's mapping keeps (and with it the place) for as long as the handle.
    mutable std::atomic<bool> life_on_first_{false};
    mutable std::atomic<uint32_t>* lives_table_ = nullptr;  // the life table, once a place was sought
    uint64_t slots_ = 0;
    std::unique_ptr<std::atomic<uint32_t>[]> counts_;
    std::unique_ptr<uint64_t[]> generations_;  // under the stripe locks
    // How many of the counted references are marked inheritable: changed
    // under the stripe locks, read without them where 0 says enough.
    std::unique_ptr<std::atomic<uint32_t>[]> inheritable_;
    // Slots whose lock stays when their count drops to 0 (keep_for_child):
    // the generation of the allocation kept, plus 1 (0: none).
    std::unique_ptr<std::atomic<uint64_t>[]> kept_for_child_;
    mutable std::array<sys::ForkSafeMutex, 32> stripes_;
    // The target, read whole (an odd sequence: being replaced).
    mutable std::atomic<uint32_t> target_seq_{0};
    mutable std::atomic<int> target_fd_{-1};
    mutable std::atomic<int64_t> target_base_{0};
    // sys::marks_made() + 1 as the target was last asked about (0: to be
    // asked).
    mutable std::atomic<uint64_t> verified_{0};
    mutable std::atomic<bool> hold_lost_{false};
};

}  // namespace tavik
