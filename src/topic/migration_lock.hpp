// The migration lock of a topic header: one participant at a time migrates
// the backend mode, changes the ring's geometry (a slot growth) or resets its
// cursors, and serialized reads and publishers moving into their fan-out
// channels keep out while it does.
//
// The lock is the header's byte `migration_lock` (0 free, 1 held), which
// every runtime takes by compare-and-swap and gives back by storing 0. This
// runtime takes it together with the fence beside it (`migration_lock_fence`,
// in the same 16 bytes): one compare-and-swap of those 16 bytes sets the byte
// and gives the holding the next fence number, so every holding has a number
// of its own, and a holding is still held exactly while the byte is set and
// the fence still carries its number. The holding is then named
// (`migration_lock_holder` and beside it the holder's start stamp and pid
// namespace, 16 bytes written together), a name counting only while its
// number is the fence's. Giving the lock back writes the name off, then
// clears the byte, each only while the holding is still held.
//
// A holder may pause inside its holding for a while (a migration's pause, a
// growth that moves many slots, a loaded machine), but a holding that has not
// been given back kStalledHoldMs after it was first seen held is taken over
// whoever holds it (a live process that does not move: stopped, hung, or
// named by a forged header; a holder of another pid namespace; a lock byte
// another program wrote, which names nobody), with one line on standard
// error naming the holder. A holder that has ended (judged by its pid and
// start stamp where its pid names a process here: its pid namespace is this
// process's, whose /proc shows them) loses it at once, without a line. Every
// wait for the lock is bounded: a caller whose holder does not give it back
// meanwhile goes without.
//
// Taking a holding over is one compare-and-swap of the byte and the fence
// (the fence moves on), then the one that took it commits as a migration
// does and gives the lock back: the mode the participant counts call for and
// a new epoch, so that every handle takes the header's mode and geometry
// anew. A holder resumed after that writes nothing that takes effect, at
// whatever step it was stopped:
// - the mode is written by compare-and-swap of the 16 bytes that hold it
//   beside the byte and the fence, which fails once the fence moved;
// - the epoch moves by compare-and-swap from the one found when the lock
//   was taken, which the takeover's commit moved;
// - its name, and the lock given back, by compare-and-swap that the new
//   holding's name and fence make fail;
// - the words that only grow (the head where the topic last left fan-out,
//   the time of the last change) are raised, by atomic maximum, to values
//   the holder worked out before it looked whether it still holds the lock:
//   the takeover raises them past those (the head, the time) before it
//   commits, so a late raise changes nothing; the tail, raised as a commit
//   leaves the broadcast mode to where every live subscriber reads, stays
//   below where they read however late the raise comes.
// Writes no compare-and-swap can fence (a growth's new slot size and its
// moves of the slots, a reset of the cursors) are made as a change of the
// ring itself (RingChange): the holder first holds a lock of the kernel on
// the topic file, which goes with its process, and marks its holding so.
// Such a holding is never taken over while that kernel lock is held: the
// others wait (the topic keeps its mode, serialized reads wait) for as long
// as the holder is stopped, and take it over at once once it has ended. The
// kernel lock is held on a description no fork() child keeps
// (sys::LockingFd), so it ends with the holder's process, whatever children
// it forked meanwhile. A holder that ended inside such a holding may have
// left the ring half changed (a new slot size published, the slots not yet
// moved: read with the new stride, a slot shows bytes of another), so the
// one that takes it over first holds the kernel lock itself, finishes
// moving the slots of a growth from where the growth noted it had come
// (slot_growth.hpp), and passes over every position the ring holds (the
// tail, the head and the last tail seen go one past all of them; readers
// count what they pass as missed).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "sys/locking_fd.hpp"
#include "topic/header.hpp"
#include "topic/stop_point.hpp"

