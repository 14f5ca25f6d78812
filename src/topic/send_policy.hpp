// What `send` adds to the slot routines when a ring is full, and the
// content-logging entries.
//
// A full ring with a subscriber that drains is waited for briefly (spin hints,
// then yields for about 200 us) and the message is then dropped and counted.
// A full ring that nothing drains (no subscriber, or a tail that has not moved
// for one lease) has its oldest message discarded and counted instead, so a
// send to a topic nobody reads never blocks. A send counts at most one
// message as dropped: the oldest it discarded, or its own. A ring that keeps its newest
// values (pool-backed topics) has its oldest message discarded whenever it is
// full, and so has a ring written beside a topic's fan-out channels
// (RingTopic::sends_beside_fanout), whose readers never drain it: there what
// goes is not counted as dropped (a reader that had not read it counts it
// missed).
#pragma once

#include <cstdint>

#include "core/log_entry.hpp"
#include "topic/ring_topic.hpp"

namespace tavik {

// Whether nothing drains the ring: no subscriber (after reaping dead
// participants at most once per lease/4 across all processes), or a tail that
// stood still for a whole lease while senders found the ring full.
bool nothing_is_draining(TopicHeader& h) noexcept;

// Raises the header tail to head - (capacity - 1) and records the new tail
// in the drain watch and the tail the handle's sends judge the room by (a
// handle that also receives keeps its reading position: what was written
// over there it counts as missed as it comes to it). Answers whether that
// let go of a message the ring still held: at most one, the oldest.
// Positions the tail passes below the oldest the ring holds were written
// over before, by sends that left the tail where it stood (a broadcast
// ring's, whose readers keep positions of their own), and are no loss of
// this send's.
bool discard_oldest(RingTopic& ring) noexcept;

// Writes a Publish or Subscribe entry for `ring` to the shared log rings.
void publish_content_log(const RingTopic& ring, LogType type, uint64_t latency_ns);

// Monotonic nanoseconds (for transfer times and deadlines).
uint64_t monotonic_ns() noexcept;

}  // namespace tavik
