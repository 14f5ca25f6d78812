// The migration lock of a topic header: one participant at a time migrates
// the backend mode, changes the ring's geometry (a slot growth) or resets its
// cursors, and serialized reads and publishers moving into their fan-out
// channels keep out while it does.
//
// The lock is the header's byte `migration_lock` (0 free, 1 held), which
// every runtime takes by compare-and-swap and gives back by storing 0, and
// beside it the name of the holding: a number unique to the holding whose low
// half is the holder's pid (`migration_lock_holder`), and the holder's start
// stamp and pid namespace, tied to that number by a check word. This runtime
// takes the name first, then describes the holder, then takes the byte; it
// gives the name back first and the byte after, and only while the name is
// still its own, so that a holding taken over from it (below) is never given
// back by it.
//
// A holder may pause inside its holding for a while (a migration's pause, a
// growth that moves many slots, a loaded machine), but a holding that has not
// been given back kStalledHoldMs after it was first seen held is taken over
// whoever holds it (a live process that does not move: stopped, hung, or
// named by a forged header; a holder of another pid namespace; an earlier
// runtime's, which names nobody), with one line on standard error naming the
// holder. A holder that has ended (judged by its pid and start stamp where
// its pid names a process here: its pid namespace is this process's, whose
// /proc shows them) loses it at once, without a line. Every wait for the
// lock is bounded: a caller whose holder does not give it back meanwhile
// goes without.
//
// The one that takes a holding over takes the lock under its own name and
// commits before it gives it back: the mode the participant counts call for
// and a new epoch, so that every handle takes the header's mode and geometry
// anew, whatever the holder had changed of them. A holder that resumes after
// its holding was taken over finds out before it writes: it checks that the
// lock still names its holding before each write to the header or the slots
// (holds_migration_lock) and moves the epoch only by compare-and-swap from
// the epoch it found when it took the lock, which the takeover has moved.
#pragma once

#include <cstdint>
#include <string_view>

#include "topic/header.hpp"

namespace tavik {

// How long a holding is left to a holder that has not ended once it was
// seen held: a participant's default lease, far beyond any holding of a
// holder that runs, however loaded the machine.
inline constexpr uint64_t kStalledHoldMs = kDefaultLeaseMs;

// Whether the lock is held, or being taken or given back.
bool migration_lock_busy(const TopicHeader& h) noexcept;

// Takes the lock if it is free: the holding (nonzero), or 0.
uint64_t try_take_migration_lock(TopicHeader& h) noexcept;
// Takes the lock, waiting up to `wait_ms` for its holder (a holder that has
// ended loses it at once): the holding, or 0 when a holder kept it. `topic`
// names the topic in the line of a takeover.
uint64_t take_migration_lock(TopicHeader& h, uint64_t wait_ms, std::string_view topic) noexcept;
// Waits up to `wait_ms` for the lock to be free (as take_migration_lock
// does, without taking it): true once it is.
bool wait_for_migration_lock(TopicHeader& h, uint64_t wait_ms, std::string_view topic) noexcept;
// Gives `holding` back, unless it was taken over meanwhile.
void release_migration_lock(TopicHeader& h, uint64_t holding) noexcept;
// Whether the lock still names `holding` (not taken over): its holder checks
// it before each write it makes under the lock.
bool holds_migration_lock(const TopicHeader& h, uint64_t holding) noexcept;

// Takes the lock over when its holder has ended, or when the holding has
// been seen held for kStalledHoldMs (the first look at a holding starts that
// clock), and commits (see the top). True when the lock is free after the
// call. It reads the process table: call it now and then, not in a spin.
bool free_abandoned_migration_lock(TopicHeader& h, std::string_view topic) noexcept;

}  // namespace tavik
