// LIVE_THREADS: the process-wide count, per 32-bit thread hash, of the live
// threads of this process that have claimed a participant slot.
//
// A thread is counted once, through a thread-local ticket created at its first
// claim; the ticket's destruction at thread exit lowers the count and removes
// the entry at zero. A participant slot of this process whose thread hash is
// not in the table belongs to a thread that has ended and may be reused.
//
// Beside it, the places this process's live handles hold: per topic file and
// participant slot, how many handles use the place. A place none of them
// holds any more is left (TopicHeader::leave_place) by the last one that
// lets go of it, under the table's lock, which a handle also holds while it
// claims its place and counts itself in.
#pragma once

#include <compare>
#include <cstdint>
#include <mutex>

#include "sys/fork_safe.hpp"

namespace tavik {

// Counts the calling thread under `thread_hash` unless it already holds a
// ticket, or its thread-local storage is being torn down.
void ensure_live_thread_ticket(uint32_t thread_hash) noexcept;

// Whether some live thread of this process holds a ticket for `thread_hash`.
bool is_live_thread_hash(uint32_t thread_hash) noexcept;

// The count recorded for `thread_hash` (0 when absent).
uint32_t live_thread_count(uint32_t thread_hash) noexcept;

// A participant place: the topic file (its device and inode) and the slot.
struct PlaceKey {
    uint64_t device = 0;
    uint64_t inode = 0;
    uint8_t slot = 0;
    auto operator<=>(const PlaceKey&) const = default;
};

// The lock of the places table, held around the calls below.
std::unique_lock<sys::ForkSafeMutex> lock_held_places();
// Counts one more handle of this process holding `place`.
void count_place_holder(const PlaceKey& place);
// Counts one handle less; how many still hold it (a place counted before a
// fork() by the parent counts nothing in the child).
uint32_t uncount_place_holder(const PlaceKey& place) noexcept;

}  // namespace tavik
