#include "topic/migration.hpp"

#include <sched.h>

#include <chrono>
#include <utility>

#include "topic/local_state.hpp"
#include "topic/migration_lock.hpp"
#include "topic/mono_time.hpp"

namespace tavik {

namespace {
constexpr auto acquire = std::memory_order_acquire;
constexpr auto release = std::memory_order_release;

bool is_fanout(uint8_t mode) noexcept { return normalise_mode(mode) == kModeFanoutShm; }

// Commits the mode the counts call for as the header's mode under the
// migration lock's `holding`, while it is still held. A commit that leaves
// a fan-out mode first notes the head where the ring takes over again
// (TopicHeader::fanout_exit_head). The head is read after a fence that pairs
// with the one a publisher makes before it moves from the ring to the
// channels (RingTopic::settle_send_routine): either that publisher saw the
// lock taken, or every ring message it placed before its first channel
// message lies below the head noted here. False when the holding was taken
// over.
bool commit_mode(TopicHeader& h, uint64_t holding) noexcept {
    const uint8_t target = optimal_backend_mode(h);
    if (is_fanout(h.backend_mode.load(acquire)) && !is_fanout(target)) {
        std::atomic_thread_fence(std::memory_order_seq_cst);
        const uint64_t head = h.head.load(acquire);
        if (!holds_migration_lock(h, holding)) return false;
        h.fanout_exit_head.store(head, release);  // pairs with the acquire load after the epoch
    }
    if (!holds_migration_lock(h, holding)) return false;
    h.backend_mode.store(target, release);
    return true;
}

uint64_t now_ns() noexcept {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}
}  // namespace

uint64_t commit_under_migration_lock(TopicHeader& h, uint64_t holding, uint64_t epoch_at_take) noexcept {
    // Each release store pairs with the acquire loads of the mode, the change
    // time and the epoch by every handle's epoch check.
    if (!commit_mode(h, holding) || !holds_migration_lock(h, holding)) return 0;
    h.last_change_ms.store(monotonic_ms(), release);
    uint64_t epoch = epoch_at_take;
    if (!holds_migration_lock(h, holding) ||
        !h.epoch.compare_exchange_strong(epoch, epoch_at_take + 1, std::memory_order_acq_rel, acquire))
        return 0;
    release_migration_lock(h, holding);
    return epoch_at_take + 1;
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

bool BackendMigrator::lock_for_change(std::string_view topic) noexcept {
    if (holding_ == 0) {
        holding_ = take_migration_lock(*header_, kChangeWaitMs, topic);
        epoch_at_take_ = header_->epoch.load(acquire);
    }
    return holding_ != 0;
}

bool BackendMigrator::holds_lock() const noexcept { return holds_migration_lock(*header_, holding_); }

void BackendMigrator::unlock() noexcept { release_migration_lock(*header_, std::exchange(holding_, 0)); }

uint64_t BackendMigrator::commit_and_unlock() noexcept {
    return commit_under_migration_lock(*header_, std::exchange(holding_, 0), epoch_at_take_);
}

}  // namespace tavik