namespace tavik {

// How long a holding is left to a holder that has not ended once it was
// seen held: a participant's default lease, far beyond any holding of a
// holder that runs, however loaded the machine.
inline constexpr uint64_t kStalledHoldMs = kDefaultLeaseMs;

// A holding is a number nobody else holds: the lock's fence word in its high
// half (with the top bit set while it changes the ring itself) and the
// holder's pid in its low half; 0 is none.

// Whether the lock is held.
bool migration_lock_busy(const TopicHeader& h) noexcept;

// Takes the lock if it is free: the holding, or 0.
uint64_t try_take_migration_lock(TopicHeader& h) noexcept;
// Takes the lock, waiting up to `wait_ms` for its holder (a holder that has
// ended loses it at once): the holding, or 0 when a holder kept it. `topic`
// names the topic in the line of a takeover; `fd` is a descriptor of the
// topic file, through which a holder changing the ring is seen to live (-1:
// none, such a holder is then waited for), and `path` its path (where /proc
// cannot be had, the taker of such a holding opens the file there).
uint64_t take_migration_lock(TopicHeader& h, uint64_t wait_ms, std::string_view topic, int fd = -1,
                             const std::filesystem::path& path = {}) noexcept;
// Waits up to `wait_ms` for the lock to be free (as take_migration_lock
// does, without taking it): true once it is.
bool wait_for_migration_lock(TopicHeader& h, uint64_t wait_ms, std::string_view topic, int fd = -1,
                             const std::filesystem::path& path = {}) noexcept;
// Gives `holding` back, unless it was taken over meanwhile.
void release_migration_lock(TopicHeader& h, uint64_t holding) noexcept;
// Whether `holding` is still held (not taken over).
bool holds_migration_lock(const TopicHeader& h, uint64_t holding) noexcept;

// Writes `mode` as the header's backend mode in the same atomic step as it
// checks that `holding` is still held: false, writing nothing, once not.
bool store_mode_under_migration_lock(TopicHeader& h, uint64_t holding, uint8_t mode) noexcept;
// Raises the head where the topic last left fan-out to `head`, read after
// the lock was taken, while `holding` is still held (see the top): false,
// writing nothing, once it is not.
// (`at`: the stop point before the write).
bool raise_exit_head_under_migration_lock(TopicHeader& h, uint64_t holding, uint64_t head,
                                          StopPoint at = StopPoint::CommitExitHead) noexcept;
// The same for the time of the last change, `now` read before.
bool raise_change_time_under_migration_lock(TopicHeader& h, uint64_t holding, uint64_t now,
                                            StopPoint at = StopPoint::CommitChangeTime) noexcept;
// The same for the ring's tail, set to `tail`: a position below which every
// live subscriber has read (commit_under_migration_lock), which stays so
// however late the write comes. The tail is lowered too where it stands
// above it (a broadcast ring's tail says nothing of where its readers are):
// a late write then only makes producers judge the ring fuller than it is.
bool set_tail_under_migration_lock(TopicHeader& h, uint64_t holding, uint64_t tail) noexcept;

// A holding that changes the ring itself (see the top): entered after the
// lock was taken, left as the lock is given back (its kernel lock goes with
// this object, which must outlive the holding).
class RingChange {
public:
    RingChange() = default;
    RingChange(const RingChange&) = delete;
    RingChange& operator=(const RingChange&) = delete;

    // Takes the kernel lock on a description of its own of the topic file
    // `fd` describes (opened through /proc, or through `path` where /proc
    // cannot be had), then marks `holding` as a change of the ring
    // (`holding` takes the mark). False, changing nothing, when no such
    // description can be opened, the kernel lock cannot be had, or the
    // holding was taken over meanwhile.
    bool enter(TopicHeader& h, uint64_t& holding, const std::filesystem::path& path, int fd) noexcept;
    // The two steps apart: the kernel lock (false when it cannot be had),
    // then the mark (false when the holding was taken over meanwhile).
    bool lock(const std::filesystem::path& path, int fd) noexcept;
    bool mark(TopicHeader& h, uint64_t& holding) noexcept;

private:
    sys::LockingFd fd_;
};

// Takes the lock over when its holder has ended, or when the holding has
// been seen held for kStalledHoldMs (the first look at a holding starts that
// clock), unless it changes the ring and its holder lives, and commits (see
// the top). True when the lock is free after the call. It reads the process
// table: call it now and then, not in a spin. `fd` and `path` as for
// take_migration_lock.
bool free_abandoned_migration_lock(TopicHeader& h, std::string_view topic, int fd = -1,
                                   const std::filesystem::path& path = {}) noexcept;

}  // namespace tavik
