// Slot-size growth of a serialized ring.
//
// A serialized send whose encoding does not fit the slot asks for a larger
// slot size: at least twice the current one and enough for the message with a
// quarter to spare; where the bounds below refuse that, the largest of its
// halves, quarters, ... they allow that still holds the message, and where
// none does, the largest slot size they allow (a multiple of 64 bytes). The
// growth runs under the topic's migration lock: the
// file grows, the slots already in the ring move to their places under the new
// stride, the header gets the new slot size, and the epoch moves, so every
// other handle (in this and other processes) adopts the new stride before it
// next reads or writes a slot.
//
// A growth is bounded: the slots never grow past kMaxGrownSlotBytes in all
// (one message cannot make a topic take gigabytes of memory), and a growth
// never takes more than half the room the shared-memory file system has left.
// The bounds are on what placing the message needs, not on the room to spare:
// a message that the largest slot within them holds is placed, whatever size
// the slots had before. One beyond them is not placed: its send counts it and
// says once why.
#pragma once

#include <cstdint>

#include "topic/geometry.hpp"
#include "topic/ring_topic.hpp"

namespace tavik {

// What the slots of a ring grow to at most, all together (capacity x slot
// size).
inline constexpr uint64_t kMaxGrownSlotBytes = uint64_t{64} << 20;

// The slot size auto_grow_slot_size asks for first, for `needed` payload
// bytes.
uint64_t grown_slot_size(uint64_t needed, uint64_t current) noexcept;

// Grows the slots of `ring` so that `needed` payload bytes fit. True when the
// slot size grew (also when another participant grew it meanwhile), false
// when it did not this time (another participant holds the topic's
// migration lock); the error when the slots cannot grow: the file or this
// process's mapping of it cannot (no room in /dev/shm, no address space),
// the slot would be too large, or the slots would grow past their bound or
// take more than half the room /dev/shm has left.
TResult<bool> auto_grow_slot_size(RingTopic& ring, uint64_t needed);

// Finishes moving the slots of a growth whose holder ended in the middle of
// it (the header notes the slot size it moved from and how far it moved
// them: the lowest slot moved, or, to a size below twice the old one, the
// offset of the lowest byte moved), so that every slot, and the spill
// record it may hold, is where the new slot size says. `g` is the ring's
// geometry and `slots` where its slots start, in a mapping of the whole ring
// (null: none could be made). Called by the participant that took the growth
// over, holding the ring change. A note that no growth makes is cleared and
// nothing moves.
void finish_interrupted_growth(TopicHeader& h, const RingGeometry& g, uint8_t* slots) noexcept;

}  // namespace tavik
