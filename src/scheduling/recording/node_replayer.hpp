// NodeReplayer: one node's recording loaded for replay, with the position of
// the snapshot whose outputs are injected next.
//
// Two pacings say when snapshots are due:
//   ByTick  (a whole session replayed by its own scheduler): every snapshot
//           whose recorded tick the scheduler has reached, so each message
//           goes out in the tick it was sent in.
//   ByTime  (one node replayed beside live nodes): every snapshot whose
//           recorded time since the snapshot at which pacing started, divided
//           by the replay speed, has passed on the scheduler's clock.
// Due snapshots are taken in order and the position moves past them; after
// the last one nothing more is due. Paced by tick, the scheduler's place is
// its tick count and the set-backs of it its replay made (ReplayPosition):
// a snapshot recorded after fewer set-backs is due whatever the tick, one
// recorded after more is not, so that where the recording's tick count was
// set back, each snapshot still goes out once, in the order recorded.
//
// Seek to a place: the position moves to the first snapshot at it or after
// it; past the last snapshot, to the end (nothing is due any more).
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>

#include "scheduling/recording/recording_file.hpp"
#include "scheduling/recording/recording_records.hpp"
#include "sys/open_file.hpp"
#include "sys/sys_error.hpp"

namespace tavik {

enum class ReplayPacing : uint8_t { ByTick, ByTime };

// Where a replay stands: its tick count, and the set-backs of it the replay
// made (as its session recorded them). Places come in the order a recording
// went through them: after more set-backs is later whatever the tick, and
// after as many, the higher tick is later.
struct ReplayPosition {
    uint64_t tick = 0;
    uint64_t set_backs = 0;

    bool operator==(const ReplayPosition&) const = default;
    std::strong_ordering operator<=>(const ReplayPosition& o) const noexcept {
        if (const auto by_set_backs = set_backs <=> o.set_backs; by_set_backs != 0) return by_set_backs;
        return tick <=> o.tick;
    }
};

// Where the snapshot `s` was recorded.
inline ReplayPosition recorded_place(const NodeTickSnapshot& s) noexcept {
    return ReplayPosition{s.tick, s.set_backs};
}

class NodeReplayer {
public:
    // Loads the node recording at `path`, following a symbolic link there
    // only with FinalLink::Follow (load_recording). A recording that does not
    // replay as it says is an error naming the node, the path and why: one
    // of a record format its file's container version was not written with
    // (node_format_of_container), or one without snapshots ("Recording
    // '<node>' from <path> has no snapshots"). Its snapshots were held
    // against its head and one another as it was read (recording_file.hpp):
    // a replay ends after its last tick and takes them in order, each no
    // later than its recording's end.
    [[nodiscard]] static sys::SysResult<NodeReplayer> load(const std::filesystem::path& path,
                                                            ReplayPacing pacing = ReplayPacing::ByTime,
                                                            sys::FinalLink link = sys::FinalLink::Refuse);
    // Loads the node recording `name` in the directory `dir`, as a file the
    // runtime found (never through a link); texts name it dir.path / name.
    [[nodiscard]] static sys::SysResult<NodeReplayer> load_in(const RecordingDir& dir,
                                                               const std::filesystem::path& name, ReplayPacing pacing);
    // Reads the node recording `name` in `dir` as load_in does, keeping none
    // of its snapshots: load_in's error, or, when load_in would load it, the
    // record without its snapshots and their ticks.
    [[nodiscard]] static sys::SysResult<NodeFileContents> check_in(const RecordingDir& dir,
                                                                   const std::filesystem::path& name);
    explicit NodeReplayer(NodeRecording recording, ReplayPacing pacing = ReplayPacing::ByTime)
        : recording_(std::move(recording)), pacing_(pacing) {}

    // The snapshots due now (see above), in order; the position moves past
    // them. `at` is where the scheduler stands (ByTick only), `now` its
    // clock's elapsed time and `speed` the replay speed (ByTime only).
    std::span<const NodeTickSnapshot> take_due(ReplayPosition at, std::chrono::nanoseconds now, double speed);
    std::span<const NodeTickSnapshot> take_due(uint64_t tick, std::chrono::nanoseconds now, double speed) {
        return take_due(ReplayPosition{tick, 0}, now, speed);
    }
    // ByTime: the next take_due starts pacing again from the snapshot at the
    // position (a run that starts after a pause does not catch up at once).
    void restart_pacing() noexcept { anchor_.reset(); }
    void seek(ReplayPosition at);
    void seek(uint64_t tick) { seek(ReplayPosition{tick, 0}); }

    const NodeRecording& recording() const noexcept { return recording_; }
    // The container version of the file it was loaded from (0: a legacy
    // file, or not loaded from a file).
    uint32_t container_version() const noexcept { return container_version_; }
    ReplayPacing pacing() const noexcept { return pacing_; }
    size_t position() const noexcept { return position_; }
    uint64_t current_tick() const noexcept { return current_tick_; }
    bool finished() const noexcept { return position_ >= recording_.snapshots.size(); }
    // The tick of the snapshot at the position; none once finished.
    std::optional<uint64_t> next_tick() const noexcept {
        if (finished()) return std::nullopt;
        return recording_.snapshots[position_].tick;
    }
    // Where the snapshot at the position was recorded; none once finished.
    std::optional<ReplayPosition> next_place() const noexcept {
        if (finished()) return std::nullopt;
        return recorded_place(recording_.snapshots[position_]);
    }
    // What its snapshots say of their ticks, as its file was read (none
    // gathered for a replayer not loaded from a file).
    const SnapshotTicks& ticks() const noexcept { return ticks_; }

private:
    // The error of a node file read from `path` that does not replay as it
    // says (see load).
    static sys::SysResult<void> check(const NodeFileContents& read, const std::filesystem::path& path);
    bool due(const NodeTickSnapshot& s, ReplayPosition at, std::chrono::nanoseconds now, double speed) const;

    struct Anchor {
        std::chrono::nanoseconds clock;  // scheduler clock when pacing started
        uint64_t recorded_us;            // time stamp of the snapshot it started at
    };

    NodeRecording recording_;
    ReplayPacing pacing_;
    uint32_t container_version_ = 0;
    SnapshotTicks ticks_;
    size_t position_ = 0;
    uint64_t current_tick_ = 0;
    std::optional<Anchor> anchor_;
};

}  // namespace tavik
