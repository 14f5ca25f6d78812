// RingTopic: the ring state of a topic handle.
//
// A handle starts without a role and with the first-use routines. Its first
// send claims the publisher role, its first receive the subscriber role
// (ensure_role): the handle's own participant slot is claimed in the header
// (its place, whichever thread uses the handle: its claim line, where it
// says what it places and reads, and its roles in the counts are its own),
// the local state is brought in line with the header, the backend mode is
// checked, and initialize_backend picks the send and receive routines for
// the handle's mode, role and layout. From then on the routines renew the
// participant lease (refresh_lease_if_due). The handle gives its place back
// as it goes.
//
// A RingTopic is used by one thread at a time (its users serialise access), so
// its own fields need no atomicity; it shares the header with every other
// participant through atomics only.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "memory/tensor_pool.hpp"
#include "topic/claim_watch.hpp"
#include "topic/epoch_registry.hpp"
#include "topic/fanout_region.hpp"
#include "topic/fanout_spills.hpp"
#include "topic/keepalive.hpp"
#include "topic/local_state.hpp"
#include "topic/shm_region.hpp"
#include "topic/topic_metrics.hpp"
#include "topic/topic_type.hpp"

namespace tavik {

// The slot routines a handle can hold. The typed handle dispatches on these.
enum class SendRoutine : uint8_t {
    Uninitialized,  // first use: claims the publisher role
    MpPod,          // many producers, plain values (modes 0, 7, 9 and fallbacks)
    MpSerde,        // many producers, serialized
    SpPod,          // one producer, plain values (mode 8)
    SpSerde,        // one producer, serialized (mode 8)
    PodBroadcast,   // broadcast (mode 6)
    Fanout,         // fan-out region (modes 10, 11)
};

enum class RecvRoutine : uint8_t {
    Uninitialized,  // first use: claims the subscriber role
    MpscPod,        // single consumer, plain values (modes 0, 7, 9)
    MpscSerde,      // single consumer, serialized
    SpmcPod,        // competing consumers, plain values (mode 8)
    SpmcSerde,      // competing consumers, serialized (mode 8)
    PodBroadcast,   // every consumer sees every message (mode 6)
    Fanout,         // fan-out region (modes 10, 11)
    // A ring that keeps its newest values (see RingTopic::keep_newest):
    NewestPod,           // single consumer, plain values (modes 0, 7, 9)
    NewestBroadcastPod,  // every consumer sees every message (mode 6)
    // A subscriber beside the single consumer of modes 0, 7 and 9, which
    // joined and could not move the topic to the mode of several subscribers
    // (see RingTopic::reads_beside): its reading position is its own.
    BesidePod,    // plain values
    BesideSerde,  // serialized
};

// Whether the handle uses a fan-out region.
enum class FanoutState : uint8_t {
    None,         // never tried
    Unavailable,  // not in use; retry allowed once `fanout_retry_ms` has passed
    Attached,     // channel state live, held in `fanout()`
};

// Whether `e` (or its cause) is an OS error of a resource this process or the
// machine ran out of, or a permission it lacks (sys::is_resource_error): what
// a topic reports as the failure of the call that met it, rather than passing
// over it quietly.
bool is_resource_failure(const TavikError& e) noexcept;

// What a count grows by for the difference `to` - `from` of positions read
// from shared words: the difference when it is positive and below
// kCountableGap, else 0. No topic gets 2^31 messages ahead of a reader
// between two of its looks (at a million messages a second that takes 36
// minutes), so a larger difference, or a negative one, comes of a cursor
// another process wrote over: it counts nothing.
inline constexpr uint64_t kCountableGap = uint64_t{1} << 31;
constexpr uint64_t countable_gap(uint64_t from, uint64_t to) noexcept {
    return to > from && to - from < kCountableGap ? to - from : 0;
}

// The routines of the table for a local mode, role and layout.
SendRoutine select_send_routine(uint8_t mode, uint8_t role, bool plain) noexcept;
RecvRoutine select_recv_routine(uint8_t mode, uint8_t role, bool plain) noexcept;

class RingTopic {
public:
    // State of a handle just created or attached (see TopicHandle::open).
    RingTopic(std::string name, std::shared_ptr<ShmRegion> region, const TopicTypeInfo& type, uint64_t slot_size);
    ~RingTopic();
    RingTopic(RingTopic&& other) noexcept;
    RingTopic& operator=(RingTopic&&) = delete;
    RingTopic(const RingTopic&) = delete;
    RingTopic& operator=(const RingTopic&) = delete;

