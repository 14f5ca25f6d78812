// Ring slot protocols: the consumer's slow paths (lapped reader, claimed-slot
// escape) and the producer's claim-exhaustion warning.
#include "topic/dispatch.hpp"

#include <sched.h>

#include <algorithm>
#include <string>

#include <fmt/format.h>

#include "sys/current_pid.hpp"
#include "sys/diag.hpp"
#include "sys/resource_advice.hpp"
#include "sys/sys_error.hpp"
#include "sys/terminal.hpp"
#include "topic/dispatch_fanout.hpp"
#include "topic/dispatch_serde.hpp"
#include "topic/geometry.hpp"
#include "topic/mono_time.hpp"
#include "topic/stop_point.hpp"

namespace tavik::dispatch {

namespace {
constexpr auto acquire = std::memory_order_acquire;
constexpr auto release = std::memory_order_release;
constexpr uint64_t kClaimWarningIntervalMs = 60'000;

void warn_abandoned_claim(const RingTopic& r, uint64_t position, uint64_t elapsed_ms, const char* reason) {
    diag::log(diag::Level::Warning, "tavik::topic",
              "Topic '{}': ring slot {} was claimed by a producer that never published it ({} ms, {}). Skipping "
              "it — this is a DROPPED MESSAGE, counted in Topic::missed_count(). The alternative was blocking "
              "this subscriber forever.",
              r.name(), position, elapsed_ms, reason);
}
}  // namespace

void raise_cursor(std::atomic<uint64_t>& cursor, uint64_t v) noexcept {
    uint64_t cur = cursor.load(acquire);
    // Pairs with the acquire loads of the cursor by producers and consumers.
    while (cur < v && !cursor.compare_exchange_weak(cur, v, release, acquire)) {
    }
}

namespace {
// The first position of [from, to) a lapped single consumer may not pass
// over with the others: the first one whose slot still holds an earlier lap.
// Its writer may still write it (it is on its way), or gave it up (it placed
// its message at a later position): only the reader at it tells which
// (claimed_slot_escape), so it is passed over by itself. The senders never
// let the shared tail pass such a position (discard_oldest), so no later lap
// took the slot of one: every position below it held a message, or was let
// go unwritten there (lapped_let_go). `to` when there is none.
uint64_t first_unwritten(const LocalState& l, uint64_t from, uint64_t to) noexcept {
    const uint64_t slots = std::min(l.capacity, to - from);
    for (uint64_t k = 0; k < slots; ++k) {
        const uint64_t x = from + k;  // the first position of its slot in the range
        const uint64_t word = sequence_position(slot_sequence(l, x & l.mask).load(acquire));
        if (word < x + 1) {
            to = std::min(to, x);
            continue;
        }
        // The first position of the slot above its newest word; a word no
        // writer of this slot wrote (planted) says nothing of it.
        const uint64_t newest = word - 1;
        if (((newest ^ x) & l.mask) == 0 && newest < kPositionLimit) to = std::min(to, newest + l.capacity);
    }
    return to;
}

// How many positions of [from, to) were let go unwritten: their slots still
// say so (each slot's newest word).
uint64_t lapped_let_go(const LocalState& l, uint64_t from, uint64_t to) noexcept {
    uint64_t let_go = 0;
    if (from >= to) return 0;
    const uint64_t slots = std::min(l.capacity, to - from);
    for (uint64_t k = 0; k < slots; ++k) {
        const uint64_t s = slot_sequence(l, (from + k) & l.mask).load(acquire);
        if (!is_let_go(s)) continue;
        const uint64_t p = sequence_position(s) - 1;
        if (p >= from && p < to) ++let_go;
    }
    return let_go;
}
}  // namespace

void skip_lapped(RingTopic& r) noexcept {
    // Not past a head no producer claimed: the cursors are put right instead.
    if (r.repair_written_over_head()) return;
    LocalState& l = r.local();
    const uint64_t t = l.tail;
    const uint64_t h = l.header->head.load(acquire);
    if (h <= l.capacity) return;
    uint64_t n = h - l.capacity + l.capacity / 2;
    if (n <= t) return;
    if (countable_gap(t, n) != 0) {
        // A serialized ring's slots are read where they stand, or not yet.
        if (l.plain != 1 && slots_moving(l)) return;
        // Only up to a position still undecided (its slot changed back
        // meanwhile, should that be its own: looked at again next time).
        n = first_unwritten(l, t, n);
        if (n <= t) return;
    }
    r.count_missed_except(t, n, lapped_let_go(l, std::max(t, r.join_position), n));
    l.tail = n;
    l.head = h;
}

void skip_to_oldest_held(RingTopic& r) noexcept {
    if (r.repair_written_over_head()) return;
    LocalState& l = r.local();
    const uint64_t h = l.header->head.load(acquire);
    if (h >= kPositionLimit) return;  // planted: the next look at the head resets the cursors
    const uint64_t n = oldest_held(l, h);
    if (n <= l.tail) return;
    r.count_missed(l.tail, n);
    l.tail = n;
    l.head = h;
}

namespace {
// What a reader at `from` reads up to `head` of a ring (or channel) of
// `capacity` slots, when a reader more than a ring behind goes on with
// `after_lap` of them: nothing for a difference another process wrote over
// (see countable_gap).
uint64_t unread_of(uint64_t from, uint64_t head, uint64_t capacity, uint64_t after_lap) noexcept {
    const uint64_t n = countable_gap(from, head);
    return n <= capacity ? n : after_lap;
}
}  // namespace

namespace {
// Of the `n` ring positions below `head`, those whose spilled message was
// taken from its slot before this reader came to it (by a sender that wrote
// the slot over or let it go, or by the reader before it): its receives pass
// them over, counted as missed, and hand over nothing of them.
uint64_t taken_spills(const LocalState& l, uint64_t head, uint64_t n) noexcept {
    uint64_t taken = 0;
    if (l.plain == 1 || l.capacity == 0) return 0;
    for (uint64_t p = head - n; p < head; ++p)
        if (serde_sequence(l, p & l.mask).load(acquire) == ((p + 1) | kSpillTakenBit)) ++taken;
    return taken;
}

// What the first receive of a handle that is no subscriber yet would hand
// over: it joins as every subscriber does. A joiner of a plain ring starts
// where the topic's subscribers stand (the shared tail), at most a ring
// behind; the only subscriber of a serialized topic too; one that joins
// other subscribers of a serialized topic starts, in fan-out mode, with the
// next message. (A ring that keeps its newest values offers its newest run
// of live values instead: the pool-backed topics count that themselves.)
uint64_t waiting_for_joiner(const RingTopic& r) noexcept {
    const TopicHeader& h = r.header();
    const uint64_t capacity = RingGeometry::read(h).capacity;
    const uint64_t head = h.head.load(acquire);
    if (capacity == 0 || head >= kPositionLimit) return 0;
    if (!r.type().plain && h.subscriber_count.load(acquire) != 0) return 0;
    const uint64_t n = std::min(countable_gap(h.tail.load(acquire), head), capacity);
    // The handle's own view of the ring, where it holds one (a publisher).
    const LocalState& l = r.local();
    return l.capacity == capacity ? n - taken_spills(l, head, n) : n;
}
}  // namespace

uint64_t messages_waiting(RingTopic& r) {
    const LocalState& l = r.local();
    if (!l.is_subscriber()) return waiting_for_joiner(r);
    const TopicHeader& h = *l.header;
    const uint64_t capacity = l.capacity;
    const uint64_t head = h.head.load(acquire);
    if (capacity == 0 || head >= kPositionLimit) return 0;  // a planted head is reset by the next receive
    uint64_t from = l.tail;
    // Where a lapped reader goes on: half a ring behind the head (skip_lapped,
    // skip_lapped_broadcast), or at the oldest message held by a ring that
    // keeps its newest values, by one reading beside the single consumer and
    // on the ring of a serialized topic in fan-out mode.
    uint64_t after_lap = capacity - capacity / 2;
    // Whether a spilled message taken from its slot before this reader came
    // to it is lost to it: not to the readers that leave the records to
    // their slots (fan-out ring readers, and one beside the single consumer).
    bool taken_is_lost = true;
    switch (r.recv_routine()) {
        case RecvRoutine::Uninitialized:
        case RecvRoutine::SpmcPod:
        case RecvRoutine::SpmcSerde:
            // The shared tail: where the topic's subscribers stand, or the
            // competing consumers take the next message.
            from = h.tail.load(acquire);
            after_lap = capacity;
            break;
        case RecvRoutine::BesideSerde:
        case RecvRoutine::Fanout: taken_is_lost = false; [[fallthrough]];
        case RecvRoutine::NewestPod:
        case RecvRoutine::NewestBroadcastPod:
        case RecvRoutine::BesidePod: after_lap = capacity; break;
        default: break;
    }
    uint64_t waiting = unread_of(from, head, capacity, after_lap);
    if (taken_is_lost) waiting -= taken_spills(l, head, waiting);
    if (r.taken_unread != 0) ++waiting;
    // The fan-out channels a subscriber of a serialized topic reads beside the
    // ring, whatever the mode (recv_once), and every subscriber in fan-out
    // mode: those of the live publishers, each read from a position of its
    // own; a lapped one goes on with the whole channel. A spilled message its
    // publisher let go of unread (as it left, say) is passed over, counted
    // as missed: not one the receives hand over.
    ShmFanoutRing* f = r.held_fanout();
    if (f == nullptr || !f->subscriber() || (r.type().plain && r.recv_routine() != RecvRoutine::Fanout))
        return waiting;
    const uint32_t s = *f->subscriber();
    const uint64_t live = f->control().live_publishers.load(acquire);
    for (uint32_t m = 0; m < kFanoutEndpoints; ++m) {
        if ((live >> m & 1) == 0) continue;
        const FanoutChannelHeader* c = f->channel_cursors(m, s);
        if (c == nullptr) continue;
        const uint64_t channel_head = c->head.load(acquire);
        if (channel_head >= kFanoutPositionLimit) continue;
        uint64_t unread = unread_of(f->read_position(m), channel_head, f->capacity(), f->capacity());
        if (unread == 0 || f->plain()) {
            waiting += unread;
            continue;
        }
        // A channel this handle has not mapped yet is mapped as the next
        // receive maps it: what it holds is judged below. One that cannot
        // be had is passed over, its messages counted as missed, as that
        // receive would: none of them waits.
        if (!f->channel_usable(m, s)) {
            if (!fanout_channel_readable_now(r, *f, m, s)) continue;
            unread = unread_of(f->read_position(m), channel_head, f->capacity(), f->capacity());
        }
        {
            const FanoutChannel ch = f->channel(m, s);
            for (uint64_t e = channel_head - unread; e < channel_head; ++e)
                if (ch.sequences[e & f->mask()].load(acquire) == (2 * e | kSpillTakenBit)) --unread;
        }
        waiting += unread;
    }
    return waiting;
}

namespace {
// The ring positions a fan-out subscriber has not read: [its tail, head).
uint64_t unread_ring_end(const LocalState& l) noexcept {
    if (l.capacity == 0) return l.tail;
    const uint64_t h = l.header->head.load(acquire);
    return h > l.tail && h < kPositionLimit ? h : l.tail;
}
}  // namespace

bool ring_holds_channels_back(RingTopic& r) noexcept {
    const LocalState& l = r.local();
    if (unread_ring_end(l) == l.tail) return false;
    const uint64_t now = monotonic_ms();
    auto& hold = r.ring_hold;
    if (hold.position != l.tail || hold.since_ms == 0 || hold.since_ms > now) {
        hold = RingTopic::RingHold{l.tail, std::max<uint64_t>(now, 1)};
        return true;
    }
    return now - hold.since_ms < kRingHoldMs;
}

void pass_over_older_ring_positions(RingTopic& r) noexcept {
    LocalState& l = r.local();
    const uint64_t end = unread_ring_end(l);
    // Each as its slot says (judge_unpublished): a position whose writer
    // had not marked it is let go (its writer places its message again),
    // not counted; the others held a message, or may still (its writer's
    // mark), and are.
    uint64_t let_go = 0;
    const uint64_t from = std::max(l.tail, r.join_position);
    if (countable_gap(from, end) != 0 && end - from <= l.capacity) {
        const TopicHeader& h = *l.header;
        for (uint64_t p = from; p < end; ++p) {
            const ClaimHold hold = position_named(h, p + 1) ? ClaimHold::Lapsed : ClaimHold::None;
            // A question asked or answered meanwhile is looked at again.
            Unpublished judged = Unpublished::Undecided;
            for (int look = 0; look < 3 && judged == Unpublished::Undecided; ++look)
                judged = judge_unpublished(r, p, hold, true);
            if (judged == Unpublished::LetGo) ++let_go;
        }
    }
    r.count_missed_except(l.tail, end, let_go);
    l.tail = end;
}

uint64_t take_broadcast_position_at_once(const LocalState& l) noexcept {
    std::atomic<uint64_t>& head = l.header->head;
    // The head only grows, so the position taken below is one of those
    // named (one another process wrote back meanwhile is put right by the
    // repair of a written-over head, as any is).
    const uint64_t from = std::min(head.load(std::memory_order_acquire), kPositionLimit);
    uint64_t named = (from + 1) | kNamesFrom;
    l.placing->store(named, std::memory_order_relaxed);
    // Release: the name before the taking.
    const uint64_t p = head.fetch_add(1, std::memory_order_acq_rel);
    stop_point(StopPoint::BroadcastPositionTaken);
    // The position it took, in place of the word that names every one from
    // `from` on, unless a reader raised that first position past it (it let
    // it go: ask_writer).
    for (;;) {
        const bool from_word = (named & kNamesFrom) != 0 && claim_answer_position(named) == 0;
        const uint64_t word = from_word && (named & ~kNamesFrom) > p + 1 && p + 1 < kAskablePositionLimit
                                  ? let_go_claim_word(p)
                                  : p + 1;
        if (l.placing->compare_exchange_weak(named, word, std::memory_order_seq_cst, std::memory_order_relaxed))
            return p;
    }
}

bool claimant_may_write(const RingTopic& r, uint64_t word) noexcept {
    const TopicHeader& h = *r.local().header;
    const ClaimLine* lines = claim_lines(h);
    for (uint8_t i = 0; i < kParticipantSlotCount; ++i) {
        // Pairs with the release stores of the lines by their writers and by
        // the participant table, which keeps a position as left before it
        // clears `placing`.
        // A question about the position, or an answer, stands for its name
        // until its writer is done with it: it may be copying (it found its
        // name before the question came), or yet take its mark back.
        const uint64_t placing = lines[i].placing.load(acquire);
        if ((names_position(placing, word) || claim_answer_position(placing) == word) && line_writer_may_write(h, i))
            return true;
        const uint64_t left = lines[i].left.load(acquire);
        if (left == word || claim_answer_position(left) == word) return true;
    }
    return false;
}

bool position_unfinished(const RingTopic& r, uint64_t word) noexcept {
    // A word of no position a ring reaches: no slot is kept for it.
    if (word == 0 || word > kPositionLimit) return false;
    // The length first: a mapping read after it holds at least that much.
    const uint64_t mapped = r.region().len();
    uint8_t* const base = r.region().base();
    const TopicHeader& h = *reinterpret_cast<const TopicHeader*>(base);
    // The ring as it stands now, which may be another geometry than the one
    // this handle adopted (one that has just opened the topic has none yet).
    LocalState at;
    at.plain = r.type().plain ? 1 : 0;
    const RingGeometry g = RingGeometry::read(h);
    if (g.layout != (at.plain == 1 ? kLayoutPlain : kLayoutSerialized) || g.co_located > 1 ||
        (g.co_located == 1 && at.plain != 1) || g.capacity == 0 || g.mask != g.capacity - 1 ||
        (g.capacity & g.mask) != 0 || h.growth_from_slot_size.load(acquire) != 0)
        return true;
    at.co_located = g.co_located;
    at.capacity = g.capacity;
    at.mask = g.mask;
    at.slot_size = g.slot_size;
    point_slot_addresses(at, base);
    const uint64_t i = (word - 1) & at.mask;
    auto& seq = slot_sequence(at, i);
    const auto offset = static_cast<uint64_t>(reinterpret_cast<const uint8_t*>(&seq) - base);
    if (offset % 8 != 0 || offset > mapped || mapped - offset < 8) return true;
    const uint64_t s = seq.load(acquire);
    // Read where the slot stands: no growth moved the slots meanwhile (a
    // growth notes itself and publishes its slot size before it moves one).
    std::atomic_thread_fence(acquire);
    if (h.growth_from_slot_size.load(std::memory_order_relaxed) != 0 ||
        h.slot_size.load(std::memory_order_relaxed) != g.slot_size)
        return true;
    const bool finished = (s & ~kSpillTakenBit) == word || s == let_go_word(word - 1) || sequence_position(s) > word;
    return !finished;
}

bool position_named(const TopicHeader& h, uint64_t word) noexcept {
    const ClaimLine* lines = claim_lines(h);
    for (uint8_t i = 0; i < kParticipantSlotCount; ++i) {
        // Pairs with the release stores of the lines by their writers.
        if (names_position(lines[i].placing.load(acquire), word) || lines[i].left.load(acquire) == word) return true;
    }
    return false;
}

bool position_answered(const TopicHeader& h, uint64_t t) noexcept {
    const ClaimLine* lines = claim_lines(h);
    for (uint8_t i = 0; i < kParticipantSlotCount; ++i) {
        // Pairs with the compare-and-swaps of the questions and answers.
        if (claim_answer_position(lines[i].placing.load(acquire)) == t + 1 ||
            claim_answer_position(lines[i].left.load(acquire)) == t + 1)
            return true;
    }
    return false;
}

bool position_withdrawn(const TopicHeader& h, uint64_t word) noexcept {
    const ClaimLine* lines = claim_lines(h);
    for (uint8_t i = 0; i < kParticipantSlotCount; ++i) {
        // Pairs with the release store of withdraw_position.
        if (lines[i].withdrawn.load(acquire) == word) return true;
    }
    return false;
}

ClaimHold claim_hold(RingTopic& r, uint64_t word) noexcept {
    const TopicHeader& h = *r.local().header;
    const ClaimLine* lines = claim_lines(h);
    const uint64_t now = monotonic_ms();
    ClaimHold hold = ClaimHold::None;
    for (uint8_t i = 0; i < kParticipantSlotCount; ++i) {
        // Pairs with the release stores of the lines by their writers and by
        // the participant table, which keeps a position as left before it
        // clears `placing`.
        const uint64_t placing = lines[i].placing.load(acquire);
        const uint64_t left = lines[i].left.load(acquire);
        if (names_position(placing, word)) {
            if (r.claim_watch.holds(h, i, ClaimWatch::Word::Placing, placing, now)) return ClaimHold::Held;
            hold = ClaimHold::Lapsed;
        }
        if (left == word) {
            if (r.claim_watch.holds(h, i, ClaimWatch::Word::Left, left, now)) return ClaimHold::Held;
            hold = ClaimHold::Lapsed;
        }
    }
    return hold;
}

bool take_marked_slot(RingTopic& r, std::atomic<uint64_t>& seq, uint64_t s, uint64_t p, uint64_t& replaced) noexcept {
    const uint64_t mine = (p + 1) | kWritingMark;
    for (;;) {
        const uint64_t at = sequence_position(s);
        if (slot_plainly_free(s, p)) {
            // An earlier lap's word (it changed since the first look): taken
            // as the common path takes it.
        } else if ((s & kWritingMark) == 0 || at > p + 1) {
            return false;  // a later lap's word or mark
        } else if (is_let_go(s)) {
            // Its own position, let go by a reader before it marked it: it
            // writes nothing there.
            if (at == p + 1) return false;
            // An earlier lap's position let go unwritten: its writer never
            // writes it, but one of an earlier release, which does not mark
            // the slots it writes, may have been copying as it was let go:
            // the slot is kept from the later laps while it may still write.
            if (claimant_may_write(r, at)) return false;
        } else if (at == p + 1) {
            // Its own position marked before it marked it: a reader of an
            // earlier release passed it over so. The slot is let go.
            // Pairs with the acquire loads of the word by later laps' writers.
            seq.compare_exchange_strong(s, let_go_word(p), std::memory_order_release, std::memory_order_relaxed);
            return false;
        } else if (claimant_may_write(r, at)) {
            // An earlier lap's writer that was passed over may still be copying.
            return false;
        }
        // The slot is free (an earlier lap's message, a position let go, or
        // a mark whose writer has ended or was never named: taken back).
        // Sequentially consistent: before the writer's look at its name
        // (keeps_its_position).
        if (seq.compare_exchange_weak(s, mine, std::memory_order_seq_cst, acquire)) {
            replaced = s;
            std::atomic_thread_fence(release);
            return true;
        }
    }
}

namespace {
// What replace_unwritten_word did.
enum class Replaced : uint8_t {
    Published,  // the position was published meanwhile
    Done,       // the word is in the slot
    Marked,     // nothing replaced: the slot is marked for it or a later lap
                // already, or an earlier lap's writer still marks it (or,
                // in stride, the slots are moving)
};

// Replaces the word of the slot of position `p`, which holds no message of
// `p` (an earlier lap's word, or an earlier lap's position let go), with
// `word`, releasing an unread spill record of an earlier lap it replaces.
Replaced replace_unwritten_word(RingTopic& r, uint64_t p, uint64_t word) noexcept {
    const LocalState& l = r.local();
    auto& seq = slot_sequence(l, p & l.mask);
    uint64_t s = seq.load(acquire);
    for (;;) {
        if ((s & ~kSpillTakenBit) == p + 1) return Replaced::Published;
        if (sequence_position(s) >= p + 1 || ((s & kWritingMark) != 0 && !is_let_go(s))) return Replaced::Marked;
        // An earlier lap's message nobody read owns a spill record: it is
        // this one's to give back once its word is taken.
        std::optional<SpillRecord> unread;
        if (l.plain != 1 && s != 0 && (s & kSpillTakenBit) == 0) {
            const uint8_t* slot = serde_slot(l, p & l.mask);
            if (starts_with_spill_marker(slot + 8)) unread = SpillRecord::read(slot + 8);
        }
        // Pairs with the acquire loads of the word by writers and readers.
        if (seq.compare_exchange_weak(s, word, std::memory_order_acq_rel, acquire)) {
            if (unread) release_spill_record(r, *unread);
            return Replaced::Done;
        }
    }
}

// The same on a serialized ring, whose slots may be moving to a larger
// size: the word is written only with the stride the slots have, the
// position named first as a writer names its claim. A growth that publishes
// its slot size after the look below waits for the write (or backs out while
// its writer lives); one that published it before is seen here, and nothing
// is written (`held` false: the caller looks again later).
Replaced replace_unwritten_word_in_stride(RingTopic& r, uint64_t p, uint64_t word, bool& held) noexcept {
    const LocalState& l = r.local();
    note_placing(l, p);
    held = claim_holds_stride(l);
    const Replaced replaced = held ? replace_unwritten_word(r, p, word) : Replaced::Marked;
    done_placing(l);
    return replaced;
}
}  // namespace

bool let_go_withdrawn_position(RingTopic& r) noexcept {
    const LocalState& l = r.local();
    const uint64_t withdrawn = l.withdrawn->load(std::memory_order_relaxed);
    if (withdrawn == 0) return true;
    bool held = false;
    (void)replace_unwritten_word_in_stride(r, withdrawn - 1, let_go_word(withdrawn - 1), held);
    // Said in its slot (or written over since): the note is free again.
    // Release: after the word that says it.
    if (held) l.withdrawn->store(0, release);
    return held;
}

namespace {
// Whether the slots of a serialized ring stand where this handle reads them
// (a plain ring's always do).
bool slots_stand(const LocalState& l) noexcept { return l.plain == 1 || !slots_moving(l); }
}  // namespace

bool position_decided(const RingTopic& r, uint64_t p) noexcept {
    const LocalState& l = r.local();
    return slots_stand(l) && sequence_position(slot_sequence(l, p & l.mask).load(acquire)) >= p + 1;
}

bool position_let_go(const RingTopic& r, uint64_t p) noexcept {
    const LocalState& l = r.local();
    return slots_stand(l) && slot_sequence(l, p & l.mask).load(acquire) == let_go_word(p);
}

namespace {
constexpr auto seq_cst = std::memory_order_seq_cst;

// One word of a claim line: its `placing` word, or its `left` word.
struct LineWord {
    uint8_t line = 0;
    bool left = false;
    uint64_t value = 0;

