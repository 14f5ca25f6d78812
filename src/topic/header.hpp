// TopicHeader: the 640-byte header at byte 0 of every topic file.
//
// It identifies the file (magic, version), describes the message type (size,
// alignment, layout, short type name), records the ring geometry and the
// shared ring cursors, carries the backend mode, epoch and migration lock, and
// holds 16 leased participant slots through which each handle of each process
// that sends or receives registers as publisher, subscriber or both. After it,
// at 640, each participant slot has a claim line of its own (ClaimLine); the
// ring starts at kRingOffset.
//
// The struct lives in shared memory: fixed-width words only, every word an
// atomic (words the layout calls "plain" are accessed with relaxed order), no
// pointers. Every time in it is monotonic milliseconds (see mono_time.hpp), so
// processes on one machine compare them directly.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace tavik {

inline constexpr uint64_t kTopicMagic = 0x4144415054495645ULL;  // "EVITPADA"
// The version of the topic file's layout and protocol: a file of another
// version (a program of another release) is refused at open.
inline constexpr uint32_t kTopicVersion = 6;
inline constexpr size_t kTopicHeaderSize = 640;
inline constexpr size_t kParticipantSlotCount = 16;
inline constexpr uint32_t kDefaultLeaseMs = 5000;
inline constexpr size_t kTypeNameBytes = 32;
// The claim lines after the header: one cache line for each participant slot.
inline constexpr size_t kClaimLineBytes = 64;
// Where the ring starts: after the header and the claim lines.
inline constexpr size_t kRingOffset = kTopicHeaderSize + kParticipantSlotCount * kClaimLineBytes;

// Values of the header's `layout` byte.
inline constexpr uint8_t kLayoutSerialized = 1;
inline constexpr uint8_t kLayoutPlain = 2;

// Role bits of a participant slot (and of a handle).
inline constexpr uint8_t kRolePublisher = 1;
inline constexpr uint8_t kRoleSubscriber = 2;
// The place of a handle that reads the newest message without taking it
// (read_latest) and holds no other role: it is in no role count, so it
// changes no mode and frees no ring place (it takes nothing from the ring);
// the subscribers a program is told of count it (subscriber_places). Only in
// a slot's roles: a handle's own role byte holds the two above.
inline constexpr uint8_t kRoleLatestReader = 4;

// States of a participant slot.
inline constexpr uint8_t kParticipantFree = 0;
inline constexpr uint8_t kParticipantActive = 1;
inline constexpr uint8_t kParticipantClaiming = 2;

// One leased participant slot (24 bytes): the place of one topic handle.
struct ParticipantSlot {
    std::atomic<uint32_t> pid;  // holder process
    // The holder handle's tag (new_handle_tag): with the pid, it names the
    // handle that holds the place, whichever thread uses it.
    std::atomic<uint32_t> thread_hash;
    std::atomic<uint8_t> roles;         // kRolePublisher | kRoleSubscriber | kRoleLatestReader
    std::atomic<uint8_t> state;         // kParticipantFree / kParticipantActive / kParticipantClaiming
    std::atomic<uint8_t> pinned;        // nonzero: never reclaimed (the runtime writes only 0)
    // sys::stamp_check of pid and start_stamp, written with them; 0 in a slot
    // an earlier runtime wrote (the byte was reserved).
    std::atomic<uint8_t> stamp_check;
    // Low 32 bits of the holder process's start time (0: unknown): with the
    // pid, it tells the holder from a later process that was given the same
    // pid. An earlier runtime neither writes nor clears it, so a slot it
    // claims may carry the stamp of a former holder: it counts only when
    // stamp_check ties it to the pid (holder_stamp).
    std::atomic<uint32_t> start_stamp;
    std::atomic<uint64_t> deadline_ms;  // lease deadline; 0 = expired

    // The stamp of the holder `pid` (read from this slot by the caller): the
    // slot's stamp when it was written for that pid, else 0 (unknown).
    uint32_t holder_stamp(uint32_t pid) const noexcept;
    // Names `pid`, started at `stamp` (0: unknown), as the holder: pid,
    // stamp and the byte that ties them, the byte cleared first so that a
    // reader never takes the old stamp for the new pid's.
    void name_holder(uint32_t pid, uint32_t stamp) noexcept;
};