    // Claims the publisher or subscriber role for the handle, in its place,
    // unless it has it already. Fails when no participant slot is free (noted
    // as the call's failure: see note_no_place); for a subscriber of a serialized topic when its fan-out region cannot
    // be opened or mapped, or its endpoint cannot be claimed for want of a
    // resource; and for a publisher that joins a topic in fan-out mode that
    // cannot have the region or its endpoint for want of a resource (it then
    // holds its role, and its later sends go to the ring). Those failures are
    // noted as the call's open failure (note_open_failure). Participants of
    // processes that have ended are taken back first, so the topic's mode
    // follows the participants that live.
    [[nodiscard]] TResult<void> ensure_role(bool publisher);

    // On a topic shared across pid namespaces a place is kept by its lease
    // alone: a participant that neither sends nor receives for a lease loses
    // it to the next reap (participants.cpp), and the place may be another's
    // by the time it comes back. Before a send or receive writes its claim
    // line, a handle with a role there looks whether its place is still its
    // own, and takes one again (with its roles, the mode following the
    // counts) when it is not. False when none is free: the call then sends
    // or receives nothing and fails (note_no_place; `publisher` says which
    // the call was doing), and the next one tries again.
    bool keep_place(bool publisher) {
        if (!local_.header->leases_renewed_as_used()) [[likely]]
            return true;
        return take_place_again_if_lost(publisher);
    }

    // The place of a handle that reads the newest message (read_latest): a
    // handle with a role reads from the place it has; one without takes a
    // place of its own with no role in it (kRoleLatestReader) on its first
    // call, so that it counts among the topic's places and subscribers
    // while it neither changes the topic's mode nor holds a ring place back
    // from the senders, and keeps it as a send or receive keeps its place
    // (keep_place; its lease renewed as it reads). False when none is free:
    // the call reads nothing and fails (note_no_place), the next one tries
    // again. A later receive or send of the handle gives it its role there.
    [[nodiscard]] bool hold_latest_place();

    // Re-selects the routines for the current role and mode, attaching or
    // giving up the fan-out region as the header's mode asks.
    void initialize_backend();

    // Brings flags, mode, geometry (when valid), cursors and addresses in line
    // with the header.
    void sync_local_and_point();

    // Renews the participant lease in its second half.
    void refresh_lease_if_due() noexcept;

    // Takes back the places of ended processes (at most once every quarter
    // lease, across all processes) and moves the topic to the mode its counts
    // call for when a participant left or was taken back
    // (migrate_to_counted_mode), then follows the new epoch.
    void look_at_counts();

    // Recomputes the ring addresses from the header address and geometry.
    void point_ring_addresses() noexcept;

    // Adopts the header's current epoch and everything that may have changed
    // with it: cursors reconciled with the header, the mapping grown to a
    // larger published ring, geometry (when valid), flags, mode, addresses and
    // routines; the process epoch cell raised to the new epoch.
    void handle_epoch_change();

    // The geometry, flags, mode, cursors, addresses and routines of the header
    // without touching the epoch (steps shared with handle_epoch_change).
    void rederive_from_header();

    // Whether the process epoch cell announces an epoch this handle has not
    // adopted (the start of every routine call).
    bool epoch_cell_moved() const noexcept {
        return epoch_cell_->load(std::memory_order_acquire) != local_.epoch;
    }
    // Whether the header's epoch differs from the handle's.
    bool header_epoch_moved() const noexcept {
        return local_.header->epoch.load(std::memory_order_acquire) != local_.epoch;
    }

