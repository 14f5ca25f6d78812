// LIVE_THREADS: the process-wide count, per 32-bit thread hash, of the live
// threads of this process that have claimed a participant slot.
//
// A thread is counted once, through a thread-local ticket created at its first
// claim; the ticket's destruction at thread exit lowers the count and removes
// the entry at zero. A participant slot of this process whose thread hash is
// not in the table belongs to a thread that has ended and may be reused.
#pragma once

#include <cstdint>

namespace tavik {

// Counts the calling thread under `thread_hash` unless it already holds a
// ticket, or its thread-local storage is being torn down.
void ensure_live_thread_ticket(uint32_t thread_hash) noexcept;

// Whether some live thread of this process holds a ticket for `thread_hash`.
bool is_live_thread_hash(uint32_t thread_hash) noexcept;

// The count recorded for `thread_hash` (0 when absent).
uint32_t live_thread_count(uint32_t thread_hash) noexcept;

}  // namespace tavik