    std::atomic<uint64_t>& in(TopicHeader& h) const noexcept {
        ClaimLine& l = claim_lines(h)[line];
        return left ? l.left : l.placing;
    }
    ClaimWatch::Word which() const noexcept { return left ? ClaimWatch::Word::Left : ClaimWatch::Word::Placing; }
};

// The words of the claim lines about position `t`: those that name it (an
// exact `placing` or `left` word, or a `placing` word that names every
// position from one at or below it on), and the questions about it and
// their answers (claim_answer_position), with one of each.
struct WordsAbout {
    int names = 0;
    LineWord name;
    int answers = 0;
    LineWord answer;
};
WordsAbout words_about(const TopicHeader& h, uint64_t t) noexcept {
    const ClaimLine* lines = claim_lines(h);
    WordsAbout w;
    for (uint8_t i = 0; i < kParticipantSlotCount; ++i) {
        for (const bool left : {false, true}) {
            // Sequentially consistent: a question is asked before the reader
            // looks at the slot again (see ask_writer).
            const uint64_t word = (left ? lines[i].left : lines[i].placing).load(seq_cst);
            if (claim_answer_position(word) == t + 1) {
                ++w.answers;
                w.answer = LineWord{i, left, word};
            } else if (left ? word == t + 1 : names_position(word, t + 1)) {
                ++w.names;
                w.name = LineWord{i, left, word};
            }
        }
    }
    return w;
}

// The reader's part once `asked` is a question about position `t` (whose
// sequence word is `seq`), or an answer to one (see dispatch.hpp).
Unpublished settle_question(RingTopic& r, uint64_t t, std::atomic<uint64_t>& seq, const LineWord& asked,
                            bool now) noexcept {
    const LocalState& l = r.local();
    TopicHeader& h = *l.header;
    if (asked.value == let_go_claim_word(t)) return Unpublished::LetGo;
    if (!slots_stand(l)) return Unpublished::Undecided;
    // After the question: the writer's mark, if it made it before it looked
    // at its name.
    const uint64_t s = seq.load(seq_cst);
    if ((s & ~kSpillTakenBit) == t + 1 || sequence_position(s) > t + 1) return Unpublished::Undecided;
    if (s == let_go_word(t)) return Unpublished::LetGo;
    const bool its_mark = s == ((t + 1) | kWritingMark);
    // Its writer, marked in its slot, is waited for while the word holds the
    // reader back (ClaimWatch: for the lease at most from when the reader
    // met it).
    const bool wait = its_mark && !now && r.claim_watch.holds(h, asked.line, asked.which(), asked.value, monotonic_ms());
    if (asked.value == kept_claim_word(t)) return wait ? Unpublished::Undecided : Unpublished::Lost;
    uint64_t question = asked.value;
    if (!its_mark) {
        // Its writer has not marked the slot: it finds the question when it
        // does, and lets the position go.
        return asked.in(h).compare_exchange_strong(question, let_go_claim_word(t), seq_cst, acquire)
                   ? Unpublished::LetGo
                   : Unpublished::Undecided;
    }
    // Its writer marked the slot: it copies (it found its name) or lets the
    // position go (it finds the question), which the slot will say; then
    // kept.
    if (wait) return Unpublished::Undecided;
    return asked.in(h).compare_exchange_strong(question, kept_claim_word(t), seq_cst, acquire) ? Unpublished::Lost
                                                                                              : Unpublished::Undecided;
}

// A reader at position `t`, whose slot (sequence word `seq`) an earlier
// lap's writer still marks, and whose own writer, named in a claim line,
// holds the reader back no more: asks that writer whether it lets the
// position go (see dispatch.hpp). Counted, as before, where the words that
// name it do not tell its writer's from others.
Unpublished ask_writer(RingTopic& r, uint64_t t, std::atomic<uint64_t>& seq, bool now) noexcept {
    const LocalState& l = r.local();
    TopicHeader& h = *l.header;
    const WordsAbout w = words_about(h, t);
    if (w.answers != 0) return w.answers == 1 ? settle_question(r, t, seq, w.answer, now) : Unpublished::Lost;
    if (!slots_stand(l)) return Unpublished::Undecided;
    if (w.names == 0) {
        // Its writer is done with it since, or has ended: the slot says how
        // (published: read at the next call; its mark, its writer gone:
        // counted; else given up, or let go).
        const uint64_t s = seq.load(seq_cst);
        if ((s & ~kSpillTakenBit) == t + 1 || sequence_position(s) > t + 1) return Unpublished::Undecided;
        return s == ((t + 1) | kWritingMark) ? Unpublished::Lost : Unpublished::LetGo;
    }
    if (w.names != 1 || t + 1 >= kAskablePositionLimit) return Unpublished::Lost;
    uint64_t name = w.name.value;
    if ((name & kNamesFrom) != 0) {
        // A writer taking its position at once: the positions it names start
        // past `t` from now on. If it took `t`, it lets it go as it names it
        // (take_broadcast_position_at_once); it cannot have marked it.
        return w.name.in(h).compare_exchange_strong(name, (t + 2) | kNamesFrom, seq_cst, acquire)
                   ? Unpublished::LetGo
                   : Unpublished::Undecided;
    }
    if (!w.name.in(h).compare_exchange_strong(name, asked_claim_word(t), seq_cst, acquire))
        return Unpublished::Undecided;
    return settle_question(r, t, seq, LineWord{w.name.line, w.name.left, asked_claim_word(t)}, now);
}
}  // namespace

bool answer_question(RingTopic& r, std::atomic<uint64_t>& seq, uint64_t p) noexcept {
    LocalState& l = r.local();
    // Its name, or, where its place was taken back by its lease alone (as a
    // holder's of another pid namespace is), the word its line keeps it in.
    for (std::atomic<uint64_t>* word : {l.placing, &l.line->left}) {
        uint64_t w = word->load(seq_cst);
        // A question, answered "let go" by the writer itself (or by a reader
        // first: the same answer).
        while (w == asked_claim_word(p) && !word->compare_exchange_weak(w, let_go_claim_word(p), seq_cst, seq_cst)) {
        }
        if (w == p + 1 || w == kept_claim_word(p)) return true;
        if (w != asked_claim_word(p) && w != let_go_claim_word(p)) continue;
        // Let go: its mark is taken back, unless a writer of a later lap took
        // the slot over meanwhile (it found the position let go).
        uint64_t mine = (p + 1) | kWritingMark;
        seq.compare_exchange_strong(mine, let_go_word(p), seq_cst, std::memory_order_relaxed);
        return false;
    }
    // Neither word is about it any more (a line no longer its own): it
    // writes p, as every writer did before questions were asked.
    return true;
}

Unpublished judge_unpublished(RingTopic& r, uint64_t t, ClaimHold hold, bool now) noexcept {
    const LocalState& l = r.local();
    auto& seq = slot_sequence(l, t & l.mask);
    const uint64_t s = seq.load(acquire);
    // Published, or a later lap's: read, or passed over as lapped, at the
    // next call.
    if ((s & ~kSpillTakenBit) == t + 1 || sequence_position(s) > t + 1) return Unpublished::Undecided;
    if (s == let_go_word(t)) return Unpublished::LetGo;
    // A question asked about it: its answer decides (see dispatch.hpp).
    if (position_answered(*l.header, t)) return ask_writer(r, t, seq, now);
    if ((s & kWritingMark) != 0 && !is_let_go(s)) {
        // Its writer's mark: it was copying its message (and may still).
        if (sequence_position(s) == t + 1) return Unpublished::Lost;
        // An earlier lap's writer still marks the slot, so the position's
        // own writer gives it up as it comes to it while that writer may
        // still write, and writes it once it is done: once no line names
        // it, it has given it up, or has ended; one that still does (held or
        // gone before it looked) is asked.
        return hold == ClaimHold::None ? Unpublished::LetGo : ask_writer(r, t, seq, now);
    }
    // Its writer has not marked it: let go, so that it never does.
    bool held = true;
    const Replaced replaced = l.plain == 1 ? replace_unwritten_word(r, t, let_go_word(t))
                                           : replace_unwritten_word_in_stride(r, t, let_go_word(t), held);
    return replaced == Replaced::Done ? Unpublished::LetGo : Unpublished::Undecided;
}

void claimed_slot_escape(RingTopic& r, bool publish_tail) {
    LocalState& l = r.local();
    auto& s = r.stuck_claim;
    const uint64_t t = l.tail;
    if (s.position != t || s.polls == 0) {
        // A position above a head no producer claimed is no message: the
        // cursors are put right, and nothing is waited for.
        if (r.repair_written_over_head()) return;
        // The clock starts when the slot is first met, so that the topic goes
        // on a lease after that, however seldom its reader comes.
        s.position = t;
        s.first_seen_ms = std::max<uint64_t>(monotonic_ms(), 1);
        s.polls = 1;
        return;
    }
    ++s.polls;
    const uint64_t now = monotonic_ms();
    if (s.first_seen_ms > now) {
        s.first_seen_ms = std::max<uint64_t>(now, 1);
        return;
    }
    const uint64_t elapsed = now - s.first_seen_ms;
    const char* why = "its producer has ended, or did not finish it within the lease";
    Unpublished judged = Unpublished::LetGo;
    if (position_withdrawn(*l.header, t + 1)) {
        if (elapsed < kGivenUpPositionMs) return;
    } else {
        // Its writer, as the claim lines name it, is waited for while its
        // claim holds the reader back (a writer names its position until it
        // has published it or given it up); then the slot says what it was.
        const ClaimHold hold = claim_hold(r, t + 1);
        if (hold == ClaimHold::Held) return;
        if (hold == ClaimHold::None) why = "no live producer names it";
        judged = judge_unpublished(r, t, hold);
        if (judged == Unpublished::Undecided) return;  // looked at again at the next call
    }
    l.tail = t + 1;
    if (judged == Unpublished::LetGo) {
        // No message was lost there: its sender places it at a later
        // position, or was handed it back (try_send), or has ended before
        // it began to write it.
        ++r.passes_over;
    } else {
        warn_abandoned_claim(r, t, elapsed, why);
        r.count_missed_at(t);
    }
    // Pairs with the acquire loads of the tail by producers' fullness checks.
    if (publish_tail) l.header->tail.store(t + 1, release);
    s.polls = 0;
    s.first_seen_ms = 0;
}

bool mark_contended_broadcast_slot(RingTopic& r, std::atomic<uint64_t>& seq, uint64_t p) {
    LocalState& l = r.local();
    const uint64_t mine = p + 1;
    uint64_t s = seq.load(acquire);
    for (uint32_t polls = 0;; ++polls) {
        if (sequence_position(s) >= mine) {
            // A later lap has the slot (the position is given up: no message
            // is lost there), or this very position was written there
            // before: under a head written over (moved back), which is
            // raised past the ring's newest message, the next try takes a
            // position after it.
            r.raise_head_past_ring();
            return false;
        }
        if ((s & kWritingMark) != 0 && !is_let_go(s)) {
            // An earlier lap's writer is copying: it gets a short spin to
            // publish, never a wait.
            if (polls < kMarkedSlotSpins) {
                spin_hint();
                s = seq.load(acquire);
                continue;
            }
            // Looked for then: while a writer that may still write the
            // slot lives, stopped or not, the position is given up (its
            // readers pass it over).
            if (claimant_may_write(r, sequence_position(s))) return false;
            diag::log(diag::Level::Warning, "tavik::topic",
                      "Topic '{}': ring slot {} stayed marked by a writer that never finished it and has ended. "
                      "Writing position {} over it — that writer's message is lost.",
                      r.name(), sequence_position(s) - 1, p);
        }
        // A gap it cannot note (every note it keeps may still be needed):
        // the position is given up, and the slot left for a later lap. (A
        // position let go there is one of the gap: note_broadcast_gap.)
        if ((sequence_position(s) + l.capacity < mine || l.gap_noted_for == mine || is_let_go(s)) &&
            !note_broadcast_gap(l, p, s))
            return false;
        // Acquire on success as on failure: the claim is ordered after the
        // earlier lap's writer that published before it, so its bytes are not
        // copied over before that writer's. Release: the position named in
        // the claim line, and the gap note, before the mark.
        if (seq.compare_exchange_weak(s, mine | kWritingMark, std::memory_order_seq_cst, acquire)) {
            // The mark is visible before any byte of the new value.
            std::atomic_thread_fence(std::memory_order_seq_cst);
            return keeps_marked_broadcast_position(r, seq, p);
        }
    }
}

namespace {
// The position a gap note names (its low 32 bits), taken as the one nearest
// `near` (a note farther than 2^31 from it concerns no position of a
// countable range).
uint64_t note_position(uint64_t note, uint64_t near) noexcept {
    const auto offset = static_cast<int32_t>(static_cast<uint32_t>(note >> 32) - static_cast<uint32_t>(near));
    return near + static_cast<uint64_t>(static_cast<int64_t>(offset));
}

// Whether a subscriber may still pass over a position that a gap note of
// the mark at `position` tells of (those of its slot below it, a lap and
// more): a live subscriber whose reading position, as its claim line says
// it (never ahead of it), is at or below the highest of them, or one whose
// line says nothing yet, or a place being claimed or taken back (its holder
// is not known yet).
bool gap_note_needed(const TopicHeader& h, uint64_t position, uint64_t capacity) noexcept {
    if (position < capacity || position >= kPositionLimit) return false;
    const uint64_t highest = position - capacity;
    const ClaimLine* lines = claim_lines(h);
    for (uint8_t i = 0; i < kParticipantSlotCount; ++i) {
        const ParticipantSlot& p = h.participants[i];
        const uint8_t state = p.state.load(acquire);
        if (state == kParticipantClaiming) return true;
        if (state != kParticipantActive || (p.roles.load(acquire) & kRoleSubscriber) == 0) continue;
        // Pairs with the release store of the word by note_reading.
        const uint64_t reading = lines[i].reading.load(acquire);
        if (reading == 0 || reading - 1 <= highest) return true;
    }
    return false;
}

// Where in the writer's line a new note of position `p` goes: a place
// without a note, or one whose note no subscriber may still need. None
// (kGapNotes) while every note may still be needed; a subscriber of a
// process that has ended needs none, so the participants of ended
// processes are taken back first (at most once every quarter lease, across
// all processes).
size_t free_gap_place(LocalState& l, uint64_t p) noexcept {
    const ClaimLine& line = *l.line;
    for (size_t k = 0; k < ClaimLine::kGapNotes; ++k) {
        if ((line.gaps[k].load(std::memory_order_relaxed) & UINT32_MAX) == 0) return k;
    }
    for (int look = 0; look < 2; ++look) {
        if (look == 1) l.header->reap_dead_participants_throttled(monotonic_ms());
        for (size_t k = 0; k < ClaimLine::kGapNotes; ++k) {
            const uint64_t note = line.gaps[k].load(std::memory_order_relaxed);
            if (!gap_note_needed(*l.header, note_position(note, p), l.capacity)) return k;
        }
    }
    return ClaimLine::kGapNotes;
}

// Notes `laps` (0: none) for position `p` in the writer's claim line: in
// the place of its note for `p`, made before a mark that failed, or else in
// a free place (free_gap_place). Every change of the notes is counted: a
// reader sees it in their count (unsent_positions). False, nothing noted,
// when there is no free place: the writer then gives its position up (a
// note a reader may still need is never written over).
bool write_gap_note(LocalState& l, uint64_t p, uint64_t laps) noexcept {
    const bool again = l.gap_noted_for == p + 1;
    if (!again && laps == 0) return true;
    ClaimLine& line = *l.line;
    size_t at = ClaimLine::kGapNotes;
    if (again) {
        for (size_t k = 0; k < ClaimLine::kGapNotes; ++k) {
            const uint64_t note = line.gaps[k].load(std::memory_order_relaxed);
            if ((note & UINT32_MAX) != 0 && static_cast<uint32_t>(note >> 32) == static_cast<uint32_t>(p)) at = k;
        }
    }
    if (at == ClaimLine::kGapNotes) {
        if (laps == 0) {
            l.gap_noted_for = 0;
            return true;
        }
        at = free_gap_place(l, p);
        if (at == ClaimLine::kGapNotes) return false;
    }
    line.gaps[at].store(laps != 0 ? gap_note(p, laps) : 0, release);
    // Pairs with the acquire loads of the count by unsent_positions.
    line.gaps_noted.store(line.gaps_noted.load(std::memory_order_relaxed) + 1, release);
    l.gap_noted_for = laps != 0 ? p + 1 : 0;
    return true;
}
}  // namespace

bool note_broadcast_gap(LocalState& l, uint64_t p, uint64_t s) noexcept {
    // The laps of the slot left unwritten between the position the word
    // names (the slot's last mark; none yet: every lap below `p`) and `p`.
    const uint64_t last = sequence_position(s);
    uint64_t laps = 0;
    if (last == 0) {
        laps = l.capacity != 0 ? p / l.capacity : 0;
    } else if (last - 1 < p && ((p - (last - 1)) & l.mask) == 0) {
        laps = (p - (last - 1)) / l.capacity - 1;
        // A position let go unwritten (a reader passed it over, its writer
        // held or gone before it marked it) held no message either.
        if (is_let_go(s)) ++laps;
    }
    return write_gap_note(l, p, laps);
}

void drop_broadcast_gap(LocalState& l, uint64_t p) noexcept { (void)write_gap_note(l, p, 0); }

namespace {
// One writer's gap note, as unsent_positions reads it.
struct GapNote {
    uint64_t position;  // the position marked
    uint64_t laps;      // laps of its slot below it left unwritten
};

// Every writer's notes, newest position first, with the counts read before
// them. A note keeps the low 32 bits of its position: it is taken as the
// one nearest `near` (note_position).
struct GapNotes {
    GapNote notes[kParticipantSlotCount * ClaimLine::kGapNotes];
    uint64_t noted[kParticipantSlotCount];
    size_t count = 0;