    // Bookkeeping after a message was sent or received: the header epoch and
    // migration lock are looked at every fourth operation, the lease renewed
    // and the counts looked at every 64th (the lease every one on a topic
    // shared across pid namespaces, where a participant's lease is all that
    // keeps its place: TopicHeader::mixed_pid_namespaces).
    void count_operation() {
        uint32_t c = ++local_.op_counter;
        if ((c & 3) == 0) look_at_header();
        if ((c & 63) == 0 || local_.header->leases_renewed_as_used()) refresh_lease_if_due();
        if ((c & 63) == 0) look_at_counts();
    }
    // Bookkeeping of a receive that found the ring empty: the header is
    // looked at at once (every fourth count when `every_fourth`), the lease
    // renewed as count_operation does when `refresh`, and the counts looked
    // at as count_operation does.
    void count_empty_receive(bool every_fourth = false, bool refresh = true) {
        uint32_t c = ++local_.op_counter;
        if (!every_fourth || (c & 3) == 0) look_at_header();
        if (refresh && ((c & 63) == 0 || local_.header->leases_renewed_as_used())) refresh_lease_if_due();
        if ((c & 63) == 0) look_at_counts();
    }
    // Says where this subscriber reads (note_reading); follows a new header
    // epoch; else looks at the migration lock (look_at_migration_lock).
    void look_at_header() {
        note_reading();
        if (header_epoch_moved()) {
            handle_epoch_change();
        } else {
            look_at_migration_lock();
        }
    }
    // While the migration lock is held, judges its holder now and then
    // (note_held_migration_lock), so that a holding nobody gives back is
    // taken over on a topic of any kind: by the bookkeeping of sends and
    // receives, and by a send the routine refused (a growth's holder killed
    // while it moved the slots leaves them unsettled, and every serialized
    // send refuses until the holding is taken over).
    void look_at_migration_lock() noexcept {
        if (local_.header->migration_lock.load(std::memory_order_relaxed) != 0) [[unlikely]]
            note_held_migration_lock();
    }

    // Says in the claim line of its participant slot where this subscriber
    // reads next (ClaimLine::reading): every fourth operation and every
    // receive that finds nothing, so what it says is never ahead of it.
    void note_reading() noexcept {
        // Release: the reads of the positions below it come first.
        if (local_.is_subscriber()) local_.reading->store(local_.tail + 1, std::memory_order_release);
    }

    // Whether this subscriber reads the ring from a position of its own in
    // the routine it holds: as a reader of a broadcast ring, or of the ring
    // of a serialized topic in fan-out mode (beside its channels).
    bool reads_from_own_position() const noexcept {
        return recv_routine_ == RecvRoutine::PodBroadcast || recv_routine_ == RecvRoutine::NewestBroadcastPod ||
               (recv_routine_ == RecvRoutine::Fanout && !type_->plain);
    }

    // Whether this subscriber reads beside the topic's single consumer: it
    // joined a topic in a mode of one consumer (0, 7, 9) beside another
    // subscriber and could not move the topic to the mode of several (a
    // stopped program holds the migration lock). It takes nothing from that
    // consumer: its reading position is its own, it frees no ring place and
    // marks no slot, and it leaves spilled messages to their slots
    // (RecvRoutine::BesidePod, BesideSerde). Until the handle follows a new
    // epoch (whose mode serves every subscriber there is), or the consumer
    // is gone (settle_beside_reading).
    bool reads_beside() const noexcept { return reads_beside_; }
    // A receive of such a subscriber that found nothing: once it is the
    // topic's only subscriber, it becomes its consumer; once the migration
    // lock is free, it moves the topic to the mode its subscribers call for
    // (and follows it); meanwhile it raises the shared tail to where every
    // subscriber has read (so that a topic whose subscribers all read beside
    // gets room), never past its own position.
    void settle_beside_reading() noexcept;

    // Makes the ring keep its newest values, as the rings of pool-backed
    // topics do (set before the handle takes a role): a send that finds the
    // ring full discards the oldest message at once, a subscriber starts with
    // every message the ring still holds (not where other subscribers stand),
    // and one that falls behind resumes at the oldest message still held,
    // counting exactly the overwritten ones as missed.
    void keep_newest() noexcept { keeps_newest_ = true; }
    bool keeps_newest() const noexcept { return keeps_newest_; }

