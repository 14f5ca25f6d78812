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
// growth that moves many slots, a loaded machine): the lock is taken from it
// only once it has ended, judged by its pid and start stamp where its pid
// names a process here (its pid namespace is this process's, whose /proc
// shows them). A holding that cannot be judged (a holder of another pid
// namespace, one not yet described, or an earlier runtime's, which names
// nobody) is left to its holder until it has been seen held for
// kUnjudgedHoldMs; then it is taken over as a dead holder's would be, so that
// a stopped holder never stops its topic for good. Every wait for the lock is
// bounded: a caller whose holder lives and does not give it back goes without.
#pragma once

#include <cstdint>

#include "topic/header.hpp"

namespace tavik {

// How long a holding that cannot be judged is left to its holder once seen
// held: a participant's default lease, far beyond any holding of a live
// holder, however loaded the machine.
inline constexpr uint64_t kUnjudgedHoldMs = kDefaultLeaseMs;

// Whether the lock is held, or being taken or given back.
bool migration_lock_busy(const TopicHeader& h) noexcept;

// Takes the lock if it is free: the holding (nonzero), or 0.
uint64_t try_take_migration_lock(TopicHeader& h) noexcept;
// Takes the lock, waiting up to `wait_ms` for its holder (a holder that has
// ended loses it at once): the holding, or 0 when a holder kept it.
uint64_t take_migration_lock(TopicHeader& h, uint64_t wait_ms) noexcept;
// Waits up to `wait_ms` for the lock to be free (as take_migration_lock
// does, without taking it): true once it is.
bool wait_for_migration_lock(TopicHeader& h, uint64_t wait_ms) noexcept;
// Gives `holding` back, unless it was taken over meanwhile.
void release_migration_lock(TopicHeader& h, uint64_t holding) noexcept;

// Frees the lock when its holder has ended, or when it cannot be judged and
// the holding has been seen held for kUnjudgedHoldMs (the first look at a
// holding starts that clock). True when the lock is free after the call. It
// reads the process table: call it now and then, not in a spin.
bool free_abandoned_migration_lock(TopicHeader& h) noexcept;

}  // namespace tavik
