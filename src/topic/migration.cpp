#include "topic/migration.hpp"

#include <sched.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <utility>

#include "topic/local_state.hpp"
#include "topic/migration_lock.hpp"
#include "topic/mono_time.hpp"
#include "topic/stop_point.hpp"

namespace tavik {

namespace {
constexpr auto acquire = std::memory_order_acquire;

bool is_fanout(uint8_t mode) noexcept { return normalise_mode(mode) == kModeFanoutShm; }

uint64_t now_ns() noexcept {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}
}  // namespace

uint64_t commit_under_migration_lock(TopicHeader& h, uint64_t holding, uint64_t epoch_at_take) noexcept {
    // The values raised are worked out before the holder looks whether it
    // still holds the lock (see migration_lock.hpp). Each write pairs with
    // the acquire loads of the mode, the exit head and the epoch by every
    // handle's epoch check.
    const uint8_t target = optimal_backend_mode(h);
    const uint64_t now = monotonic_ms();
    // A commit that leaves a fan-out mode first notes the head where the
    // ring takes over again (TopicHeader::fanout_exit_head). The head is
    // read after a fence that pairs with the one a publisher makes before it
    // moves from the ring to the channels (RingTopic::settle_send_routine):
    // either that publisher saw the lock taken, or every ring message it
    // placed before its first channel message lies below the head noted here.
    if (is_fanout(h.backend_mode.load(acquire)) && !is_fanout(target)) {
        std::atomic_thread_fence(std::memory_order_seq_cst);
        if (!raise_exit_head_under_migration_lock(h, holding, h.head.load(acquire))) return 0;
    }
    // A commit that leaves the broadcast mode, whose readers keep their
    // positions to themselves and whose publishers never look at the tail,
    // sets the tail to where the live subscriber furthest behind reads (as
    // far as the ring still holds it): the publishers of the mode it enters
    // judge the ring's room by it, before the subscribers follow the new
    // epoch and after, so that none writes over a place a subscriber has
    // not read (one behind where a broadcast reader that came first has
    // raised the tail, say), and a subscriber that has ended holds nothing
    // back.
    if (normalise_mode(h.backend_mode.load(acquire)) == kModePodShm && target != kModePodShm) {
        if (const std::optional<uint64_t> read = lowest_reading(h)) {
            const uint64_t head = h.head.load(acquire);
            const uint64_t capacity = h.capacity.load(acquire);
            const uint64_t held_from = head > capacity ? head - capacity : 0;
            if (!set_tail_under_migration_lock(h, holding, std::max(*read, held_from))) return 0;
        }
    }
    if (!store_mode_under_migration_lock(h, holding, target)) return 0;
    if (!raise_change_time_under_migration_lock(h, holding, now)) return 0;
    if (!holds_migration_lock(h, holding)) return 0;
    stop_point(StopPoint::CommitEpoch);
    // From the epoch found when the lock was taken, which a takeover's
    // commit moves; one a holder that lost its holding moved meanwhile (by
    // the same step, before that commit) is moved on from.
    uint64_t e = epoch_at_take;
    while (!h.epoch.compare_exchange_strong(e, e + 1, std::memory_order_acq_rel, acquire)) {
        if (!holds_migration_lock(h, holding)) return 0;
    }
    release_migration_lock(h, holding);
    return e + 1;
}

std::optional<uint64_t> lowest_reading(const TopicHeader& h) noexcept {
    std::optional<uint64_t> lowest;
    const ClaimLine* lines = claim_lines(h);
    for (size_t i = 0; i < kParticipantSlotCount; ++i) {
        const ParticipantSlot& p = h.participants[i];
        const uint8_t state = p.state.load(acquire);
        if (state == kParticipantClaiming) return std::nullopt;
        if (state != kParticipantActive || (p.roles.load(acquire) & kRoleSubscriber) == 0) continue;
        const uint64_t reading = lines[i].reading.load(acquire);
        if (reading == 0) return std::nullopt;
        lowest = std::min(lowest.value_or(UINT64_MAX), reading - 1);
    }
    if (lowest) lowest = std::min(*lowest, h.head.load(acquire));
    return lowest;
}

uint8_t optimal_backend_mode(const TopicHeader& h) noexcept {
    uint32_t p = h.publisher_count.load(acquire);
    uint32_t s = h.subscriber_count.load(acquire);
    bool plain = h.layout.load(acquire) == kLayoutPlain;
    if (p == 0 && s == 0) return kModeNone;
    if (p <= 1 && s <= 1) return kModeSpscShm;
    if (s <= 1) return kModeMpscShm;
    return plain ? kModePodShm : kModeFanoutShm;
}

uint64_t migrate_to_counted_mode(TopicHeader& h) noexcept {
    const uint8_t target = optimal_backend_mode(h);
    if (target == kModeNone || migration_lock_busy(h)) return 0;
    const uint8_t current = h.backend_mode.load(acquire);
    // Mode 8 is never optimal, so it is never left in place.
    if (current != kModeSpmcShm && normalise_mode(current) == target) return 0;
    BackendMigrator migrator(h);
    const MigrationOutcome out = migrator.migrate_to_optimal();
    return out.result == MigrationResult::Migrated ? out.epoch : 0;
}

bool BackendMigrator::is_optimal() const noexcept {
    return normalise_mode(header_->backend_mode.load(acquire)) == optimal_backend_mode(*header_);
}

void BackendMigrator::quiesce() const noexcept {
    constexpr uint64_t kLimitNs = 25'000'000;
    const uint64_t start = now_ns();
    for (uint32_t i = 0; i < spin_count_; ++i) {
        std::atomic_thread_fence(std::memory_order_seq_cst);
        __builtin_ia32_pause();
        if ((i & 63) == 63 && now_ns() - start > kLimitNs) return;
    }
    if (now_ns() - start > kLimitNs) return;
    ::sched_yield();
    for (int i = 0; i < 2 && now_ns() - start <= kLimitNs; ++i) ::sched_yield();
}

MigrationOutcome BackendMigrator::migrate_to_optimal() noexcept {
    uint8_t target = optimal_backend_mode(*header_);
    uint8_t current = header_->backend_mode.load(acquire);
    // Mode 8 is never optimal, so it is never left in place.
    if (current != kModeSpmcShm && normalise_mode(current) == target) return {MigrationResult::AlreadyOptimal};
    if (migration_lock_busy(*header_)) return {MigrationResult::LockHeld};
    holding_ = try_take_migration_lock(*header_);
    if (holding_ == 0) return {MigrationResult::LostRace};
    epoch_at_take_ = header_->epoch.load(acquire);

    quiesce();

    // The counts may have changed while the lock was taken and the pause ran
    // (participants registering at the same time): the commit takes the mode
    // they call for now, so that the last commit never leaves a mode chosen
    // for counts that no longer hold.
    const uint64_t epoch = commit_and_unlock();
    // Taken over meanwhile (this process was stopped for a while): the one
    // that took it committed instead.
    if (epoch == 0) return {MigrationResult::LostRace};
    return {MigrationResult::Migrated, epoch};
}

bool BackendMigrator::lock_for_change(std::string_view topic, int fd, const std::filesystem::path& path) noexcept {
    if (holding_ == 0) {
        holding_ = take_migration_lock(*header_, kChangeWaitMs, topic, fd, path);
        epoch_at_take_ = header_->epoch.load(acquire);
    }
    return holding_ != 0;
}

bool BackendMigrator::change_ring(const std::filesystem::path& path, int fd) noexcept {
    if (!ring_change_) ring_change_ = std::make_unique<RingChange>();
    return holding_ != 0 && ring_change_->enter(*header_, holding_, path, fd);
}

bool BackendMigrator::holds_lock() const noexcept { return holds_migration_lock(*header_, holding_); }

void BackendMigrator::unlock() noexcept { release_migration_lock(*header_, std::exchange(holding_, 0)); }

uint64_t BackendMigrator::commit_and_unlock() noexcept {
    return commit_under_migration_lock(*header_, std::exchange(holding_, 0), epoch_at_take_);
}

}  // namespace tavik