    void read(const ClaimLine* lines, uint64_t near) noexcept {
        count = 0;
        for (size_t i = 0; i < kParticipantSlotCount; ++i) {
            // Pairs with the release store of the count by write_gap_note.
            noted[i] = lines[i].gaps_noted.load(acquire);
            // Every place: a note stays in its place until no subscriber
            // may need it (free_gap_place), whatever was noted since.
            for (size_t k = 0; k < ClaimLine::kGapNotes; ++k) {
                const uint64_t note = lines[i].gaps[k].load(acquire);
                const uint64_t laps = note & UINT32_MAX;
                if (laps == 0) continue;
                const uint64_t position = note_position(note, near);
                if (position >= kPositionLimit) continue;
                notes[count++] = GapNote{position, laps};
            }
        }
        std::sort(notes, notes + count, [](const GapNote& a, const GapNote& b) { return a.position > b.position; });
    }
    // Whether no writer noted anything since read().
    bool unchanged(const ClaimLine* lines) const noexcept {
        for (size_t i = 0; i < kParticipantSlotCount; ++i)
            if (lines[i].gaps_noted.load(acquire) != noted[i]) return false;
        return true;
    }
};

// The positions x of [from, to) with x ≡ lo (mod capacity), in [lo, hi].
uint64_t positions_of_slot(uint64_t from, uint64_t to, uint64_t lo, uint64_t hi, uint64_t capacity) noexcept {
    const uint64_t a = std::max(from, lo);
    if (to == 0 || hi < a) return 0;
    const uint64_t b = std::min(to - 1, hi);
    if (b < a) return 0;
    const uint64_t first = a + ((lo - a) & (capacity - 1));
    if (first > b) return 0;
    return (b - first) / capacity + 1;
}

// unsent_positions over one reading of the notes and the slots.
uint64_t unsent_in(const LocalState& l, const GapNotes& g, uint64_t from, uint64_t to) noexcept {
    const uint64_t capacity = l.capacity;
    uint64_t unsent = 0;
    const uint64_t slots = std::min(capacity, to - from);
    for (uint64_t k = 0; k < slots; ++k) {
        const uint64_t i = (from + k) & l.mask;
        const uint64_t raw = pod_sequence(l, i).load(acquire);
        const uint64_t word = sequence_position(raw);
        // The slot's newest mark: every position of the slot above it, up to
        // the head, held no message (the range's are all decided).
        if (word == 0) {
            unsent += positions_of_slot(from, to, i, UINT64_MAX, capacity);
            continue;
        }
        const uint64_t newest = word - 1;
        if ((newest & l.mask) != i) continue;  // a word no writer of this slot wrote: nothing is known
        if (newest < UINT64_MAX - capacity) unsent += positions_of_slot(from, to, newest + capacity, UINT64_MAX, capacity);
        // A newest position let go unwritten held no message either.
        if (is_let_go(raw)) unsent += positions_of_slot(from, to, newest, newest, capacity);
        // Below it, its marks run down lap by lap, but for the gaps their
        // writers noted: a note counts when its position is one of those
        // marks, i.e. not inside a gap already met (a note of a position
        // given up, or of a mark not made, lies inside one, or above the
        // newest mark).
        uint64_t floor = newest + 1;  // the positions of the slot from here up are accounted for
        for (size_t n = 0; n < g.count; ++n) {
            const GapNote& note = g.notes[n];
            if (note.position < from) break;  // its gap and every later one lie below the range
            if ((note.position & l.mask) != i || note.position >= floor) continue;
            const uint64_t span = note.laps * capacity;
            const uint64_t lowest = note.position >= span ? note.position - span : i;
            unsent += positions_of_slot(from, to, lowest, note.position - capacity, capacity);
            floor = lowest;
        }
    }
    return unsent;
}
}  // namespace

uint64_t unsent_positions(const RingTopic& r, uint64_t from, uint64_t to) noexcept {
    const LocalState& l = r.local();
    if (l.capacity == 0 || to <= from || countable_gap(from, to) == 0) return 0;
    const ClaimLine* lines = claim_lines(*l.header);
    // The notes are read before the slots, and again after: a mark read in
    // a slot had its note counted before it was made, so when no count
    // moved meanwhile, every note a mark read has is in the reading.
    GapNotes g;
    uint64_t unsent = 0;
    for (int attempt = 0; attempt < 4; ++attempt) {
        g.read(lines, to);
        unsent = unsent_in(l, g, from, to);
        if (g.unchanged(lines)) break;
    }
    return unsent;
}

uint64_t first_undecided_position(const RingTopic& r, uint64_t from, uint64_t to) noexcept {
    const LocalState& l = r.local();
    const ClaimLine* lines = claim_lines(*l.header);
    // Whether the slot of position x still holds an older position: its
    // writer may still mark it.
    auto undecided = [&l](uint64_t x) {
        return sequence_position(pod_sequence(l, x & l.mask).load(acquire)) < x + 1;
    };
    for (uint8_t i = 0; i < kParticipantSlotCount; ++i) {
        // A writer taking a position at once: the lowest position from the
        // head it saw on whose slot it may still mark. (Its own position is
        // one of them, unless a later lap took its slot: it then gives it
        // up.)
        if (const uint64_t taking = lines[i].placing.load(acquire); (taking & kNamesFrom) != 0) {
            for (uint64_t x = std::max(from, (taking & ~kNamesFrom) - 1); x < to; ++x) {
                if (undecided(x)) {
                    to = x;
                    break;
                }
            }
        }
        for (const auto* named : {&lines[i].placing, &lines[i].left}) {
            const uint64_t word = named->load(acquire);
            if ((word & kNamesFrom) != 0) continue;  // (a `left` word keeps exact names only)
            if (word == 0 || word - 1 < from || word - 1 >= to) continue;
            if (undecided(word - 1)) to = word - 1;
        }
        // A question about a position, or an answer, until its slot shows
        // it published or let go (or a later lap's): its writer's mark there
        // may yet be taken back, and the position is passed only by itself.
        for (const auto* about : {&lines[i].placing, &lines[i].left}) {
            const uint64_t asked = claim_answer_position(about->load(acquire));
            if (asked == 0 || asked - 1 < from || asked - 1 >= to) continue;
            const uint64_t s = pod_sequence(l, (asked - 1) & l.mask).load(acquire);
            if (s != asked && s != let_go_word(asked - 1) && sequence_position(s) <= asked) to = asked - 1;
        }
    }
    return to;
}

void skip_lapped_broadcast(RingTopic& r, bool to_oldest) noexcept {
    if (r.repair_written_over_head()) return;
    LocalState& l = r.local();
    const uint64_t t = l.tail;
    const uint64_t h = l.header->head.load(acquire);
    if (h >= kPositionLimit) return;  // planted: the next look at the head resets the cursors
    uint64_t n = to_oldest ? oldest_held(l, h) : (h > l.capacity ? h - l.capacity + l.capacity / 2 : 0);
    if (n <= t) return;
    n = first_undecided_position(r, t, n);
    if (n <= t) {
        // Its own position is undecided: decided there as a position
        // nobody wrote yet is (its writer may be stopped before it marked
        // its slot).
        pass_unwritten_broadcast_position(r, pod_sequence(l, t & l.mask), to_oldest);
        return;
    }
    r.count_missed_except(t, n, unsent_positions(r, std::max(t, r.join_position), n));
    l.tail = n;
    l.head = h;
}

void pass_unwritten_broadcast_position(RingTopic& r, std::atomic<uint64_t>& seq, bool to_oldest) noexcept {
    LocalState& l = r.local();
    const uint64_t t = l.tail;
    // The claim lines first, then the slot again: a writer names nothing
    // any more only once it has marked and published its position or given
    // it up.
    const ClaimHold hold = claim_hold(r, t + 1);
    uint64_t s = seq.load(acquire);
    if (s == t + 1) return;  // published meanwhile: read at the next call
    if (sequence_position(s) > t + 1) {
        // A later lap has the slot since: whatever the position held, the
        // reader was lapped there (its own position is decided now, so this
        // comes back here no more).
        skip_lapped_broadcast(r, to_oldest);
        return;
    }
    auto pass_unsent = [&] {
        l.tail = t + 1;
        ++r.passes_over;
        r.stuck_claim.polls = 0;
    };
    const bool older = sequence_position(s) < t + 1;
    // Let go (by its writer, or by a reader as below), or given up: no
    // message is, or will be, there. (A question asked about it names it no
    // more, but its answer may keep it: judge_unpublished reads it.)
    if (s == let_go_word(t) || (older && hold == ClaimHold::None && !position_answered(*l.header, t))) {
        pass_unsent();
        return;
    }
    // Its writer, held or gone, has not marked the slot: the position is
    // let go there, so that it never does (it gives the position up, and
    // places its message at a later one). A writer that marked it meanwhile
    // is met at the next call.
    if (older && hold == ClaimHold::Lapsed && ((s & kWritingMark) == 0 || is_let_go(s))) {
        // Pairs with the acquire loads of the word by writers and readers.
        if (seq.compare_exchange_strong(s, let_go_word(t), std::memory_order_acq_rel, acquire)) pass_unsent();
        return;
    }
    // Its writer is on its way (its claim holds the reader back), or is
    // copying, or waits for an earlier lap's writer that still marks the
    // slot: waited for within the lease, then passed over and counted.
    claimed_slot_escape(r, false);
}

void warn_claim_cas_exhausted(RingTopic& r) {
    const uint64_t now = monotonic_ms();
    if (r.last_claim_warning_ms != 0 && now - r.last_claim_warning_ms < kClaimWarningIntervalMs) return;
    r.last_claim_warning_ms = now;
    diag::log(diag::Level::Warning, "tavik::topic",
              "Topic '{}': slot-claim CAS failed {} times in a row — returning the message rather than spinning "
              "without bound. Under `send()` this becomes a counted drop (TopicMetrics::send_failures); under "
              "`try_send()` the caller gets it back. Expect this only under extreme producer contention or "
              "livelock.",
              r.name(), kClaimAttempts);
}

bool first_in_process(std::atomic<uint64_t>& said_by) noexcept {
    const uint64_t me = sys::process_token();
    return said_by.exchange(me, std::memory_order_relaxed) != me;
}

std::string cause_text(const TavikError& e) {
    return e.os_code() != 0 ? sys::OsError{e.os_code()}.to_string() : e.to_string();
}

void warn_unplaced(const RingTopic& r, std::string_view what, int os_code) {
    const std::string text = fmt::format(
        "topic '{}': {}; the messages this publisher cannot place are counted in its dropped_count()", r.name(), what);
    sys::eprint_line(fmt::format("[tavik::topic] WARNING: {}", sys::with_resource_advice(text, os_code)));
}

}  // namespace tavik::dispatch