// What a claim reads of the ring to tell whether the writer of a position a
// claim line keeps (ClaimLine::left) may still write its slot: `unfinished`,
// given the position's sequence word (position + 1), answers false once the
// slot shows that writer done with it (the position published, or let go
// unwritten) or a later lap's there. Without it (a table used without its
// ring), every such position may still be written.
struct RingSlotLook {
    const void* ring = nullptr;
    bool (*unfinished)(const void* ring, uint64_t word) noexcept = nullptr;

    bool may_be_written(uint64_t word) const noexcept { return unfinished == nullptr || unfinished(ring, word); }
};

struct TopicHeader {
    std::atomic<uint64_t> magic;                // 0: valid only while kTopicMagic
    std::atomic<uint32_t> version;              // 8
    std::atomic<uint32_t> type_size;            // 12: size of the in-memory record
    std::atomic<uint32_t> type_align;           // 16
    std::atomic<uint8_t> layout;                // 20: kLayoutPlain / kLayoutSerialized
    std::atomic<uint8_t> backend_mode;          // 21
    // 22: 0 free, 1 held. Taken and given back only through
    // migration_lock.hpp, with the fence at 28 in one compare-and-swap of
    // the 16 bytes from 16 on; the holder is named at 112 and timed at 56.
    std::atomic<uint8_t> migration_lock;
    std::atomic<uint8_t> content_logging;       // 23: set only by outside tools
    std::atomic<uint32_t> creator_pid;          // 24: 0 = unknown
    // 28: the migration lock's fence: the number of the last holding
    // (31 bits, one more at each holding) and, in its top bit, whether that
    // holding is changing the ring itself (migration_lock.hpp). 0 in a file
    // an earlier runtime made, and never written by one.
    std::atomic<uint32_t> migration_lock_fence;
    std::atomic<uint64_t> creator_thread_hash;  // 32
    std::atomic<uint64_t> epoch;                // 40
    std::atomic<uint8_t> kind;                  // 48: 0 ordinary, 8 scheduler control topic
    std::atomic<uint8_t> co_located;            // 49: 1 when each slot carries its own sequence word
    // 50: 1 once participants of different pid namespaces share the topic
    // (participants.cpp): every participant then renews its lease as it
    // sends and receives, not only every 64th call. Never cleared while the
    // file lives; 0 in a file an earlier runtime made.
    std::atomic<uint8_t> mixed_pid_namespaces;
    uint8_t reserved_51[1];
    // 52: not written (a check word of the lock's holder words in earlier
    // releases); 56: which holding that cannot be judged was first seen
    // held, and when (migration_lock.cpp). Both 0 in a file an earlier
    // runtime made, and never written by one.
    std::atomic<uint32_t> migration_lock_check;
    std::atomic<uint64_t> migration_lock_seen;
    std::atomic<uint64_t> head;                 // 64: next position a producer takes
    std::atomic<uint32_t> capacity;             // 72: slots, a power of two
    std::atomic<uint32_t> capacity_mask;        // 76
    std::atomic<uint32_t> slot_size;            // 80
    // 84: the slot size a slot growth in progress moves the slots from (0:
    // none); at 248, how far it has moved them to their places under the new
    // size: the lowest slot moved, or, for a new size below twice the old,
    // the offset of the lowest byte moved (slot_growth.cpp). A participant
    // that takes over a growth whose holder ended finishes the move from
    // there. Both 0 in a file an
    // earlier runtime made (the bytes were reserved).
    std::atomic<uint32_t> growth_from_slot_size;
    std::atomic<uint64_t> last_seen_tail;       // 88: drain watch
    std::atomic<uint64_t> last_seen_tail_ms;    // 96: drain watch
    // 104: the head when the topic last left a fan-out mode (written by the
    // migration that leaves it, before the new epoch; 0 in a file an earlier
    // runtime made). Ring positions below it were all taken before any
    // publisher's later messages went to the fan-out channels, so a
    // subscriber reads them before its channels (RingTopic::reading_backlog).
    std::atomic<uint64_t> fanout_exit_head;
    // 112: the name of the migration lock's holding: its fence number in the
    // high half, the holder's pid in the low (0: none); 120: the holder's
    // start stamp; 124: its pid namespace (sys::own_pid_namespace(), 0:
    // unknown). The 16 bytes are written together, by compare-and-swap.
    std::atomic<uint64_t> migration_lock_holder;
    std::atomic<uint32_t> migration_lock_holder_stamp;
    std::atomic<uint32_t> migration_lock_holder_pid_ns;
    std::atomic<uint64_t> tail;                 // 128: oldest position not yet overwritable
    std::atomic<uint64_t> publish_counter;      // 136
    // 144: the pid namespace of each participant slot's holder, the low 16
    // bits of its sys::own_pid_namespace(); at 176 the byte that ties the
    // whole of that namespace (all 32 bits) to the slot's pid (nonzero),
    // written after it and cleared before the pid changes. A slot whose byte
    // is 0 says nothing of its namespace; one whose byte does not tie this
    // process's namespace to its pid (another namespace, also one alike in
    // its low 16 bits, or bytes an earlier runtime's claim left: it never
    // writes them) is of another namespace as far as this process can tell.
    std::atomic<uint16_t> holder_pid_ns[kParticipantSlotCount];
    std::atomic<uint8_t> holder_pid_ns_check[kParticipantSlotCount];
    std::atomic<uint32_t> publisher_count;      // 192
    std::atomic<uint32_t> subscriber_count;     // 196
    std::atomic<uint32_t> claim_count;          // 200: never decreases
    std::atomic<uint32_t> lease_ms;             // 204: 0 is read as 5000
    std::atomic<uint64_t> last_change_ms;       // 208
    char type_name[kTypeNameBytes];             // 216: short type name, zero padded
    std::atomic<uint32_t> growth_moved_down_to;  // 248: see growth_from_slot_size
    std::atomic<uint32_t> last_reap_ms;         // 252: low 32 bits; 0 = reap next time
    ParticipantSlot participants[kParticipantSlotCount];  // 256