    // Makes the handle's holds of its files (the topic file, and the fan-out
    // region it holds or takes later) this process's alone: a fork() child
    // holds none of them (ShmRegion::keep_from_fork_children), so they go
    // with this process's last handle whatever its children do.
    void keep_files_from_fork_children() noexcept;
    // A subscriber of such a ring whose reading position is its own (a handle
    // that also sends keeps the shared tail rule of its producer side).
    bool newest_reader() const noexcept { return keeps_newest_ && local_.role == kRoleSubscriber; }

    // Whether this handle sends through the ring of a topic in fan-out mode
    // (it could not have the fan-out region or its endpoint there, or has
    // not followed the switch yet). The topic's subscribers read that ring from
    // positions of their own and never move its shared tail: it is lapped as
    // a fan-out channel is, and a full ring lets its oldest message go at
    // once (counted by the subscribers that had not read it, as missed).
    bool sends_beside_fanout() const noexcept;

    // A publisher of a serialized topic changes between the ring and its
    // fan-out channels only where no subscriber can get its messages out of
    // order, and until then goes on sending the way it did:
    // - into the channels once no migration has been under way since its
    //   last ring message (a migration that takes the lock later notes a
    //   head above it where the topic leaves fan-out, below which
    //   subscribers read the ring before their channels:
    //   TopicHeader::fanout_exit_head);
    // - back into the ring once every subscriber has read all it wrote to
    //   their channels (so none of its channel messages is still unread by a
    //   subscriber that comes to one of its later ring messages).
    // settle_send_routine, at the start of each send while one is pending,
    // makes the change when it may.
    bool send_routine_settling() const noexcept { return send_switch_ != SendSwitch::None; }
    void settle_send_routine() noexcept;
    // The fan-out region a send writes to: the one in use, or the one this
    // publisher leaves once its channels are read.
    ShmFanoutRing* sending_fanout() const noexcept {
        return send_switch_ == SendSwitch::ToRing ? fanout_.get() : fanout();
    }

    // Number of live handles of this topic in this process.
    uint32_t process_handle_count() const noexcept { return handle_count_->load(std::memory_order_relaxed); }

    const std::string& name() const noexcept { return name_; }
    const TopicTypeInfo& type() const noexcept { return *type_; }
    LocalState& local() noexcept { return local_; }
    const LocalState& local() const noexcept { return local_; }
    // The header in this process's current mapping.
    TopicHeader& header() const noexcept { return *reinterpret_cast<TopicHeader*>(region_->base()); }
    ShmRegion& region() const noexcept { return *region_; }
    const std::shared_ptr<ShmRegion>& region_ptr() const noexcept { return region_; }
    EpochCell& epoch_cell() const noexcept { return *epoch_cell_; }
    TopicMetrics& metrics() const noexcept { return *metrics_; }
    SendRoutine send_routine() const noexcept { return send_routine_; }
    RecvRoutine recv_routine() const noexcept { return recv_routine_; }
    FanoutState fanout_state() const noexcept { return fanout_state_; }
    // The fan-out region while the routines use it, else null.
    ShmFanoutRing* fanout() const noexcept {
        return fanout_state_ == FanoutState::Attached ? fanout_.get() : nullptr;
    }
    // The fan-out region while the handle holds it, whatever the mode: once
    // attached it is kept for the handle's life, and a subscriber of a
    // serialized topic takes it with its role (see ensure_role).
    ShmFanoutRing* held_fanout() const noexcept { return fanout_.get(); }

    // The pool of the topic's name that holds its spilled messages: the one
    // found on the first success, kept for the handle's life. The error
    // (also reported, rate-limited) when the pool is unusable; the next call
    // asks the registry again.
    TResult<std::shared_ptr<TensorPool>> get_or_create_spill_pool();
    // That pool once the handle holds it (get_or_create_spill_pool,
    // hold_spill_pool), else null.
    TensorPool* spill_pool() const noexcept { return spill_pool_.get(); }
    // Where this handle's spilled messages went in the fan-out channels, for
    // as long as a subscriber may still read them there (fanout_spills.hpp).
    FanoutSpills& fanout_spills() noexcept { return fanout_spills_; }

    // Whether the header's current geometry can be adopted by this handle.
    bool header_geometry_valid() const;

