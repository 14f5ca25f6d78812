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
// the last one nothing more is due.
//
// Seek to tick t: the position moves to the first snapshot whose tick is t
// or more; past the last snapshot the replayer is left as it was.
#pragma once

#include <chrono>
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

class NodeReplayer {
public:
    // Loads the node recording at `path`, following a symbolic link there
    // only with FinalLink::Follow (load_recording). A recording that does not
    // replay as it says is an error naming the node, the path and why: one
    // of a record format its file's container version was not written with
    // (node_format_of_container), one without snapshots ("Recording '<node>'
    // from <path> has no snapshots"), one whose first or last tick is not
    // that of its first or last snapshot, one with a snapshot past its last
    // tick (a replay ends after the last tick, so that snapshot would never
    // be replayed), or one whose snapshots' ticks or time stamps fall from
    // one snapshot to the next (a replay takes them in order: a later one
    // would go out before its time).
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
    // them. `tick` is the scheduler's tick count, `now` its clock's elapsed
    // time and `speed` the replay speed (ByTime only).
    std::span<const NodeTickSnapshot> take_due(uint64_t tick, std::chrono::nanoseconds now, double speed);
    // ByTime: the next take_due starts pacing again from the snapshot at the
    // position (a run that starts after a pause does not catch up at once).
    void restart_pacing() noexcept { anchor_.reset(); }
    void seek(uint64_t tick);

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

private:
    // The error of a node file read from `path` that does not replay as it
    // says (see load).
    static sys::SysResult<void> check(const NodeFileContents& read, const std::filesystem::path& path);
    bool due(const NodeTickSnapshot& s, uint64_t tick, std::chrono::nanoseconds now, double speed) const;

    struct Anchor {
        std::chrono::nanoseconds clock;  // scheduler clock when pacing started
        uint64_t recorded_us;            // time stamp of the snapshot it started at
    };

    NodeRecording recording_;
    ReplayPacing pacing_;
    uint32_t container_version_ = 0;
    size_t position_ = 0;
    uint64_t current_tick_ = 0;
    std::optional<Anchor> anchor_;
};

}  // namespace tavik