    // Writes a complete header and its claim lines into zeroed or stale
    // memory, magic last. Only the process whose exclusive create made the
    // file calls it.
    void init(uint32_t type_size, uint32_t type_align, bool is_pod, uint32_t capacity,
              uint32_t slot_size, std::string_view type_name, uint8_t kind) noexcept;

    // Claims a participant slot for the handle of this process whose tag is
    // `holder` (new_handle_tag), holding `roles` (kRolePublisher and/or
    // kRoleSubscriber, each counted once); or, when `own` is the slot that
    // handle holds already, adds the roles it lacks there and renews its
    // lease. A handle whose slot was taken back (its lease ran out on a topic
    // shared across pid namespaces) claims a new one. A free slot whose claim
    // line keeps two positions that may still be written is not claimed
    // (ClaimLine::left): `look` tells from the ring which may. Fails when all
    // 16 slots are held by live participants or kept so.
    [[nodiscard]] TResult<uint8_t> register_role(uint8_t roles, uint32_t holder, int32_t own = -1,
                                                 RingSlotLook look = {});
    // The handle `holder` of this process goes: the slot it holds is taken
    // back at once and its roles leave the counts. It writes nothing more,
    // and names no position in its claim line as it goes: one the line names
    // is a former holder's (taken back by its lease alone, it named it there
    // since), and is kept as a lease's take-back keeps it. Nothing when the
    // slot names another holder now.
    void leave_place(uint8_t slot, uint32_t holder) noexcept;
    // Whether `slot` is held by the handle `holder` of this process.
    bool place_held_by(uint8_t slot, uint32_t holder) const noexcept;
    // How many slots handles of this process hold.
    uint32_t places_held_here() const noexcept;
    // The subscribers a program is told of: the subscriber role's count and
    // the places that only read the newest message (kRoleLatestReader).
    uint32_t subscriber_places() const noexcept;
    // The steps of a claim: the first free slot whose claim line makes way
    // for a new holder (see register_role) turns claiming, then active.
    std::optional<uint8_t> claim_free_slot(uint8_t roles, uint32_t pid, uint32_t holder, uint64_t now_ms,
                                           uint32_t lease, RingSlotLook look = {}) noexcept;
    void finish_claim(uint8_t slot, uint8_t roles, uint32_t pid, uint32_t holder, uint64_t now_ms,
                      uint32_t lease) noexcept;
    // Names `pid`, started at `stamp`, as the holder of `slot`, with this
    // process's pid namespace when `pid` is this process (ParticipantSlot::
    // name_holder); (0, 0) clears the holder.
    void name_holder(uint8_t slot, uint32_t pid, uint32_t stamp) noexcept;
    // Whether the holder `pid` that `slot` names (read by the caller) can be
    // judged by its pid from this process: the slot ties this process's pid
    // namespace to the pid, or says nothing of its namespace (it is then
    // judged as earlier runtimes judge it). Any other is left to its lease.
    bool holder_judged_here(uint8_t slot, uint32_t pid) const noexcept;
    // Whether participants of different pid namespaces share the topic (see
    // mixed_pid_namespaces).
    bool leases_renewed_as_used() const noexcept {
        return mixed_pid_namespaces.load(std::memory_order_relaxed) != 0;
    }

