// Who stands behind a word of a claim line (header.hpp: ClaimLine), and for
// how long a reader lets such a word hold it back.
//
// The words a writer puts in its participant slot's claim line (the ring
// position it is placing; every position from one on while it takes one at
// once; a position kept for a former holder of the slot) make readers wait
// at a position, stop a lapped reader short of it, and keep the writers of
// later laps off a slot. Each is the word of the participant the slot names
// (pid, start stamp, pid namespace: line_writer_may_write), or of a former
// holder whose place was taken back by its lease alone (a free slot, one
// being claimed or taken back), which cannot be seen to end.
//
// One judgement serves every path. A writer of a later lap keeps off a slot
// for as long as the word's writer may still write it (it has not been seen
// to end), however long that is: a late write into a slot another message
// took would tear that message. A reader lets the word hold it back only
// while its writer may still write and, since a writer that lives may be
// stopped and one of another pid namespace cannot be seen to end at all, no
// longer than the topic's lease from when this reader first saw that word
// hold it back (ClaimWatch::holds): what it passes over then is fenced or
// counted by the path that passes it (dispatch.hpp).
#pragma once

#include <algorithm>
#include <cstdint>

#include "topic/header.hpp"

namespace tavik {

// How long a reader of this process lets a slot stay claimed or marked by a
// writer that does not finish it before it skips the slot: the header's
// lease, but never longer than this process's own bound (kDefaultLeaseMs).
// The lease word is any process's to write, so it may shorten the wait but
// never make it longer.
inline uint64_t stalled_writer_ms(const TopicHeader& h) noexcept {
    return std::min<uint64_t>(h.effective_lease_ms(), kDefaultLeaseMs);
}

// Whether the writer of what participant slot `i`'s claim line says may
// still write it: the holder the slot names is alive (stopped or not), or
// cannot be judged from here (of another pid namespace; a slot being
// claimed or taken back, or a free one, whose line keeps what a former
// holder may still write).
bool line_writer_may_write(const TopicHeader& h, uint8_t i) noexcept;

// A reader's memory of the claim-line words that held it back: for each
// line's `placing` and `left` word, the word it last met, since when, and
// what it last learnt of the word's writer. Asks the process table only
// about a word that has held the reader back for kWriterLookMs, and at most
// once every kWriterLookMs for each word: never on a receive that finds its
// message, nor on one that comes to a position as its writer places it.
class ClaimWatch {
public:
    enum class Word : uint8_t { Placing, Left };
    static constexpr uint64_t kWriterLookMs = 10;

    // Whether the word `value` that claim line `line` holds as `which`
    // still holds this reader back at `now` (monotonic ms): its writer may
    // still write it, and the reader first saw it less than the lease
    // (stalled_writer_ms) ago.
    bool holds(const TopicHeader& h, uint8_t line, Word which, uint64_t value, uint64_t now) noexcept;

private:
    struct Seen {
        uint64_t value = 0;
        uint64_t since_ms = 0;   // 0: nothing met yet
        uint64_t looked_ms = 0;  // when its writer was last looked for (0: never)
        // The holder the line's slot named when the word was met (a `left`
        // word's writer is a former holder, whoever holds the slot now).
        uint32_t pid = 0;
        uint32_t tag = 0;
        bool ended = false;  // its writer was seen to end
    };
    Seen seen_[2][kParticipantSlotCount];
};

}  // namespace tavik