    // Resets header cursors that no participant could have produced (see
    // cursor_recovery.cpp) and moves the epoch; false when they were sane or
    // another participant is recovering or migrating the topic.
    bool recover_corrupt_cursors() noexcept;
    // Whether `head` (the header's) is one no producer claimed: at or past
    // the position limit, or more than a ring past the messages the ring
    // holds (the slots of the positions just below it have not even held
    // the lap before them; cursor_recovery.cpp).
    bool head_written_over(uint64_t head) const noexcept;
    // The same of the header's head now; when it was written over, the
    // cursors are recovered and the handle follows the new epoch. True then.
    bool repair_written_over_head() noexcept;
    // A producer that claimed a position found its slot already written
    // with it or a later one: when the head is not past the newest message
    // the ring holds, it was written over (moved back) and is raised past
    // it, so that the next claim takes a position no message holds. True
    // when it moved.
    bool raise_head_past_ring() noexcept;

    // The migration lock is held (a serialized read found the slots
    // unsettled, or the bookkeeping saw the lock byte set): every few
    // milliseconds of that, its holder is judged and the lock taken over
    // when it has ended or kept it too long (free_abandoned_migration_lock).
    void note_held_migration_lock() noexcept;
    void note_unsettled_slots() noexcept { note_held_migration_lock(); }
    void slots_settled() noexcept { unsettled_since_ms_ = 0; }

    // Keeps the topic's pool open for the handle's life once it has read a
    // spilled message, so the pool outlives spilled messages still unread.
    // False when it cannot be opened; for want of a resource (see
    // is_resource_failure) that is also noted as the call's open failure.
    bool hold_spill_pool();

    // Something the handle needed in the current call could not be opened or
    // mapped: its fan-out region as it subscribed, or for want of a resource
    // (a file at the process's open-files limit, address space, room in
    // /dev/shm, a permission) its endpoint, or the pool of a message it came
    // to. The call that met it sends or receives nothing more, and reports it
    // as its failure (the Python class raises it); the first one is kept
    // until the caller takes it. `what` says what the handle was opening
    // ("its fan-out region could not be opened"); `stage` what the call was
    // doing.
    enum class OpenStage : uint8_t { Subscribe, Publish, Receive };
    struct OpenFailure {
        OpenStage stage;
        TavikError error;  // a Contextual error of `what` over its cause
    };
    void note_open_failure(OpenStage stage, std::string what, const TavikError& cause);
    // A call that needs a participant place and finds none free (its first
    // send or receive, or one after its place was taken back by its lease:
    // `lost`) fails the same way, with the claim's error (`cause`) under a
    // text that says so, the 16-place limit and how many places handles of
    // this process hold on the topic. Every call that finds none fails:
    // each tries again.
    void note_no_place(OpenStage stage, bool lost, const TavikError& cause);
    bool open_failed() const noexcept { return open_failure_.has_value(); }
    std::optional<OpenFailure> take_open_failure() noexcept { return std::exchange(open_failure_, std::nullopt); }

