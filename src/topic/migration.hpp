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

#include "topic/header.hpp"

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

class BackendMigrator {
public:
    explicit BackendMigrator(TopicHeader& header, uint32_t spin_count = 1000) noexcept
        : header_(&header), spin_count_(spin_count) {}

    bool is_optimal() const noexcept;
    MigrationOutcome migrate_to_optimal() noexcept;

    // Geometry changes (a slot-size growth) run under the same lock as
    // migrations. Takes the lock, waiting up to 5 ms for its holder and then
    // clearing a lock left by a participant that died holding it.
    bool lock_for_change() noexcept;
    // Lets operations in flight finish (the pause of a migration).
    void quiesce() const noexcept;
    // Commits under the held lock: the optimal mode, the change time and a new
    // epoch, then releases the lock. Returns the new epoch.
    uint64_t commit_and_unlock() noexcept;

private:

    TopicHeader* header_;
    uint32_t spin_count_;
};

}  // namespace tavik