    // Reclaims the expired slots of dead processes (never this process's).
    void reap_dead_participants_now(uint64_t now_ms) noexcept;
    // Reclaims the slots of ended processes, whatever their lease: for a
    // claim, and for the participant counts, which leave an ended process
    // out as soon as its end can be seen. Like every reap, it leaves
    // `last_reap_ms` 0 when it took a slot back (the next throttled reap
    // then runs at once), else the time of the scan.
    void reap_ended_participants_now(uint64_t now_ms) noexcept;
    // The same, at most once per lease/4 across all processes (for the
    // send path).
    void reap_dead_participants_throttled(uint64_t now_ms) noexcept;

    // Whether this topic is used by this process alone.
    bool is_same_process() const noexcept;
    // The stored short type name ("" when it is not valid UTF-8).
    std::string type_name_str() const;

    // The lease length in effect (`lease_ms`, 5000 when 0).
    uint32_t effective_lease_ms() const noexcept;
    std::atomic<uint32_t>& role_counter(uint8_t role) noexcept {
        return role == kRolePublisher ? publisher_count : subscriber_count;
    }

private:
    void reap(uint64_t now_ms, bool whatever_lease) noexcept;
    // Takes `slot`, active and held by the handle `holder` of this process
    // (`pid`), into the claiming state whatever its lease; false, the slot
    // left as it was, when it is not in that state or names another holder
    // now.
    bool take_own_place(uint8_t slot, uint32_t pid, uint32_t holder, uint64_t now_ms, uint32_t lease) noexcept;
    // A slot taken into the claiming state goes back to free: its roles
    // leave the counts, its claim line is let go (the position it names kept
    // while it `may_be_written`, ClaimLine::left, else cleared: its holder
    // has ended) and its holder is cleared.
    void free_taken_slot(uint8_t slot, bool may_be_written, uint64_t now_ms) noexcept;
    // The first time a participant of another pid namespace is met: marks
    // the topic (mixed_pid_namespaces), and every active lease starts again
    // now, since until then nobody renewed a lease as it went.
    void mark_mixed_pid_namespaces(uint64_t now_ms) noexcept;
};

// The top bit of a `placing` word (ClaimLine): the word names every position
// from x on, x + 1 being the rest of it. Positions stay below
// dispatch::kPositionLimit, so no exact name has it.
inline constexpr uint64_t kNamesFrom = uint64_t{1} << 63;