    // Consumer bookkeeping of the slot routines.
    struct StuckClaim {
        uint64_t position = 0;
        uint64_t first_seen_ms = 0;
        uint32_t polls = 0;
    };
    uint64_t missed_count = 0;
    // Where this subscriber's own losses begin: the header head when the
    // handle took the subscriber role (messages at earlier positions were
    // sent before it joined, and passing over them is no loss of its own),
    // or, where it is offered a backlog, the first message of that backlog
    // (a ring that keeps its newest values, see start_at_newest_run; the
    // ring of a serialized topic it joins as its only subscriber, see
    // ensure_role): from there on it gets every message or counts it. Raised past every
    // position it counts, so no position counts twice, also when cursors
    // another process wrote over move its reading position back.
    uint64_t join_position = 0;
    // Counts the ring positions [from, to) this subscriber passes over
    // without reading them, those sent after it joined (none when the
    // difference is not a countable gap: see countable_gap).
    void count_missed(uint64_t from, uint64_t to) noexcept {
        const uint64_t gap = countable_gap(from, to);
        if (gap == 0) return;
        passes_over += gap;
        if (from < join_position) from = join_position;
        if (to <= from) return;
        missed_count += to - from;
        join_position = to;
    }
    void count_missed_at(uint64_t position) noexcept { count_missed(position, position + 1); }
    // The same for positions of which `unsent`, among those it would count
    // (from where this subscriber's losses begin), held no message: those
    // are passed over and not counted.
    void count_missed_except(uint64_t from, uint64_t to, uint64_t unsent) noexcept {
        const uint64_t gap = countable_gap(from, to);
        if (gap == 0) return;
        passes_over += gap;
        if (from < join_position) from = join_position;
        if (to <= from) return;
        missed_count += to - from - std::min(unsent, to - from);
        join_position = to;
    }
    // Counts `n` messages of its fan-out channels this subscriber passes
    // over without reading them (a difference of channel cursors: none when
    // it is not a countable gap).
    void count_lost(uint64_t n) noexcept {
        if (countable_gap(0, n) == 0) return;
        missed_count += n;
        passes_over += n;
    }
    // How many messages (ring positions and channel entries) this subscriber
    // passed over without reading them: a receive that did goes on to the
    // next message waiting (recv_once_adopting).
    uint64_t passes_over = 0;
    // The most passes over lost messages one receive makes on its way to the
    // next message waiting (recv_past_losses): as many as messages can wait
    // for this subscriber at once, in its ring and a channel from each
    // fan-out publisher (with a few to spare).
    uint64_t lost_message_budget() const noexcept {
        uint64_t budget = local_.capacity + kFanoutEndpoints;
        if (fanout_) budget += uint64_t{kFanoutEndpoints} * fanout_->capacity();
        return budget;
    }
    // Whether this consumer of a serialized ring still has messages
    // to read below the head where the topic last left fan-out (the header's
    // fanout_exit_head as of the epoch the handle follows): older than
    // anything the channels got in fan-out mode, they come before the
    // channels. That is the backlog of a subscriber that joins alone as the
    // topic leaves fan-out, and what a subscriber that missed a whole fan-out
    // period between two of its calls had not read of the ring before it.
    // (Its reading position: its own tail as the single consumer, the
    // header's among competing consumers.)
    bool reading_backlog() const noexcept {
        uint64_t t;
        if (recv_routine_ == RecvRoutine::MpscSerde || recv_routine_ == RecvRoutine::BesideSerde) {
            t = local_.tail;
        } else if (recv_routine_ == RecvRoutine::SpmcSerde) {
            t = local_.header->tail.load(std::memory_order_acquire);
        } else {
            return false;
        }
        return t < fanout_exit_head_ && t < local_.header->head.load(std::memory_order_acquire);
    }
    // The position of the message the last receive of a ring that keeps its
    // newest values handed over (its reader may have moved on since, to
    // follow a new epoch).
    uint64_t last_read = 0;
    StuckClaim stuck_claim;
    // The claim-line words that held this reader back, and their writers
    // (ClaimWatch::holds).
    ClaimWatch claim_watch;
    // p + 1 of the position a competing consumer took from the shared tail
    // and could not read yet, a growth moving the slots as it read them: it
    // is read first, once they stand still, whatever the mode by then
    // (dispatch::read_taken_position). 0: none.
    uint64_t taken_unread = 0;
    // Since when (monotonic ms, 0: not) the ring of a fan-out subscriber has
    // stood unread at `position` while it holds its channels back (see
    // dispatch::ring_holds_channels_back).
    struct RingHold {
        uint64_t position = 0;
        uint64_t since_ms = 0;
    };
    RingHold ring_hold;
    // How many live subscribers the last fan-out send that placed nothing
    // could not reach (0: it was not placed for another reason): a `send`
    // counts the message as dropped once for each (unplaced_count).
    uint32_t unreached_subscribers = 0;
    // What a `send` whose message the send routine did not place counts as
    // dropped: once for each subscriber a fan-out send could not reach, else
    // once.
    uint64_t unplaced_count() noexcept {
        return send_routine_ == SendRoutine::Fanout ? std::max<uint32_t>(std::exchange(unreached_subscribers, 0), 1)
                                                    : 1;
    }
    // Set by the broadcast send routine when a send gave its position up.
    bool gave_up_position = false;
    uint64_t last_claim_warning_ms = 0;
    // Encoding buffer of the serialized routines.
    std::vector<uint8_t> scratch;

private:
    // The highest complete sequence word in the ring (the position after the
    // newest message it holds), ignoring words past the position limit.
    uint64_t newest_sequence_in_ring() const noexcept;
    // Whether the slots below `head` (below the position limit) show it more
    // than a ring past the messages the ring holds (see head_written_over).
    bool head_past_slots(uint64_t head) const noexcept;
    // Adopts header geometry when valid; cursors with the tail rule.
    void adopt_header(bool broadcast_resumes_at_head);
    // Step of ensure_role and of the migration check that aligns the mode.
    // `wait`: a holder of the migration lock is waited for a while at each
    // attempt; else it is judged once (one that has ended loses the lock at
    // once) and the handle goes on in the mode the header has.
    void run_migration_check(bool wait);
    // The slow path of keep_place.
    bool take_place_again_if_lost(bool publisher);
    // The roles of the handle's place: its own, and whether it reads the
    // newest message.
    uint8_t place_roles() const noexcept {
        return static_cast<uint8_t>(local_.role | (reads_latest_ ? kRoleLatestReader : 0));
    }
    // Attaches the fan-out region (channels for `capacity`; the handle's
    // capacity when 0), reusing the one the handle holds.
    TResult<void> attach_fanout(uint64_t capacity = 0);
    // Stops using the fan-out region; the handle keeps it and its endpoints.
    void detach_fanout() noexcept;
    // A subscriber of a serialized topic claims its fan-out endpoint with its
    // role, whatever the mode; see ensure_role. Fails only for want of a
    // resource (see is_resource_failure).
    TResult<void> claim_fanout_subscriber();
    // A new publisher of a topic in fan-out mode takes the region and its
    // endpoint with its role. Fails only for want of a resource.
    TResult<void> claim_fanout_publisher();
    // After the routines were selected: a publisher whose send routine was
    // `before` changes between the ring and the channels later, if it may
    // not now (see settle_send_routine).
    void pace_send_switch(SendRoutine before) noexcept;
    // Notes the failure to open the fan-out region, or to claim an endpoint
    // (when the claim that just failed met a resource failure; otherwise
    // nothing: its indices are all live), and returns it.
    TResult<void> region_failure(OpenStage stage, const TavikError& e);
    TResult<void> endpoint_claim_failure(OpenStage stage);

