// Ring slot protocols: what the slot routines share.
//
// After the 640-byte header and the participants' claim lines (header.hpp), a
// topic file holds one ring of `capacity` slots from kRingOffset (R, 1664) on.
// Every message has a position (a u64 that only grows); its slot is position
// AND mask. Each slot has a sequence word: position + 1 once the message at
// that position is completely written, with bit 63 set (the writing mark)
// while a writer that marks is copying. Three layouts:
//   co-located plain values: slot i at R + i x slot_size, sequence word
//     first, the value at +8;
//   split plain values: sequence word i at R + 8 x i, value i at
//     R + 8 x capacity + i x type size;
//   serialized: slot i at R + 8 x capacity + i x slot_size: sequence word,
//     u64 length n (or the spill marker), then n bytes of compact encoding.
//
// The routines themselves are per message type (dispatch_pod.hpp,
// dispatch_serde.hpp); they never block: a send places the message or reports
// it not sent, a receive returns one message or nothing. Callers serialise the
// calls on one handle, so its local state needs no atomicity; everything
// shared is an atomic word of the header or a slot.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "topic/ring_topic.hpp"
#include "topic/spill.hpp"
#include "topic/stop_point.hpp"

namespace tavik::dispatch {

inline constexpr uint64_t kWritingMark = uint64_t{1} << 63;
inline constexpr int kClaimAttempts = 64;
inline constexpr int kCompetingClaimAttempts = 8;
// Encoded messages above this size are spilled to the topic's pool.
inline constexpr uint64_t kInlineLimit = 4096;
// Serialized slot: sequence word and length before the bytes.
inline constexpr uint64_t kSerializedSlotOverhead = 16;

inline void spin_hint() noexcept { __builtin_ia32_pause(); }

// Positions no ring reaches by counting (at a billion messages a second it
// would take 146 years), and whose sequence words would run into the writing
// mark and the spill-taken bit. A header cursor at or past it was planted or
// corrupted.
inline constexpr uint64_t kPositionLimit = uint64_t{1} << 62;

// Whether header cursors, the tail read before the head, are ones that no
// participant could have produced: one of them at or past the position
// limit, or a tail ahead of the head (the tail never passes the head).
inline bool cursors_unreachable(uint64_t tail, uint64_t head) noexcept {
    return head >= kPositionLimit || tail >= kPositionLimit || tail > head;
}

// Sequence word of slot `i` (plain layouts).
inline std::atomic<uint64_t>& pod_sequence(const LocalState& l, uint64_t i) noexcept {
    uint64_t step = l.stride != 0 ? l.stride : 8;
    return *reinterpret_cast<std::atomic<uint64_t>*>(l.slot_area + i * step);
}
// Value of slot `i` (plain layouts).
inline uint8_t* pod_payload(const LocalState& l, uint64_t i) noexcept {
    uint64_t step = l.stride != 0 ? l.stride : l.slot_size;
    return l.payload_base + i * step;
}
// Start of slot `i` (serialized layout): its sequence word.
inline uint8_t* serde_slot(const LocalState& l, uint64_t i) noexcept { return l.payload_base + i * l.slot_size; }
inline std::atomic<uint64_t>& serde_sequence(const LocalState& l, uint64_t i) noexcept {
    return *reinterpret_cast<std::atomic<uint64_t>*>(serde_slot(l, i));
}
// Sequence word of slot `i`, whichever the layout.
inline std::atomic<uint64_t>& slot_sequence(const LocalState& l, uint64_t i) noexcept {
    return l.plain == 1 ? pod_sequence(l, i) : serde_sequence(l, i);
}
// Bytes a serialized slot holds after its sequence word and length.
inline uint64_t serde_payload_capacity(const LocalState& l) noexcept {
    return l.slot_size >= kSerializedSlotOverhead ? l.slot_size - kSerializedSlotOverhead : 0;
}

// Fullness check of a producer about to take position `h`: reloads the cached
// tail (`send_tail`) when the ring looks full. The single consumer that also
// sends counts the places it has read as free, ahead of the tail it last
// published; its reading position itself is never moved here (a handle that
// also receives passes over nothing its sends find gone).
inline bool ring_full(LocalState& l, uint64_t h) noexcept {
    if (h - l.send_tail < l.capacity) return false;
    uint64_t t = l.header->tail.load(std::memory_order_acquire);
    if (l.frees_read_places != 0 && l.tail > t) t = l.tail;
    if (t > l.send_tail) l.send_tail = t;
    return h - l.send_tail >= l.capacity;
}

// The position a sequence word names (without the writing mark and the
// spill-taken bit).
inline uint64_t sequence_position(uint64_t s) noexcept { return s & ~(kWritingMark | kSpillTakenBit); }

// The word of a position its writer let go without writing it (see below):
// both high bits over the position, never the word of a message (a spilled
// message another reader took has the spill-taken bit alone).
inline constexpr uint64_t kLetGoBits = kWritingMark | kSpillTakenBit;
inline uint64_t let_go_word(uint64_t p) noexcept { return (p + 1) | kLetGoBits; }
inline bool is_let_go(uint64_t s) noexcept { return (s & kLetGoBits) == kLetGoBits; }

// Every writer of a ring marks the slot of the position it claimed before it
// copies its message in: the writing mark over the position, put there by
// compare-and-swap over the earlier lap's word it found (mark_claimed_slot;
// a broadcast writer, mark_broadcast_slot). So a reader that comes to a
// position whose writer has not published it tells the two steps apart, and
// once that writer holds it back no more (its claim lapsed: it has ended, or
// held the reader back for a whole lease) it
// - lets go a position whose slot still holds an earlier lap's word (the
//   writer had not begun): it puts the let-go word there by compare-and-swap
//   (let_go_word: both high bits over the position, never the word of a
//   message) and passes the position over, not counted. Its writer, if it
//   resumes, finds its position let go and places its message at a later
//   one; if it has ended, its message was never placed. Either way no
//   message was lost there;
// - passes over, counted as missed, a position its writer marked: the
//   message was placed, and its writer, if it resumes, finishes its copy and
//   publishes it, which nobody reads any more.
// Every reader judges so, the single consumer, a subscriber beside it and
// the readers of a broadcast ring and of a fan-out topic's ring alike, from
// the slot's word, so all count the same. Until its writer has published
// it, a marked slot stays its writer's: the writers of later laps keep off it
// (they give their positions up, which readers pass over at once,
// uncounted), every lap, while a participant that may still write that
// position lives, stopped or not (claimant_may_write): each writer names the
// position it places in its claim line from before its claim until it has
// published it or given it up. A slot whose position nobody names (no writer
// claimed it: a head another process moved ahead) or whose writer has ended
// is taken back by the writer of the next lap that comes to it. A single
// consumer's ring is emptied by its senders (discard_oldest) only up to the
// first position still undecided: its message may yet come, or its writer
// may yet place it elsewhere, which only its reader may settle.
//
// The slot's word cannot say what becomes of a position p whose writer is
// held past the lease after its claim while the writer of a lap before,
// stopped inside its copy, still marks the slot (two writers stopped one
// after the other at one slot): p's writer gives p up while that earlier
// writer may still write the slot, and writes p once it is done (it
// published, or ended). So the reader asks p's writer, through the word
// that names p in its claim line (ask_writer): it puts the question
// (asked_claim_word, header.hpp) in place of the name p + 1, and only then
// looks at the slot again; the writer, once it has marked its slot, looks at
// that word before it copies anything (keeps_its_position):
//   reader: name -> question (compare-and-swap); load of the slot's word
//   writer: slot's word -> its mark (compare-and-swap); load of its name
// All four are sequentially consistent, so in their one order one of the two
// loads comes last and sees the other side's write: a reader that finds no
// mark of p's writer in the slot knows that this writer will find the
// question, or an answer that took its place, and a writer that finds its
// name unchanged knows that every reader that asks later finds its mark.
// The question is answered once, by compare-and-swap of the question into
// an answer (so the first answer stands), by whoever comes first; a writer
// that found its name unchanged answers nothing, and copies:
// - a reader that found no mark of p's writer: "let go" (let_go_claim_word);
//   it passes p over uncounted;
// - the writer that finds the question: "let go" too; it takes its mark back
//   (let_go_word in its slot) and places its message at a later position;
// - a reader that found the writer's mark: the writer found its name (and
//   copies) or will find the question (and lets p go), so the reader waits
//   until the slot says which, while the question holds it back (its writer
//   may still write, for the lease from when the reader met the question,
//   ClaimWatch); then it answers "kept" (kept_claim_word) and counts p, and
//   the writer that resumes finds p kept and writes it.
// Every reader that comes to p later reads the answer: p let go is passed
// over uncounted by all of them, p kept counted by each that does not read
// it. A word that names every position from x on (a broadcast writer that
// takes its position at once, and names it only once it has it) is asked by
// raising x past p: its writer, if it took p, finds its name raised past p
// as it names p and lets p go. A writer whose place was taken back by its
// lease alone (one of another pid namespace) finds the question where the
// participant table keeps its name, its line's `left` word, which it looks
// at too when its name is gone from `placing`. Only one word may be asked,
// p's writer's: a position two words name (the name a writer that lost its
// claim of p left as it was stopped, a word that names every position from
// one on beside p's name, or p's name on its way to `left`) is counted, as
// one whose writer marked it is, and one that no word names any more was
// given up, or published, or marked by a writer that has ended since, as
// its slot says.
//
// A writer names position `p` in its claim line (ClaimLine): a relaxed store
// to a line only it writes (but for a reader's question, which takes the
// place of the name it asks about), ordered before its claim of the position
// (the head's compare-and-swap, release; a broadcast writer's mark of the
// slot).
inline void note_placing(const LocalState& l, uint64_t p) noexcept {
    l.placing->store(p + 1, std::memory_order_relaxed);
}

// A `placing` word with kNamesFrom (header.hpp) over x + 1 names every
// position from x on: the word of a broadcast writer about to take the next
// position at once, which it cannot know before it has it
// (take_broadcast_position_at_once). (A `left` word keeps only exact names:
// see names_position.)
//
// Whether the `placing` word `named` names the position whose sequence word
// (position + 1) is `word`.
inline bool names_position(uint64_t named, uint64_t word) noexcept {
    return named == word || ((named & kNamesFrom) != 0 && word != 0 && word >= (named & ~kNamesFrom));
}
// ... and names none once it has published the position or given it up
// (release: after the sequence word that publishes it).
inline void done_placing(const LocalState& l) noexcept { l.placing->store(0, std::memory_order_release); }

// A many-producer writer's claim of position `p`, as read from the header
// head, which names it first; on failure `p` is the head found instead.
inline bool claim_position(const LocalState& l, uint64_t& p) noexcept {
    note_placing(l, p);
    // Release: the claim line before the claim. Acquire: the claims of the
    // positions before it, and what their writers named, before its own look
    // at the slot.
    return l.header->head.compare_exchange_strong(p, p + 1, std::memory_order_acq_rel, std::memory_order_relaxed);
}

// A broadcast writer's position (it takes one whatever the ring holds),
// named in its claim line before it is taken, as a many-producer writer
// names its own: a reader that finds a position no participant that may
// still write names, its slot holding an older lap, knows it holds no
// message and never will. Under a head that moves on every attempt (claims
// of other writers faster than its own, or another process writing it) it
// takes the next one at once after kClaimAttempts
// (take_broadcast_position_at_once): it names every position from the head
// it sees on (kNamesFrom) before it takes one, and the one it took once it
// has it, so that no reader passes that one over in between; a reader that
// asked about it meanwhile (raised that first position past it, see above)
// has let it go: the writer says so in its line (let_go_claim_word), and
// lets the position go as it comes to mark its slot (keeps_its_position).
uint64_t take_broadcast_position_at_once(const LocalState& l) noexcept;
inline uint64_t take_broadcast_position(const LocalState& l) noexcept {
    std::atomic<uint64_t>& head = l.header->head;
    uint64_t p = head.load(std::memory_order_relaxed);
    for (int attempt = 0; attempt < kClaimAttempts; ++attempt) {
        if (claim_position(l, p)) return p;
    }
    return take_broadcast_position_at_once(l);
}

// Whether a participant that may still write the position whose sequence
// word (position + 1) is `word` lives: one whose claim line names it and
// whose process is alive, stopped or not, or cannot be judged from here (of
// another pid namespace; a slot being claimed or taken back), or a former
// holder of a slot taken back by its lease alone whose line keeps it (as
// left, or in the free slot's `placing`: ClaimLine::left). Writers of later
// laps keep off its slot meanwhile, however long: a late write would tear
// the message that took the slot (line_writer_may_write).
bool claimant_may_write(const RingTopic& r, uint64_t word) noexcept;

// What the claim lines make of a reader's wait at the position whose
// sequence word (position + 1) is `word`. Judged on the receive path itself,
// only by a reader the position holds back.
enum class ClaimHold : uint8_t {
    None,    // no claim line names it
    Held,    // a word that names it holds the reader back still
             // (ClaimWatch::holds: its writer may still write it, and the
             // reader first met it less than the lease ago)
    Lapsed,  // every word that names it has lapsed: its writer has ended,
             // or has held the reader back for a whole lease
};
ClaimHold claim_hold(RingTopic& r, uint64_t word) noexcept;

// Whether the slot of the position whose sequence word (position + 1) is
// `word` may still be written by that position's writer, as the ring says
// (RingSlotLook): false once it shows the position published or let go
// unwritten, or a later lap's word or mark; true while it holds an earlier
// lap's or the position's own writing mark, and whenever the slot cannot be
// read where it stands now (a geometry this handle's mapping does not hold,
// slots growing).
bool position_unfinished(const RingTopic& r, uint64_t word) noexcept;

// Whether a claim line names the position whose sequence word (position +
// 1) is `word`, as placed or left, whoever holds it and whether it lives.
bool position_named(const TopicHeader& h, uint64_t word) noexcept;

// Whether a claim line holds a reader's question about position `t`, or an
// answer to one (see above).
bool position_answered(const TopicHeader& h, uint64_t t) noexcept;

// Whether a writer withdrew the position whose sequence word (position + 1)
// is `word` (ClaimLine::withdrawn): it claimed it and writes nothing there.
bool position_withdrawn(const TopicHeader& h, uint64_t word) noexcept;

// A many-producer writer that claimed position `p` marks the slot whose
// sequence word is `seq` as its own before it writes it (see above): true
// once marked, `replaced` the word it replaced. Not when a later lap has
// taken the slot, when its own position was let go before it marked it,
// or while an earlier lap's writer may still write it: it then writes
// nothing, and its message goes to a new position. The common case, an
// earlier lap's word (slot_plainly_free), is taken by one compare-and-swap;
// take_marked_slot decides the others.
inline bool slot_plainly_free(uint64_t s, uint64_t p) noexcept {
    return (s & ~kSpillTakenBit) < p + 1;  // the writing mark fails it
}
bool take_marked_slot(RingTopic& r, std::atomic<uint64_t>& seq, uint64_t s, uint64_t p, uint64_t& replaced) noexcept;
inline bool mark_claimed_slot(RingTopic& r, std::atomic<uint64_t>& seq, uint64_t p, uint64_t& replaced) noexcept {
    uint64_t s = seq.load(std::memory_order_relaxed);
    // Acquire: after the earlier lap's writer that published the word, so
    // its bytes are not copied over before its own. Sequentially consistent:
    // before the writer's look at its name (keeps_its_position).
    if (slot_plainly_free(s, p) &&
        seq.compare_exchange_strong(s, (p + 1) | kWritingMark, std::memory_order_seq_cst, std::memory_order_relaxed))
        [[likely]] {
        replaced = s;
        // A reader that copies a slot and then finds its word unchanged has
        // copied none of the bytes written after the mark.
        std::atomic_thread_fence(std::memory_order_release);
        return true;
    }
    return take_marked_slot(r, seq, s, p, replaced);
}

// A writer that marked the slot of its position `p` (sequence word `seq`)
// writes it only while its claim line still names p, or keeps p in a
// reader's answer (see above): false once it let p go, its mark taken back
// (the let-go word of p in its slot), and the message goes to a later
// position. The look at its name follows its mark in the one order of
// sequentially consistent operations; the common case, its name unchanged,
// costs a load of its own claim line.
bool answer_question(RingTopic& r, std::atomic<uint64_t>& seq, uint64_t p) noexcept;
inline bool keeps_its_position(RingTopic& r, std::atomic<uint64_t>& seq, uint64_t p) noexcept {
    if (r.local().placing->load(std::memory_order_seq_cst) == p + 1) [[likely]]
        return true;
    return answer_question(r, seq, p);
}

// How a reader's judgement of a claimed position it passes over went (see
// above): whether it let the position go (no message was lost there), or
// passed over a message its writer had marked, or found it decided
// meanwhile (published, taken by a later lap) or could not change the word
// yet (a serialized ring's slots moving, a question not yet answered): it
// looks again later.
enum class Unpublished : uint8_t { Undecided, LetGo, Lost };
// A reader at position `t`, whose claim holds it back no more (`hold`: its
// line names it no more, or lapsed), judges it from its slot's word, and
// from its writer's answer where it asks it (see above). `now`: a reader
// that passes the position over at once, which does not wait for a writer
// whose mark it finds after its question (it keeps the position, counted).
Unpublished judge_unpublished(RingTopic& r, uint64_t t, ClaimHold hold, bool now = false) noexcept;

// Whether the slot of position `p` says what became of it: published (or
// its spilled message taken), let go, marked by its writer, or taken by a
// later lap; not while it holds an earlier lap's word or mark (or cannot be
// read where it stands: a serialized ring's slots moving).
bool position_decided(const RingTopic& r, uint64_t p) noexcept;
// Whether the slot of position `p` says it was let go unwritten (its let-go
// word), where the slots stand.
bool position_let_go(const RingTopic& r, uint64_t p) noexcept;

// A many-producer writer of a serialized ring whose claim line still says it
// withdrew a position (ClaimLine::withdrawn: it found the slots growing after
// its claim) lets that position go in its slot, as a writer whose position
// was passed over does (let_go_word), under the stride the slots have now,
// and clears the note: readers pass it over uncounted by either. It does so
// before it claims another position, so that a later withdrawal never
// writes over a note a reader may still need. False, the note kept, while
// the slots are moving (or moved since this handle took their stride): no
// position is claimed meanwhile.
bool let_go_withdrawn_position(RingTopic& r) noexcept;

// Raises a shared cursor to at least `v` (atomic maximum, release).
void raise_cursor(std::atomic<uint64_t>& cursor, uint64_t v) noexcept;

// A lapped single consumer: skips to half a ring behind the header head, or
// only up to the first position whose slot still holds an earlier lap (its
// writer may still write it, or gave it up: it waits there, within the
// lease, claimed_slot_escape), and counts as missed the positions it passed
// over but those let go unwritten in their slots.
void skip_lapped(RingTopic& r) noexcept;

// The oldest position a ring whose head is `head` may still hold: the one
// whose slot the next claim (position `head`) overwrites.
inline uint64_t oldest_held(const LocalState& l, uint64_t head) noexcept {
    return head > l.capacity ? head - l.capacity : 0;
}

// Lapped reader of a ring that keeps its newest values: skip to the oldest
// position the ring still holds and count the skipped positions as missed.
void skip_to_oldest_held(RingTopic& r) noexcept;

// How many messages the handle's receives would hand over, one per call,
// before one finds nothing, were nothing sent or received meanwhile: from
// its reading position to the header head, as its receive routine reads
// them. A subscriber a whole ring behind counts what it reads once it has
// passed over the lost ones (half a ring, or the whole ring where it goes on
// from the oldest message still held), so the count is never above what the
// ring holds; a subscriber of a serialized topic adds what its fan-out
// channels hold unread (at most a channel's capacity from each publisher).
// A handle that is no subscriber yet counts what its first receive would
// start with (it joins as every subscriber does): what the ring holds unread
// by the topic's subscribers, or nothing on a serialized topic that has
// subscribers already (it starts there with the next message). A spilled
// message taken from its slot before the reader came to it (its sender let
// it go, or wrote its slot over) is passed over by the receives, counted as
// missed, and does not count here. The caller has the subscriber follow the
// topic's epoch first (TopicHandle::pending_count). Positions a sender gave
// up, and messages that cannot be read otherwise, count until a receive
// passes them over.
uint64_t messages_waiting(RingTopic& r);

// A claimed slot at a reader's position that is not published yet. Waits
// while a writer that names the position holds the reader back
// (claim_hold: for the lease at most from when the reader first met it,
// less once that writer has ended), then passes it over as its slot says
// (judge_unpublished, see above): let go uncounted where its writer had not
// marked it, counted as missed where it had. A position its writer withdrew
// (position_withdrawn) is passed over uncounted once it has stood so for
// kGivenUpPositionMs. `publish_tail`: a single consumer also publishes its
// new tail (the position of a broadcast reader, or of one reading beside
// others, is its own).
inline constexpr uint64_t kGivenUpPositionMs = 2;
void claimed_slot_escape(RingTopic& r, bool publish_tail = true);

// How long a reader lets a writer that does not finish a position hold it
// back (claim_watch.hpp).
using tavik::stalled_writer_ms;

// The slow path of mark_broadcast_slot: the slot is being written or was
// taken by another lap. An earlier lap's writer still in the slot gets
// kMarkedSlotSpins spin hints to publish before it is looked for.
inline constexpr uint32_t kMarkedSlotSpins = 256;
bool mark_contended_broadcast_slot(RingTopic& r, std::atomic<uint64_t>& seq, uint64_t p);

// Before a broadcast writer's mark of position `p` replaces the word `s` of
// its slot: notes in its claim line how many laps of the slot below `p` were
// left unwritten (ClaimLine::gaps), when any were, replacing the note it
// made for `p` before (a mark that failed); or clears that note when none
// were. Ordered before the mark by the mark's own release. A note stays in
// its place for as long as a subscriber may still pass over the positions
// it tells of (as the subscribers' claim lines say where they read): false,
// nothing noted, when the writer keeps kGapNotes such notes already; it then
// gives `p` up (its message goes to a later position) and leaves the slot
// unmarked, for a later lap to note.
bool note_broadcast_gap(LocalState& l, uint64_t p, uint64_t s) noexcept;
// A broadcast writer that gives position `p` up clears the note it made for it.
void drop_broadcast_gap(LocalState& l, uint64_t p) noexcept;

// How many of the positions [from, to) of a broadcast ring never held a
// message: their writers gave them up (or never came), so no subscriber
// that passes them over lost anything there. Read from each slot's newest
// mark and the writers' gap notes; the positions must all be decided (see
// first_undecided_position). Every note a subscriber may still need is
// kept (note_broadcast_gap).
uint64_t unsent_positions(const RingTopic& r, uint64_t from, uint64_t to) noexcept;
// The lowest position of [from, to) whose writer may still mark it: one a
// claim line names (position_named) while its slot holds an older position
// (for a word that names every position from one on, the first such
// position from there), whether or not that word holds a reader back any
// more: a reader passes such a position only by itself
// (pass_unwritten_broadcast_position), one at a time. `to` when there is
// none.
uint64_t first_undecided_position(const RingTopic& r, uint64_t from, uint64_t to) noexcept;

// A lapped broadcast reader: skips to half a ring behind the header head
// (to the oldest position the ring holds, for a ring that keeps its newest
// values: `to_oldest`), or only to the first position still undecided there
// (it waits at that one, within the lease: claimed_slot_escape), and counts
// as missed those it passed over that held a message.
void skip_lapped_broadcast(RingTopic& r, bool to_oldest = false) noexcept;
// A broadcast reader at its position `t` (its tail) whose slot, with sequence
// word `seq`, holds an older position or the mark of `t`'s own writer. A
// position no claim line names held no message (its writer gave it up),
// nor one let go in its slot: passed over at once, not counted. One whose
// writer is on its way is waited for while its claim holds the reader back
// (claim_hold); once it no longer does (its writer has ended, or has been
// held for the lease, before it marked the slot), the reader lets the
// position go in its slot (let_go_word) and passes it over, not counted: a
// writer that resumes finds its position let go and places its message at a
// later one, so nothing was lost there. One whose writer is copying (its
// mark) is waited for the same way and then passed over, counted
// (claimed_slot_escape). One whose slot a later lap has taken meanwhile is
// passed over as a lapped reader does (skip_lapped_broadcast, with
// `to_oldest`).
void pass_unwritten_broadcast_position(RingTopic& r, std::atomic<uint64_t>& seq, bool to_oldest = false) noexcept;

// A fan-out subscriber of a serialized topic reads its channels only once it
// has read what publishers placed in the ring before they followed the topic
// into fan-out: each publisher's ring messages are older than its channel
// ones. A ring position it cannot read yet (its writer still copying, or
// killed while it did) holds the channels back for kRingHoldMs at most, then
// they are read meanwhile. True while they wait.
inline constexpr uint64_t kRingHoldMs = 100;
bool ring_holds_channels_back(RingTopic& r) noexcept;
// After such a subscriber took a message from its channels: the ring
// positions it has not read, taken before now, may hold messages their
// publishers placed before the one taken: passed over, counted as missed,
// but for those whose writers had not marked them, which are let go
// (judge_unpublished).
void pass_over_older_ring_positions(RingTopic& r) noexcept;

// Warning (at most once a minute per handle) after the producer's claim
// attempts ran out.
void warn_claim_cas_exhausted(RingTopic& r);

// True the first time the calling process asks with `said_by`: what it
// stands for is said once per process. A fork child, which starts with its
// parent's process token there (sys::process_token), says it again for
// itself, whatever its pid.
bool first_in_process(std::atomic<uint64_t>& said_by) noexcept;

// What `e` says in a line: its OS error, or its text when it has none.
std::string cause_text(const TavikError& e);

// The line on standard error of a send that could not place its message for
// want of what `what` says: "topic '<name>': <what>; the messages this
// publisher cannot place are counted in its dropped_count()", followed by
// what to do about the resource behind `os_code`, if any.
void warn_unplaced(const RingTopic& r, std::string_view what, int os_code);

// A broadcast writer that marked the slot of position `p`: whether it
// writes it (keeps_its_position). One that lets p go keeps the gap note it
// made for its mark (note_broadcast_gap): the let-go word it leaves in the
// slot tells of p as its mark would have.
inline bool keeps_marked_broadcast_position(RingTopic& r, std::atomic<uint64_t>& seq, uint64_t p) noexcept {
    if (keeps_its_position(r, seq, p)) [[likely]]
        return true;
    r.local().gap_noted_for = 0;
    return false;
}

// Broadcast writers take positions with no fullness check, so the writer of
// a later lap can reach a slot whose writer is still copying; two writers in
// one slot would interleave their bytes under a word that reads published.
// The writer of position `p` therefore marks the slot only over a finished
// message of an earlier lap, and gives its position up when a later lap has
// the slot (its message is placed at a later position, or handed back).
// A send never waits for another process's writer: one that finds an earlier
// lap's writer still copying after a short spin gives its position up (its
// readers pass it over, uncounted: pass_unwritten_broadcast_position; send
// places the message at the next position, try_send hands it back) while
// that writer may still write (claimant_may_write), and takes the slot over
// at once once it cannot (it was killed mid-copy). So the positions a slot
// is marked for only grow, and those of a slot between two marks held no
// message: the later mark's writer notes how many (note_broadcast_gap). True:
// the slot is marked for `p` and visibly so before any byte is copied.
inline bool mark_broadcast_slot(RingTopic& r, std::atomic<uint64_t>& seq, uint64_t p) {
    LocalState& l = r.local();
    uint64_t s = seq.load(std::memory_order_relaxed);
    if ((s & kWritingMark) != 0 || sequence_position(s) >= p + 1) return mark_contended_broadcast_slot(r, seq, p);
    if ((sequence_position(s) + l.capacity < p + 1 || l.gap_noted_for == p + 1) && !note_broadcast_gap(l, p, s))
        return false;
    // Release: the position named in the claim line, and the gap note,
    // before the mark.
    if (!seq.compare_exchange_strong(s, (p + 1) | kWritingMark, std::memory_order_seq_cst, std::memory_order_relaxed))
        return mark_contended_broadcast_slot(r, seq, p);
    // The mark is visible before any byte of the new value.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    return keeps_marked_broadcast_position(r, seq, p);
}

// A reader waiting at position `t` for its writer: whether writers have gone
// a whole ring past it meanwhile (its cached head is taken anew).
inline bool lapped_while_waiting(RingTopic& r, uint64_t t) noexcept {
    LocalState& l = r.local();
    const uint64_t h = l.header->head.load(std::memory_order_acquire);
    if (h >= kPositionLimit) return false;  // planted: message_at resets the cursors
    l.head = std::max(l.head, h);
    return l.head - t > l.capacity;
}

// Publishes position `p` in a slot marked for it; a writer whose stalled slot
// was taken over leaves it to the new owner.
inline void publish_broadcast_slot(std::atomic<uint64_t>& seq, uint64_t p) noexcept {
    uint64_t marked = (p + 1) | kWritingMark;
    // Pairs with the acquire loads of the sequence word by readers.
    seq.compare_exchange_strong(marked, p + 1, std::memory_order_release, std::memory_order_relaxed);
}

// After a copy of the slot whose sequence word read `s`: whether the word is
// unchanged (a marking writer of a later lap changes it before it copies).
inline bool sequence_unchanged(std::atomic<uint64_t>& seq, uint64_t s) noexcept {
    // Orders the payload reads before the re-read of the word.
    std::atomic_thread_fence(std::memory_order_acquire);
    return seq.load(std::memory_order_relaxed) == s;
}
// After a copy of position `p`: whether no producer can yet have claimed the
// same slot one lap later (writers that do not mark are caught this way).
inline bool no_later_lap_claimed(const LocalState& l, uint64_t p) noexcept {
    std::atomic_thread_fence(std::memory_order_acquire);
    return l.header->head.load(std::memory_order_relaxed) <= p + l.capacity;
}

// A consumer about to read position `t`: whether a message stands there. The
// cached head is reloaded from the header only when it shows none; an empty
// receive is counted when the header head shows none either.
inline bool message_at(RingTopic& r, uint64_t t) {
    LocalState& l = r.local();
    if (l.head <= t) {
        l.head = l.header->head.load(std::memory_order_acquire);
        if (l.head >= kPositionLimit) {
            // A planted head: reset the cursors, then follow the new epoch.
            r.recover_corrupt_cursors();
            r.handle_epoch_change();
            return false;
        }
        if (l.head <= t) {
            r.count_empty_receive();
            return false;
        }
    }
    return true;
}

// The single consumer (or a loopback reader) moved past position `t`. Its tail
// is published once every half ring (every time for capacity 1 or 2).
inline void advance_consumer_tail(LocalState& l, uint64_t t) noexcept {
    l.tail = t + 1;
    // Pairs with the acquire loads of the tail by producers.
    if (((t + 1) & (l.mask >> 1)) == 0) l.header->tail.store(t + 1, std::memory_order_release);
}

// The single consumer found nothing at its tail `t`: a header tail behind
// the last place it freed (the half ring below `t`, see
// advance_consumer_tail), which another process wrote back and which would
// keep producers finding the ring full, is raised to it.
inline void free_read_places(LocalState& l, uint64_t t) noexcept {
    const uint64_t freed = t - (t & (l.mask >> 1));
    if (l.header->tail.load(std::memory_order_relaxed) < freed) raise_cursor(l.header->tail, freed);
}

// The single consumer found sequence word `s` instead of t + 1 at its tail
// `t`: the spilled message there was taken by another reader (a subscriber
// before this one, which gave its bytes back once it read it) or by the
// producer that writes the slot over (it is lost: passed over and counted),
// a later lap was written there (skip ahead), or the slot is claimed but not
// yet published (wait for it, within bounds, and pass it over as its slot
// says: claimed_slot_escape).
inline void slot_not_published(RingTopic& r, uint64_t s, uint64_t t) {
    if (s == ((t + 1) | kSpillTakenBit)) {
        r.count_missed_at(t);
        advance_consumer_tail(r.local(), t);
    } else if (sequence_position(s) > t + 1) {
        skip_lapped(r);
    } else {
        claimed_slot_escape(r, true);
    }
}

}  // namespace tavik::dispatch