// A reader's question to the writer of position p, and its answer, in that
// writer's `placing` word in place of its name p + 1 (dispatch.hpp:
// ask_writer): p + 1 with bit 62 set, and the top bit for a question or for
// the answer that keeps p. None of them names a position (names_position),
// whatever reads it. Only for p + 1 below kAskablePositionLimit, so that the
// bits above it are free.
//   asked:   a reader that passes p over asks its writer to let it go;
//   let go:  its writer writes nothing at p (it places its message at a
//            later position), and no reader counts p;
//   kept:    its writer writes p, and a reader that passes it over counts it.
inline constexpr uint64_t kClaimAnswerBit = uint64_t{1} << 62;
inline constexpr uint64_t kClaimKeptBit = uint64_t{1} << 61;
inline constexpr uint64_t kAskablePositionLimit = kClaimKeptBit;
inline constexpr uint64_t asked_claim_word(uint64_t p) noexcept { return (p + 1) | kNamesFrom | kClaimAnswerBit; }
inline constexpr uint64_t let_go_claim_word(uint64_t p) noexcept { return (p + 1) | kClaimAnswerBit; }
inline constexpr uint64_t kept_claim_word(uint64_t p) noexcept { return asked_claim_word(p) | kClaimKeptBit; }
// The position word (p + 1) a question or an answer concerns; 0 for any
// other word (a name, a word that names every position from one on, 0).
inline constexpr uint64_t claim_answer_position(uint64_t w) noexcept {
    const bool answer = (w & kClaimAnswerBit) != 0 && ((w & kClaimKeptBit) == 0 || (w & kNamesFrom) != 0);
    return answer ? w & (kAskablePositionLimit - 1) : 0;
}

// The claim line of a participant slot (64 bytes; line i at 640 + 64 x i): the
// ring position its holder is placing, so that whoever comes to a slot whose
// writer was passed over (dispatch.hpp) can tell whether a writer that may
// still write that position lives, and where its subscriber reads. Only the
// holder writes `placing` and `reading`, on a line of its own (a store per
// message costs it no other participant's cache line), but for a reader's
// question about the position it names, and its answer (asked_claim_word),
// which take the place of its name by compare-and-swap; the participant table
// clears them when it takes the slot back or gives it to another, but for a
// position that may still be written (`left`). How long a word holds a
// reader back, whoever wrote it, is judged in one place (claim_watch.hpp).
struct ClaimLine {
    // p + 1 from before the holder's claim of position p (a compare-and-swap
    // of the head, which orders it before the claim) until it has published
    // the position or given it up; 0 otherwise. A broadcast writer that
    // takes the next position at once, which it cannot know before it has
    // it, names every position from x on meanwhile: x + 1 with the top bit
    // set (kNamesFrom). In a free slot: the position a former holder may
    // still write (see `left`).
    std::atomic<uint64_t> placing;
    // p + 1 of the position a former holder of the slot was placing when the
    // slot was taken back from it by its lease alone (a holder of another pid
    // namespace, which cannot be seen to end: it may be stopped there, and
    // write it when it resumes), or that it named in the line after that;
    // 0: none. A word with the top bit set (the holder was taking a position
    // at once, see `placing`) names none. Such a position keeps its slot out
    // of use while its writer may write it, so the word is never written over
    // while its position's slot does not show it finished (RingSlotLook): a
    // second position to keep while it does stays in the free slot's
    // `placing` (its writer clears it there once done), and the slot is not
    // claimed again until one of the two is finished.
    std::atomic<uint64_t> left;
    // t + 1, t being the ring position the holder's subscriber reads next
    // as it last said (it only reads on, so every position below t has
    // been read); 0: not said since the slot was claimed (and in a line an
    // earlier runtime wrote: the bytes were reserved). A commit that
    // leaves the broadcast mode, whose readers keep their positions to
    // themselves, raises the tail to the lowest of the live subscribers'
    // (commit_under_migration_lock), so that the publishers of the mode it
    // enters find room where those subscribers have read, and no subscriber
    // that has ended holds their messages back.
    std::atomic<uint64_t> reading;
    // p + 1 of the last position its holder claimed in a serialized ring and
    // then gave up unwritten, because the ring's slots had grown (or were
    // growing) since it took the stride it writes with: it writes nothing
    // there, and the reader that comes to it passes it over uncounted (no
    // message was lost there). Written before `placing` is cleared; 0: none
    // (also in a file an earlier runtime made: it never writes it).
    std::atomic<uint64_t> withdrawn;
    // Reserved: 0.
    std::atomic<uint64_t> reserved_32;
    // The holder's notes, as a broadcast writer, of the laps of a ring slot
    // left unwritten below the position it marks there (those writers gave
    // their positions up, or never came): kGapNotes places in `gaps`
    // (gap_note), `gaps_noted` counting every change of them. A note stays
    // in its place while a subscriber may still pass over the positions it
    // tells of (a writer that has no other place gives its position up
    // rather than write over one). A note is written before the mark it is
    // for and may be written again, for the same position, until the mark
    // is made (or cleared when its writer gives the position up): only notes
    // of positions that are marked in their slots mean anything. A
    // subscriber that passes positions over unread reads them to count only
    // those that held a message (dispatch::unsent_positions). 0: none (also
    // in a file an earlier runtime made).
    static constexpr size_t kGapNotes = 2;
    std::atomic<uint64_t> gaps_noted;
    std::atomic<uint64_t> gaps[kGapNotes];
};
static_assert(sizeof(ClaimLine) == kClaimLineBytes && offsetof(ClaimLine, left) == 8 &&
              offsetof(ClaimLine, reading) == 16 && offsetof(ClaimLine, withdrawn) == 24 &&
              offsetof(ClaimLine, reserved_32) == 32 && offsetof(ClaimLine, gaps_noted) == 40);

