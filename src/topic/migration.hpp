// Backend mode selection and migration.
//
// The header's backend mode follows its participant counts: one publisher and
// one subscriber run the single-consumer protocol (SpscShm), several
// publishers with at most one subscriber MpscShm, several subscribers of plain
// values a broadcast ring (PodShm) and of serialized values a fan-out region
// (FanoutShm). When the counts change, one participant takes the header's
// migration lock, commits the new mode and raises the epoch; every other
// handle notices the new epoch and re-derives its geometry and routines.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include "topic/header.hpp"
#include "topic/migration_lock.hpp"

namespace tavik {

enum class MigrationResult : uint8_t {
    Migrated = 0,        // committed; see `epoch`
    AlreadyOptimal = 1,
    LockHeld = 2,        // another participant holds the migration lock
    LostRace = 3,        // the lock was taken between the check and the claim
};

struct MigrationOutcome {
    MigrationResult result;
    uint64_t epoch = 0;  // the new epoch when migrated
};

// The mode the header's counts and layout call for.
uint8_t optimal_backend_mode(const TopicHeader& h) noexcept;

// Moves the topic to the mode its counts call for when they call for
// another one (a participant left, or was taken back once its process
// ended): nothing while the migration lock is held (its holder commits the
// mode the counts call for as it commits), nor when no participant is left
// to use the topic. The new epoch, or 0 when nothing was committed here.
uint64_t migrate_to_counted_mode(TopicHeader& h) noexcept;

// The lowest ring position a live subscriber reads next, as the claim lines
// of their participant slots say (ClaimLine::reading), and never past the
// head: nothing when there is no subscriber, or when one has not said where
// it reads or a slot is being claimed or taken back (its holder is not
// known yet).
std::optional<uint64_t> lowest_reading(const TopicHeader& h) noexcept;

// Commits under `holding` of the migration lock, taken when the epoch read
// `epoch_at_take`: the mode the counts call for, the change time and the
// next epoch, then gives the lock back. Each write is fenced (see
// migration_lock.hpp), so a holder whose holding was taken over commits
// nothing the one that took it over did not. The new epoch, or 0 when the
// holding was taken over.
uint64_t commit_under_migration_lock(TopicHeader& h, uint64_t holding, uint64_t epoch_at_take) noexcept;

class BackendMigrator {
public:
    explicit BackendMigrator(TopicHeader& header, uint32_t spin_count = 1000) noexcept
        : header_(&header), spin_count_(spin_count) {}
    // Gives back a lock it still holds.
    ~BackendMigrator() { unlock(); }
    BackendMigrator(const BackendMigrator&) = delete;
    BackendMigrator& operator=(const BackendMigrator&) = delete;

    bool is_optimal() const noexcept;
    MigrationOutcome migrate_to_optimal() noexcept;

    // Geometry changes (a slot-size growth) run under the same lock as
    // migrations. Takes the lock, waiting up to kChangeWaitMs for its holder
    // (one that has ended loses it at once): false when a holder kept it.
    // `topic` names the topic in the line of a takeover.
    static constexpr uint64_t kChangeWaitMs = 5;
    // `fd` and `path`: the topic file (see take_migration_lock).
    bool lock_for_change(std::string_view topic = {}, int fd = -1, const std::filesystem::path& path = {}) noexcept;
    // Makes the lock lock_for_change took a change of the ring itself (see
    // RingChange: its holder is then waited for while it lives), the topic
    // file being at `path` and described by `fd`. False when it cannot be
    // (the lock is then still held, and given back as usual).
    bool change_ring(const std::filesystem::path& path, int fd) noexcept;
    // Whether the lock lock_for_change took is still this migrator's (not
    // taken over): checked before each write made under it.
    bool holds_lock() const noexcept;
    // Gives back the lock lock_for_change took, committing nothing.
    void unlock() noexcept;
    // Lets operations in flight finish (the pause of a migration).
    void quiesce() const noexcept;
    // Commits under the held lock (commit_under_migration_lock): the optimal
    // mode, the change time and a new epoch, then releases the lock. Returns
    // the new epoch, or 0 when the lock was taken over meanwhile.
    uint64_t commit_and_unlock() noexcept;

private:
    TopicHeader* header_;
    uint32_t spin_count_;
    uint64_t holding_ = 0;        // the lock's holding while this migrator holds it
    uint64_t epoch_at_take_ = 0;  // the epoch when it took the lock
    // While the holding changes the ring (change_ring); given up after the
    // lock (the members outlive the destructor's unlock).
    std::unique_ptr<RingChange> ring_change_;
};

}  // namespace tavik