    std::string name_;
    std::shared_ptr<ShmRegion> region_;
    std::shared_ptr<EpochCell> epoch_cell_;
    std::shared_ptr<HandleCount> handle_count_;
    std::shared_ptr<TopicMetrics> metrics_;
    const TopicTypeInfo* type_;
    FanoutState fanout_state_ = FanoutState::None;
    uint64_t fanout_retry_ms_ = 0;
    std::unique_ptr<ShmFanoutRing> fanout_;
    // Why the last attachment of the fan-out region failed, while it has.
    std::optional<TavikError> attach_failure_;
    std::optional<OpenFailure> open_failure_;
    std::shared_ptr<TensorPool> spill_pool_;
    FanoutSpills fanout_spills_;
    SendRoutine send_routine_ = SendRoutine::Uninitialized;
    RecvRoutine recv_routine_ = RecvRoutine::Uninitialized;
    // The change of send routine that waits (see send_routine_settling).
    enum class SendSwitch : uint8_t { None, ToChannels, ToRing };
    SendSwitch send_switch_ = SendSwitch::None;
    LocalState local_;
    // The header as mapped at creation, used by the routines' epoch checks.
    TopicHeader* creation_header_ = nullptr;
    // Since when this handle found the migration lock held (0: it does not).
    uint64_t unsettled_since_ms_ = 0;
    // The header's fanout_exit_head as the handle last adopted the header.
    uint64_t fanout_exit_head_ = 0;
    bool keeps_newest_ = false;
    bool reads_beside_ = false;     // see reads_beside
    bool reads_latest_ = false;     // its place was taken to read the newest message (hold_latest_place)
    bool files_kept_here_ = false;  // see keep_files_from_fork_children
    // The tag that names this handle as the holder of its participant slot
    // (local_.participant_slot).
    uint32_t place_tag_;
};

}  // namespace tavik