// A gap note: the low 32 bits of the position marked, and how many laps of
// its slot below it were left unwritten (at least 1; 0: no note).
constexpr uint64_t gap_note(uint64_t position, uint64_t laps) noexcept {
    return (uint64_t{static_cast<uint32_t>(position)} << 32) | (laps > UINT32_MAX ? UINT32_MAX : laps);
}

// The claim lines of the topic whose header is `h` (a mapping of the whole
// file, which holds them after the header).
inline ClaimLine* claim_lines(TopicHeader& h) noexcept {
    return reinterpret_cast<ClaimLine*>(reinterpret_cast<uint8_t*>(&h) + kTopicHeaderSize);
}
inline const ClaimLine* claim_lines(const TopicHeader& h) noexcept {
    return reinterpret_cast<const ClaimLine*>(reinterpret_cast<const uint8_t*>(&h) + kTopicHeaderSize);
}

// The byte of holder_pid_ns_check that ties the pid namespace `ns` (all of
// its 32 bits) to `pid`.
uint8_t holder_pid_ns_tie(uint32_t pid, uint32_t ns) noexcept;

// The prefix of `name` that `init` stores: the whole name below 32 bytes, else
// its longest prefix of at most 31 bytes ending on a UTF-8 character boundary.
std::string_view type_name_as_stored(std::string_view name) noexcept;

// Co-located rule: plain values of 1 to 56 bytes whose alignment divides 8.
constexpr bool is_co_located(bool is_pod, uint32_t type_size, uint32_t type_align) noexcept {
    return is_pod && type_size >= 1 && type_size <= 56 && type_align != 0 && 8 % type_align == 0;
}

// Capacity rule: the smallest power of two >= c (0 and 1 give 1). Requests
// above 2^31 give 0, which no caller can produce (capacities are checked first).
constexpr uint32_t ring_capacity_for(uint32_t c) noexcept {
    uint32_t p = 1;
    while (p < c) {
        if (p > (UINT32_MAX >> 1)) return 0;
        p <<= 1;
    }
    return p;
}

static_assert(std::atomic<uint64_t>::is_always_lock_free && std::atomic<uint32_t>::is_always_lock_free &&
              std::atomic<uint8_t>::is_always_lock_free);
static_assert(std::atomic<uint16_t>::is_always_lock_free && sizeof(std::atomic<uint16_t>) == 2);
static_assert(sizeof(std::atomic<uint64_t>) == 8 && sizeof(std::atomic<uint32_t>) == 4 &&
              sizeof(std::atomic<uint8_t>) == 1);
