// Thread identity and thread hash; topic handle tags.
//
// Each thread gets a process-unique 64-bit identity the first time it asks,
// kept for its life and never given to another thread of the process. Its
// hash (SipHash-1-3 with both keys 0 over the identity's 8 little-endian bytes)
// names the thread in topic headers (the header's creator field). A topic
// handle that claims a participant slot is named in it by a tag of its own
// (new_handle_tag). Only equality within one process matters.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/siphash.hpp"

namespace tavik {

// The calling thread's process-unique identity (1, 2, 3, ... in order of asking).
uint64_t current_thread_id() noexcept;
// The calling thread's 64-bit hash.
uint64_t current_thread_hash() noexcept;
inline uint32_t current_thread_hash32() noexcept { return static_cast<uint32_t>(current_thread_hash()); }
// A new topic handle's tag: 1, 2, 3, ... in order of asking (0 skipped as it
// wraps), so no two handles of the process that live at once share one.
uint32_t new_handle_tag() noexcept;

}  // namespace tavik
