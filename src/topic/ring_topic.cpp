#include "topic/ring_topic.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "memory/pool_registry.hpp"
#include "sys/diag.hpp"
#include "sys/resource_advice.hpp"
#include "sys/shm_layout.hpp"
#include "topic/dispatch.hpp"
#include "topic/geometry.hpp"
#include "topic/live_topics.hpp"
#include "topic/migration.hpp"
#include "topic/migration_lock.hpp"
#include "topic/mono_time.hpp"
#include "topic/stop_point.hpp"
#include "topic/thread_identity.hpp"

namespace tavik {

namespace {
constexpr auto acquire = std::memory_order_acquire;
constexpr auto release = std::memory_order_release;

// Raises a shared cursor to at least `v`.
void raise_cursor(std::atomic<uint64_t>& cursor, uint64_t v) noexcept {
    uint64_t cur = cursor.load(acquire);
    // Pairs with the acquire loads of the cursor by producers and consumers.
    while (cur < v && !cursor.compare_exchange_weak(cur, v, release, acquire)) {
    }
}

// A line nobody reads: the claim line of a handle without a participant slot.
ClaimLine g_nobodys_line{};

// The ring as a claim of a participant slot reads it (RingSlotLook).
RingSlotLook slot_look(const RingTopic& r) noexcept {
    return RingSlotLook{&r, [](const void* ring, uint64_t word) noexcept {
                            return dispatch::position_unfinished(*static_cast<const RingTopic*>(ring), word);
                        }};
}

// Busy pause of about `ns` nanoseconds.
void pause_ns(uint64_t ns) noexcept {
    auto until = std::chrono::steady_clock::now() + std::chrono::nanoseconds(ns);
    while (std::chrono::steady_clock::now() < until) __builtin_ia32_pause();
}

constexpr uint64_t kFanoutRetryMs = 50;
// How often a serialized read that finds the slots unsettled looks whether
// the holder of the migration lock has ended.
constexpr uint64_t kJudgeLockHolderEveryMs = 5;
// How long a migration check waits for another participant's migration,
// each time it finds one under way: beyond a migration's pause on a loaded
// machine.
constexpr uint64_t kMigrationWaitMs = 100;
// Plain-value types above this size never use a fan-out region.
constexpr uint32_t kFanoutMaxPlainSize = 4096;
// A lock file of a fan-out endpoint that could not be opened, as the
// runtime's error (its OS error number kept).
TavikError endpoint_failure(const sys::SysError& e) { return TavikError::Io{e.to_string(), e.code()}; }
}  // namespace

bool is_resource_failure(const TavikError& e) noexcept { return sys::is_resource_error(e.os_code()); }

SendRoutine select_send_routine(uint8_t mode, uint8_t role, bool plain) noexcept {
    if (!(role & kRolePublisher)) return SendRoutine::Uninitialized;
    switch (mode) {
        case kModePodShm: return SendRoutine::PodBroadcast;
        case kModeSpmcShm: return plain ? SendRoutine::SpPod : SendRoutine::SpSerde;
        case kModeFanoutLegacy:
        case kModeFanoutShm: return SendRoutine::Fanout;
        default: return plain ? SendRoutine::MpPod : SendRoutine::MpSerde;
    }
}

RecvRoutine select_recv_routine(uint8_t mode, uint8_t role, bool plain) noexcept {
    if (!(role & kRoleSubscriber)) return RecvRoutine::Uninitialized;
    switch (mode) {
        case kModePodShm: return RecvRoutine::PodBroadcast;
        case kModeSpmcShm: return plain ? RecvRoutine::SpmcPod : RecvRoutine::SpmcSerde;
        case kModeFanoutLegacy:
        case kModeFanoutShm: return RecvRoutine::Fanout;
        default: return plain ? RecvRoutine::MpscPod : RecvRoutine::MpscSerde;
    }
}

RingTopic::RingTopic(std::string name, std::shared_ptr<ShmRegion> region, const TopicTypeInfo& type,
                     uint64_t slot_size)
    : name_(std::move(name)),
      region_(std::move(region)),
      epoch_cell_(get_or_create_process_epoch(name_)),
      handle_count_(get_or_create_process_handle_count(name_)),
      metrics_(std::make_shared<TopicMetrics>()),
      type_(&type),
      place_tag_(new_handle_tag()) {
    local_.plain = type.plain ? 1 : 0;
    local_.slot_size = slot_size;
    creation_header_ = reinterpret_cast<TopicHeader*>(region_->base());
    local_.header = creation_header_;
    handle_count_->fetch_add(1, std::memory_order_relaxed);
}

RingTopic::RingTopic(RingTopic&& o) noexcept
    : missed_count(o.missed_count),
      join_position(o.join_position),
      passes_over(o.passes_over),
      last_read(o.last_read),
      stuck_claim(o.stuck_claim),
      claim_watch(o.claim_watch),
      taken_unread(o.taken_unread),
      ring_hold(o.ring_hold),
      last_claim_warning_ms(o.last_claim_warning_ms),
      scratch(std::move(o.scratch)),
      name_(std::move(o.name_)),
      region_(std::move(o.region_)),
      epoch_cell_(std::move(o.epoch_cell_)),
      handle_count_(std::move(o.handle_count_)),
      metrics_(std::move(o.metrics_)),
      type_(o.type_),
      fanout_state_(o.fanout_state_),
      fanout_retry_ms_(o.fanout_retry_ms_),
      fanout_(std::move(o.fanout_)),
      attach_failure_(std::move(o.attach_failure_)),
      open_failure_(std::move(o.open_failure_)),
      spill_pool_(std::move(o.spill_pool_)),
      fanout_spills_(std::move(o.fanout_spills_)),
      send_routine_(o.send_routine_),
      recv_routine_(o.recv_routine_),
      send_switch_(o.send_switch_),
      local_(o.local_),
      creation_header_(o.creation_header_),
      unsettled_since_ms_(o.unsettled_since_ms_),
      fanout_exit_head_(o.fanout_exit_head_),
      keeps_newest_(o.keeps_newest_),
      reads_beside_(o.reads_beside_),
      reads_latest_(o.reads_latest_),
      files_kept_here_(o.files_kept_here_),
      place_tag_(o.place_tag_) {
    o.fanout_state_ = FanoutState::None;
}

RingTopic::~RingTopic() {
    if (!region_) return;  // moved from
    // Acquire-release: the windows the process's other handles left before
    // they dropped are in place when the last one settles them.
    const bool last_here = handle_count_->fetch_sub(1, std::memory_order_acq_rel) == 1;
    dispatch::let_go_on_leaving(*this);
    detach_fanout();
    fanout_.reset();  // gives up its endpoints
    // The handle writes nothing more: its place goes back to the topic, and
    // its roles leave the counts. The topic then takes the mode they call for
    // (the last of two subscribers: from broadcast or fan-out to the single
    // consumer's), which this process's other handles are told of at once.
    if (local_.participant_slot >= 0) {
        const auto slot = static_cast<uint8_t>(local_.participant_slot);
        const bool held = header().place_held_by(slot, place_tag_);
        header().leave_place(slot, place_tag_);
        if (held) {
            if (const uint64_t e = migrate_to_counted_mode(header())) raise_epoch(*epoch_cell_, e);
        }
    }
    notify_topic_lifecycle(TopicDroppedEvent{name_});
    // The spill pool goes first: while this handle still holds the topic, a
    // pool with allocated slots stays (its spilled messages may be unread).
    spill_pool_.reset();
    // The last holder of the topic file in any process removes it; once it
    // is gone, so are a pool of the topic's name, the fan-out region and the
    // lock files of fan-out endpoints that nobody holds any more (those a
    // killed participant held last: a subscriber takes the region whatever
    // the mode, and the topic's other handles may never have).
    region_.reset();
    struct stat st {};
    const bool gone = ::lstat(sys::topic_shm_path(name_).c_str(), &st) != 0;
    // What the process's handles sent stays for the receivers of other
    // processes while the topic lives.
    if (last_here) settle_left_windows(name_, gone);
    if (gone) {
        remove_abandoned_fanout_region(name_);
        remove_abandoned_pool(name_);
        remove_abandoned_fanout_locks(name_);
    }
}

bool RingTopic::header_geometry_valid() const {
    return ring_geometry_valid_for(RingGeometry::read(header()), type_->plain, type_->size, region_->len());
}

void RingTopic::point_ring_addresses() noexcept {
    auto* b = region_->base();
    local_.header = reinterpret_cast<TopicHeader*>(b);
    // The adopted geometry's layout: another process may have changed the
    // shared one since, to something this mapping cannot hold.
    point_slot_addresses(local_, b);
    ClaimLine* line =
        local_.participant_slot >= 0 ? &claim_lines(*local_.header)[local_.participant_slot] : &g_nobodys_line;
    if (local_.line != line) local_.gap_noted_for = 0;
    local_.line = line;
    local_.placing = &line->placing;
    local_.reading = &line->reading;
    local_.withdrawn = &line->withdrawn;
}

void RingTopic::adopt_header(bool broadcast_resumes_at_head) {
    TopicHeader& h = header();
    const uint64_t old_capacity = local_.capacity;
    const uint64_t own_tail = local_.tail;
    local_.same_process = h.is_same_process() ? 1 : 0;
    // The layout is the type's: a header that says otherwise is not adopted.
    local_.plain = type_->plain ? 1 : 0;
    local_.backend_mode = normalise_mode(h.backend_mode.load(acquire));
    // One snapshot of the geometry words, checked and then adopted whole.
    const RingGeometry g = RingGeometry::read(h);
    if (ring_geometry_valid_for(g, type_->plain, type_->size, region_->len())) {
        local_.slot_size = g.slot_size;
        local_.capacity = g.capacity;
        local_.mask = g.mask;
        local_.co_located = g.co_located;
    }

    local_.head = h.head.load(acquire);
    uint64_t t = h.tail.load(acquire);
    local_.send_tail = t;
    fanout_exit_head_ = h.fanout_exit_head.load(acquire);
    bool keep_position = h.creator_pid.load(std::memory_order_relaxed) != 0 && local_.backend_mode != kModeNone &&
                         (old_capacity == 0 || old_capacity == local_.capacity);
    if (keep_position) {
        local_.tail = std::max(t, local_.tail);
    } else if (broadcast_resumes_at_head && local_.backend_mode == kModePodShm) {
        local_.tail = local_.head;  // a broadcast reader resumes at the newest message
    } else {
        local_.tail = t;
    }
    // A reader of a ring that keeps its newest values stays where it is while
    // the ring still holds that position: the shared tail says where other
    // readers stand, not what this one has read.
    if (newest_reader()) local_.tail = std::clamp(own_tail, dispatch::oldest_held(local_, local_.head), local_.head);
    if (local_.backend_mode == kModeSpmcShm) raise_cursor(h.tail, local_.tail);
    point_ring_addresses();
}

void RingTopic::sync_local_and_point() { adopt_header(true); }

TResult<void> RingTopic::ensure_role(bool publisher) {
    const uint8_t wanted = publisher ? kRolePublisher : kRoleSubscriber;
    if (local_.role & wanted) return {};

    // A subscriber of a serialized topic holds its fan-out endpoint before it
    // counts as a subscriber: a publisher that writes to the fan-out region
    // (the topic may move there at any time, once a second subscriber
    // joins) then writes to this one too, even before this handle has
    // noticed the switch. Its receives read the endpoint's channels beside
    // the ring (recv_once), so no message sent after it subscribed is lost
    // when the mode changes. A scheduler's control topic (a kind of its own)
    // is left out: the scheduler is its one subscriber, and a run that ends
    // removes the topic's files by name, however it ends.
    const bool fanout_subscriber =
        !publisher && !type_->plain && header().kind.load(std::memory_order_relaxed) == 0;
    // One whose region cannot be had, or whose endpoint cannot be claimed for
    // want of a resource, is not subscribed (the call that met it says why):
    // it would receive nothing once the topic moves to fan-out.
    if (fanout_subscriber) {
        if (auto claimed = claim_fanout_subscriber(); !claimed.ok()) return claimed;
    }

    // A participant of a process that has ended still counts until it is
    // taken back: a subscriber that came and went would otherwise keep the
    // topic in a mode for two subscribers, and a new one would not be the
    // only subscriber it is.
    header().reap_ended_participants_now(monotonic_ms());
    // Its other role, if it has one, is in its place already (a handle
    // whose place was taken back by its lease takes a new one with both).
    TResult<uint8_t> slot =
        header().register_role(place_roles() | wanted, place_tag_, local_.participant_slot, slot_look(*this));
    if (!slot.ok()) {
        if (fanout_subscriber) dispatch::give_up_subscriber_endpoint(*this);
        note_no_place(publisher ? OpenStage::Publish : OpenStage::Subscribe, false, slot.error());
        return err(std::move(slot).error());
    }
    local_.participant_slot = *slot;
    if (!publisher) stop_point(StopPoint::JoinPlaceTaken);

    TopicHeader& h = header();
    if (local_.is_subscriber()) {
        // A subscriber that now sends too: its reading position stays its
        // own. An epoch it has not followed yet it follows as a subscriber
        // does, counting what it passes over; its sends take the ring's room
        // from the header.
        if (header_epoch_moved()) handle_epoch_change();
        local_.send_tail = h.tail.load(acquire);
        point_ring_addresses();
    } else {
        local_.epoch = h.epoch.load(acquire);
        adopt_header(false);
    }
    // Every message sent from now on takes a position at or after the head
    // just read; the channels of a fan-out subscriber start with the next
    // message too (what they got as it joined was sent before).
    if (!publisher) join_position = local_.head;
    if (fanout_subscriber && fanout_ && fanout_->subscriber()) {
        fanout_->start_at_next_messages();
        dispatch::took_subscriber_endpoint(*this, *fanout_);  // the records it passed over go back
    }
    local_.role |= wanted;
    if (!publisher) stop_point(StopPoint::JoinPositionTaken);

    notify_topic_lifecycle(TopicRoleRegisteredEvent{publisher, local_.plain == 1, type_->fingerprint, type_->size, name_});

    // A new reader of a ring that keeps its newest values starts with every
    // message the ring still holds, wherever other readers stand.
    if (newest_reader()) local_.tail = dispatch::oldest_held(local_, local_.head);
    const uint64_t start_tail = local_.tail;
    // A late subscriber starts at most one ring behind.
    if (!publisher && local_.capacity != 0 && local_.head - local_.tail > local_.capacity) {
        local_.tail = local_.head - local_.capacity;
        raise_cursor(h.tail, local_.tail);
    }

    // Catch up with an epoch that moved while the role was claimed: a
    // subscriber (a publisher that also receives too) as it follows every
    // epoch from its join on, its reading position its own.
    uint64_t e = h.epoch.load(acquire);
    if (e != local_.epoch && local_.is_subscriber()) {
        handle_epoch_change();
    } else if (e != local_.epoch) {
        for (int i = 0; i < 5; ++i) {
            local_.epoch = e;
            sync_local_and_point();
            uint64_t again = header().epoch.load(acquire);
            if (again == e) break;
            e = again;
        }
        detach_fanout();
        initialize_backend();
        notify_epoch_change(name_, e);
        raise_epoch(*epoch_cell_, e);
    }

    // A new publisher never waits for a holder of the migration lock (a
    // program stopped as it holds it keeps it for up to 5 s): the routines
    // of every mode but the one-producer one serve any number of publishers
    // and every subscriber there is, so it sends in the mode the header has
    // (a publisher changes the mode the counts call for only between modes
    // whose routines are the same, and a subscriber taken back with its
    // claim leaves one for more subscribers). The mode its claim calls for
    // is committed by the holder, or by whoever takes the holding over,
    // both of which read the counts as they commit.
    const uint8_t mode = normalise_mode(h.backend_mode.load(acquire));
    if (mode != optimal_backend_mode(h)) run_migration_check(!publisher || mode == kModeSpmcShm);
    // A subscriber left in a mode of one consumer beside another subscriber
    // (the topic's mode could not move) reads beside that consumer.
    if (!publisher) {
        const uint8_t now = local_.backend_mode;
        reads_beside_ = (now == kModeNone || now == kModeMpscShm || now == kModeSpscShm) &&
                        h.subscriber_count.load(acquire) > 1;
    }
    initialize_backend();
    // A new subscriber of a fan-out topic starts with the next message: in
    // the ring too, which it reads for what publishers that have not yet
    // followed the switch still place there.
    if (!publisher && fanout_state_ == FanoutState::Attached) {
        local_.tail = std::max(local_.tail, join_position);
    } else if (!publisher && recv_routine_ == RecvRoutine::MpscSerde) {
        // The only subscriber of a serialized topic starts with what its ring
        // still holds from where the topic's subscribers stand: a message of
        // that run it does not get counts as missed, as a later one does.
        join_position = std::min(join_position, local_.tail);
    }
    // Such a reader follows the epochs above by moving to the oldest message
    // the ring still holds: what it passed over that was sent after it
    // joined was written over before it could read it.
    if (newest_reader()) count_missed(start_tail, local_.tail);
    if (!publisher) note_reading();
    local_.op_counter = 3;  // the first operation compares the header epoch
    // A publisher that joins a topic in fan-out mode without the region or
    // its endpoint, for want of a resource, says so with its first send; its
    // later sends go to the ring, which fan-out subscribers read too (and
    // which then lets its oldest message go when full, see
    // sends_beside_fanout), until a later epoch finds both.
    if (publisher) {
        if (auto claimed = claim_fanout_publisher(); !claimed.ok()) return claimed;
    }
    return {};
}

bool RingTopic::take_place_again_if_lost(bool publisher) {
    TopicHeader& h = header();
    const int32_t slot = local_.participant_slot;
    if (slot >= 0 && h.place_held_by(static_cast<uint8_t>(slot), place_tag_)) return true;
    TResult<uint8_t> again = h.register_role(place_roles(), place_tag_, -1, slot_look(*this));
    local_.participant_slot = again.ok() ? *again : -1;
    // Its claim line from now on: the new place's, or nobody's.
    point_ring_addresses();
    if (!again.ok()) {
        note_no_place(publisher ? OpenStage::Publish : OpenStage::Receive, true, again.error());
        return false;
    }
    note_reading();
    // Its roles count again: the mode follows the counts.
    if (normalise_mode(h.backend_mode.load(acquire)) != optimal_backend_mode(h)) run_migration_check(false);
    return true;
}

bool RingTopic::hold_latest_place() {
    // A subscriber is counted as one already. A publisher's place takes the
    // role of reading the newest message beside its own, so that it counts
    // as a subscriber whichever of its calls came first.
    if ((local_.role & kRoleSubscriber) != 0) return true;
    if (reads_latest_) {
        if (!keep_place(false)) return false;
        // Where a lease alone keeps a place, reading keeps it, as sending
        // and receiving do.
        if (local_.header->leases_renewed_as_used()) refresh_lease_if_due();
        return true;
    }
    TopicHeader& h = header();
    // As for a role: a place of a process that has ended is taken back
    // first.
    h.reap_ended_participants_now(monotonic_ms());
    // With the roles the handle has: where its own place was taken back
    // meanwhile, the place it gets instead holds them all.
    TResult<uint8_t> slot =
        h.register_role(place_roles() | kRoleLatestReader, place_tag_, local_.participant_slot, slot_look(*this));
    if (!slot.ok()) {
        note_no_place(OpenStage::Subscribe, false, slot.error());
        return false;
    }
    local_.participant_slot = *slot;
    reads_latest_ = true;
    point_ring_addresses();
    return true;
}

TResult<void> RingTopic::claim_fanout_publisher() {
    const uint8_t m = header().backend_mode.load(acquire);
    if (m != kModeFanoutLegacy && m != kModeFanoutShm) return {};
    if (fanout_state_ == FanoutState::Attached) return {};  // with its endpoint (initialize_backend)
    if (attach_failure_ && is_resource_failure(*attach_failure_))
        return region_failure(OpenStage::Publish, *attach_failure_);
    // Its endpoint could not be claimed: raised for want of a resource (with
    // all 16 live, nothing is: the ring carries its messages all the same).
    if (fanout_ && !fanout_->publisher()) return endpoint_claim_failure(OpenStage::Publish);
    return {};
}

bool RingTopic::sends_beside_fanout() const noexcept {
    if (send_routine_ == SendRoutine::Fanout || send_routine_ == SendRoutine::Uninitialized) return false;
    const uint8_t m = header().backend_mode.load(acquire);
    return m == kModeFanoutLegacy || m == kModeFanoutShm;
}

TResult<void> RingTopic::region_failure(OpenStage stage, const TavikError& e) {
    note_open_failure(stage, "its fan-out region could not be opened", e);
    return err(e);
}

TResult<void> RingTopic::endpoint_claim_failure(OpenStage stage) {
    const auto& failure = fanout_->endpoint_open_failure();
    if (!failure || !sys::is_resource_error(failure->code())) return {};
    const TavikError e = endpoint_failure(*failure);
    note_open_failure(stage, "its fan-out endpoint could not be claimed", e);
    return err(e);
}

void RingTopic::note_open_failure(OpenStage stage, std::string what, const TavikError& cause) {
    if (!open_failure_) open_failure_ = OpenFailure{stage, TavikError::context(std::move(what), cause)};
}

void RingTopic::note_no_place(OpenStage stage, bool lost, const TavikError& cause) {
    const uint32_t held = header().places_held_here();
    note_open_failure(stage,
                      fmt::format("{} ({} per topic, one for each Topic that sends or receives; {} of them held by "
                                  "this program; a later call tries again)",
                                  lost ? "its participant place was taken back after its lease and no free one is left"
                                       : "no free participant place",
                                  kParticipantSlotCount, held),
                      cause);
}

void RingTopic::initialize_backend() {
    const uint64_t now = monotonic_ms();
    bool look_again;
    switch (fanout_state_) {
        case FanoutState::Attached:
            // A subscriber that now publishes too claims its publisher endpoint.
            look_again = local_.backend_mode != kModeFanoutShm || (local_.is_publisher() && !fanout_->publisher());
            break;
        case FanoutState::Unavailable:
            if (local_.backend_mode <= kModeFanoutLegacy) {
                uint8_t m = header().backend_mode.load(acquire);
                bool fanout_mode = m == kModeFanoutLegacy || m == kModeFanoutShm;
                look_again = fanout_mode && now >= fanout_retry_ms_;
            } else {
                look_again = true;
            }
            break;
        default:
            look_again = true;
    }

    if (look_again) {
        uint8_t m = header().backend_mode.load(acquire);
        uint8_t derived = kModeNone;
        bool attached = false;
        if (m >= kModePodShm && m <= kModeSpscShm) {
            derived = m;
        } else if (m == kModeFanoutLegacy || m == kModeFanoutShm) {
            bool too_large = type_->plain && type_->size > kFanoutMaxPlainSize;
            TResult<void> region = too_large ? TResult<void>{} : attach_fanout();
            // A publisher writes to the region through an endpoint of its
            // own: one that cannot claim it sends through the ring, as one
            // without the region does (see claim_fanout_publisher).
            if (!too_large && region.ok() && (!local_.is_publisher() || fanout_->claim_publisher(name_))) {
                local_.backend_mode = kModeFanoutShm;
                fanout_state_ = FanoutState::Attached;
                attached = true;
            } else {
                if (!too_large && !region.ok())
                    diag::log(diag::Level::Warning, "tavik::topic",
                              "FanoutShm init failed for '{}', falling back to SpscShm: {}", name_,
                              region.error().to_string());
                local_.backend_mode = kModeSpscShm;
                fanout_retry_ms_ = now > UINT64_MAX - kFanoutRetryMs ? UINT64_MAX : now + kFanoutRetryMs;
                derived = kModeFanoutShm;
            }
        }
        if (!attached) {
            detach_fanout();
            fanout_state_ = FanoutState::Unavailable;
            if (local_.backend_mode == kModeFanoutShm) local_.backend_mode = derived;
            point_ring_addresses();
        }
    }

    const SendRoutine before = send_routine_;
    send_routine_ = select_send_routine(local_.backend_mode, local_.role, local_.plain == 1);
    recv_routine_ = select_recv_routine(local_.backend_mode, local_.role, local_.plain == 1);
    if (keeps_newest_) {
        if (recv_routine_ == RecvRoutine::MpscPod) recv_routine_ = RecvRoutine::NewestPod;
        if (recv_routine_ == RecvRoutine::PodBroadcast) recv_routine_ = RecvRoutine::NewestBroadcastPod;
    }
    if (reads_beside_) {
        if (recv_routine_ == RecvRoutine::MpscPod || recv_routine_ == RecvRoutine::NewestPod)
            recv_routine_ = RecvRoutine::BesidePod;
        if (recv_routine_ == RecvRoutine::MpscSerde) recv_routine_ = RecvRoutine::BesideSerde;
    }
    const bool single_consumer = recv_routine_ == RecvRoutine::MpscPod || recv_routine_ == RecvRoutine::MpscSerde ||
                                 recv_routine_ == RecvRoutine::NewestPod;
    local_.frees_read_places = single_consumer ? 1 : 0;
    pace_send_switch(before);
}

void RingTopic::pace_send_switch(SendRoutine before) noexcept {
    send_switch_ = SendSwitch::None;
    // Only where subscribers read both the ring and their channels (see
    // ensure_role): serialized topics other than a scheduler's control topic.
    if (type_->plain || !local_.is_publisher() || !fanout_ || header().kind.load(std::memory_order_relaxed) != 0)
        return;
    if (send_routine_ == SendRoutine::Fanout && (before == SendRoutine::MpSerde || before == SendRoutine::SpSerde)) {
        // Through the ring, beside the channels, until it may change.
        send_routine_ = SendRoutine::MpSerde;
        send_switch_ = SendSwitch::ToChannels;
        settle_send_routine();
    } else if (send_routine_ != SendRoutine::Fanout && before == SendRoutine::Fanout && fanout_->publisher() &&
               fanout_->has_unread_messages(*fanout_->publisher())) {
        send_routine_ = SendRoutine::Fanout;
        send_switch_ = SendSwitch::ToRing;
    }
}

void RingTopic::settle_send_routine() noexcept {
    if (send_switch_ == SendSwitch::ToChannels) {
        // After this handle's last ring message: either a migration that
        // takes the lock from now on reads a head above it (the fence pairs
        // with the one a migration makes before it reads the head), or this
        // handle sees the lock taken, or the epoch that migration committed.
        std::atomic_thread_fence(std::memory_order_seq_cst);
        const TopicHeader& h = header();
        if (h.migration_lock.load(acquire) != 0 || h.epoch.load(acquire) != local_.epoch) return;
        send_routine_ = SendRoutine::Fanout;
    } else if (send_switch_ == SendSwitch::ToRing) {
        if (fanout_->has_unread_messages(*fanout_->publisher())) return;
        send_routine_ = select_send_routine(local_.backend_mode, local_.role, false);
    }
    send_switch_ = SendSwitch::None;
}

void RingTopic::settle_beside_reading() noexcept {
    if (!reads_beside_) return;  // it followed a new epoch meanwhile
    TopicHeader& h = header();
    if (h.subscriber_count.load(acquire) <= 1) {
        // The topic's only subscriber now: its consumer, from where it reads.
        reads_beside_ = false;
        initialize_backend();
        return;
    }
    if (!migration_lock_busy(h) && normalise_mode(h.backend_mode.load(acquire)) != optimal_backend_mode(h)) {
        BackendMigrator migrator(h);
        if (migrator.migrate_to_optimal().result == MigrationResult::Migrated)
            metrics_->migrations.fetch_add(1, std::memory_order_relaxed);
        if (header_epoch_moved()) handle_epoch_change();
        return;
    }
    if (const std::optional<uint64_t> read = lowest_reading(h)) raise_cursor(h.tail, std::min(*read, local_.tail));
}

void RingTopic::refresh_lease_if_due() noexcept {
    if (local_.participant_slot < 0) return;
    TopicHeader& h = header();
    uint32_t lease = h.lease_ms.load(acquire);
    auto& deadline = h.participants[local_.participant_slot].deadline_ms;
    uint64_t d = deadline.load(acquire);
    uint64_t now = monotonic_ms();
    uint64_t half = lease == 0 ? 2500 : lease / 2;
    uint64_t renew_from = now > UINT64_MAX - half ? UINT64_MAX : now + half;
    if (d != 0 && renew_from < d) return;
    uint64_t full = lease == 0 ? kDefaultLeaseMs : lease;
    // Pairs with the acquire load of the deadline by reapers.
    deadline.store(now > UINT64_MAX - full ? UINT64_MAX : now + full, release);
}

void RingTopic::look_at_counts() {
    TopicHeader& h = header();
    h.reap_dead_participants_throttled(monotonic_ms());
    if (migrate_to_counted_mode(h) != 0) metrics_->migrations.fetch_add(1, std::memory_order_relaxed);
    if (header_epoch_moved()) handle_epoch_change();
}

void RingTopic::note_held_migration_lock() noexcept {
    TopicHeader& h = header();
    if (!migration_lock_busy(h)) {
        unsettled_since_ms_ = 0;
        return;
    }
    const uint64_t now = monotonic_ms();
    if (unsettled_since_ms_ == 0 || unsettled_since_ms_ > now) {
        unsettled_since_ms_ = std::max<uint64_t>(now, 1);
        return;
    }
    if (now - unsettled_since_ms_ < kJudgeLockHolderEveryMs) return;
    unsettled_since_ms_ = now;
    free_abandoned_migration_lock(h, name_, region_->fd(), region_->path());
}

bool RingTopic::hold_spill_pool() {
    if (spill_pool_) return true;
    auto pool = get_or_create_pool(name_);
    if (!pool.ok()) {
        if (is_resource_failure(pool.error()))
            note_open_failure(OpenStage::Receive, "the pool of its spilled messages could not be opened", pool.error());
        return false;
    }
    spill_pool_ = std::move(pool).value();
    spill_pool_->serve_ring_records();
    return true;
}

void RingTopic::run_migration_check(bool wait) {
    TopicHeader& h = header();
    BackendMigrator migrator(h);
    // Jitter for the pauses between attempts, from an address on the stack.
    uint64_t r = (reinterpret_cast<uintptr_t>(&migrator) * 0x9E3779B97F4A7C15ULL) >> 32;
    auto adopt_epoch = [&](uint64_t e) {
        // A subscriber follows it as it follows every epoch, its reading
        // position its own (it may be joining: see ensure_role).
        if (local_.is_subscriber()) {
            handle_epoch_change();
            return;
        }
        local_.epoch = e;
        sync_local_and_point();
        notify_epoch_change(name_, e);
        raise_epoch(*epoch_cell_, e);
    };
    for (int attempt = 1; attempt <= 5; ++attempt) {
        if (migrator.is_optimal()) break;
        if (attempt >= 3) {
            uint64_t base = 200ULL << (attempt - 3);
            pause_ns(base + r % base);
        }
        MigrationOutcome out = migrator.migrate_to_optimal();
        if (out.result == MigrationResult::Migrated) {
            metrics_->migrations.fetch_add(1, std::memory_order_relaxed);
            adopt_epoch(out.epoch);
            break;
        }
        if (out.result == MigrationResult::AlreadyOptimal) break;
        // Another participant migrates: wait for it (one that has ended
        // loses the lock at once).
        const bool free =
            wait_for_migration_lock(h, wait ? kMigrationWaitMs : 0, name_, region_->fd(), region_->path());
        uint64_t e = h.epoch.load(acquire);
        if (e != local_.epoch) adopt_epoch(e);
        if (!wait && !free) break;
        if (attempt == 5 && !migrator.is_optimal()) pause_ns(1600 + r % 1600);
    }
    local_.backend_mode = normalise_mode(h.backend_mode.load(acquire));
    initialize_backend();
    local_.op_counter = 3;
}

TResult<void> RingTopic::attach_fanout(uint64_t capacity) {
    if (fanout_) return {};
    if (capacity == 0) capacity = local_.capacity != 0 ? local_.capacity : header().capacity.load(acquire);
    auto ring = ShmFanoutRing::open(name_, type_->size, type_->plain, capacity);
    if (!ring.ok()) {
        attach_failure_ = ring.error();
        return err(std::move(ring).error());
    }
    attach_failure_.reset();
    fanout_ = std::make_unique<ShmFanoutRing>(std::move(ring).value());
    if (files_kept_here_) fanout_->region().keep_from_fork_children();
    return {};
}

void RingTopic::keep_files_from_fork_children() noexcept {
    files_kept_here_ = true;
    region_->keep_from_fork_children();
    if (fanout_) fanout_->region().keep_from_fork_children();
}

void RingTopic::detach_fanout() noexcept {
    if (fanout_state_ != FanoutState::Attached) return;
    // The region and the endpoints stay with the handle: messages written to
    // its channels before a publisher followed a switch back to the ring are
    // still read from them, and a publisher's channels stay readable while
    // it lives.
    fanout_state_ = FanoutState::Unavailable;
}

TResult<void> RingTopic::claim_fanout_subscriber() {
    if (type_->plain) return {};
    // Before the role is claimed the handle has no geometry of its own yet:
    // the header's, once checked.
    uint64_t capacity = local_.capacity;
    if (capacity == 0) {
        const RingGeometry g = RingGeometry::read(header());
        if (!ring_geometry_valid_for(g, type_->plain, type_->size, region_->len())) return {};
        capacity = g.capacity;
    }
    // A subscription whose region cannot be had would receive nothing once
    // the topic fans out: refused, with the cause; so is one whose endpoint
    // cannot be claimed for want of a resource. With all 16 endpoints live,
    // the fan-out receive claims again, and warns, should the topic move to
    // fan-out.
    if (auto attached = attach_fanout(capacity); !attached.ok())
        return region_failure(OpenStage::Subscribe, attached.error());
    if (fanout_->register_subscriber_locked(name_)) {
        dispatch::took_subscriber_endpoint(*this, *fanout_);
        return {};
    }
    return endpoint_claim_failure(OpenStage::Subscribe);
}

}  // namespace tavik