static_assert(std::is_standard_layout_v<ParticipantSlot> && std::is_standard_layout_v<TopicHeader>);

static_assert(sizeof(ParticipantSlot) == 24 && alignof(ParticipantSlot) == 8);
static_assert(offsetof(ParticipantSlot, pid) == 0);
static_assert(offsetof(ParticipantSlot, thread_hash) == 4);
static_assert(offsetof(ParticipantSlot, roles) == 8);
static_assert(offsetof(ParticipantSlot, state) == 9);
static_assert(offsetof(ParticipantSlot, pinned) == 10);
static_assert(offsetof(ParticipantSlot, stamp_check) == 11);
static_assert(offsetof(ParticipantSlot, start_stamp) == 12);
static_assert(offsetof(ParticipantSlot, deadline_ms) == 16);

static_assert(sizeof(TopicHeader) == kTopicHeaderSize && alignof(TopicHeader) == 8);
static_assert(offsetof(TopicHeader, magic) == 0);
static_assert(offsetof(TopicHeader, version) == 8);
static_assert(offsetof(TopicHeader, type_size) == 12);
static_assert(offsetof(TopicHeader, type_align) == 16);
static_assert(offsetof(TopicHeader, layout) == 20);
static_assert(offsetof(TopicHeader, backend_mode) == 21);
static_assert(offsetof(TopicHeader, migration_lock) == 22);
static_assert(offsetof(TopicHeader, content_logging) == 23);
static_assert(offsetof(TopicHeader, creator_pid) == 24);
static_assert(offsetof(TopicHeader, migration_lock_fence) == 28);
static_assert(offsetof(TopicHeader, creator_thread_hash) == 32);
static_assert(offsetof(TopicHeader, epoch) == 40);
static_assert(offsetof(TopicHeader, kind) == 48);
static_assert(offsetof(TopicHeader, co_located) == 49);
static_assert(offsetof(TopicHeader, mixed_pid_namespaces) == 50);
static_assert(offsetof(TopicHeader, migration_lock_check) == 52);
static_assert(offsetof(TopicHeader, migration_lock_seen) == 56);
static_assert(offsetof(TopicHeader, head) == 64);
static_assert(offsetof(TopicHeader, capacity) == 72);
static_assert(offsetof(TopicHeader, capacity_mask) == 76);
static_assert(offsetof(TopicHeader, slot_size) == 80);
static_assert(offsetof(TopicHeader, growth_from_slot_size) == 84);
static_assert(offsetof(TopicHeader, last_seen_tail) == 88);
static_assert(offsetof(TopicHeader, last_seen_tail_ms) == 96);
static_assert(offsetof(TopicHeader, fanout_exit_head) == 104);
static_assert(offsetof(TopicHeader, migration_lock_holder) == 112);
static_assert(offsetof(TopicHeader, migration_lock_holder_stamp) == 120);
static_assert(offsetof(TopicHeader, migration_lock_holder_pid_ns) == 124);
static_assert(offsetof(TopicHeader, tail) == 128);
static_assert(offsetof(TopicHeader, publish_counter) == 136);
static_assert(offsetof(TopicHeader, holder_pid_ns) == 144);
static_assert(offsetof(TopicHeader, holder_pid_ns_check) == 176);
static_assert(offsetof(TopicHeader, publisher_count) == 192);
static_assert(offsetof(TopicHeader, subscriber_count) == 196);
static_assert(offsetof(TopicHeader, claim_count) == 200);
static_assert(offsetof(TopicHeader, lease_ms) == 204);
static_assert(offsetof(TopicHeader, last_change_ms) == 208);
static_assert(offsetof(TopicHeader, growth_moved_down_to) == 248);
static_assert(offsetof(TopicHeader, type_name) == 216);
static_assert(offsetof(TopicHeader, last_reap_ms) == 252);
static_assert(offsetof(TopicHeader, participants) == 256);

}  // namespace tavik
