/*
 * Loads one node's recording file for replay and hands out its snapshots as they fall due. load
 * and load_in read the file, run check on it, then move the recording, its container version and
 * its tick summary into a new replayer; check_in runs the same check but returns what was read
 * instead of building a replayer. take_due moves position_ forward over the snapshots that due
 * accepts, by recorded place or, paced by time, by time elapsed since an anchor that is set on the
 * first call after a reset. seek moves the position and clears the anchor, so time pacing starts
 * over from there.
 */
#include "scheduling/recording/node_replayer.hpp"

#include <cerrno>

#include <fmt/format.h>

#include "scheduling/recording/recording_file.hpp"
#include "sys/terminal.hpp"

namespace tavik {

sys::SysResult<void> NodeReplayer::check(const NodeFileContents& read, const std::filesystem::path& path) {
    const NodeRecording& rec = read.recording;
    // The node name comes from the file, so its control characters are escaped before it goes into
    // any error text.
    const std::string node = sys::escape_control_chars(rec.node_name);
    // Its format says how its snapshots read; only the one its container
    // version was written with is read as such.
    if (const uint32_t format = node_format_of_container(read.container_version); rec.format_version != format)
        return err(sys::SysError(
            fmt::format("Recording '{}' from {} holds node recording format version {}, which this release does not "
                        "read from a file of {} (it reads version {} there)",
                        node, sys::shown_path(path), rec.format_version,
                        read.container_version == 0 ? std::string("the legacy format, without a version header")
                                                    : fmt::format("container version {}", read.container_version),
                        format),
            EINVAL));
    // Its ticks and time stamps were held against its head and one another
    // as it was read (recording_file.hpp).
    if (read.ticks.count == 0)
        return err(sys::SysError(fmt::format("Recording '{}' from {} has no snapshots", node, sys::shown_path(path)),
                                 EINVAL));
    return {};
}

sys::SysResult<NodeReplayer> NodeReplayer::load(const std::filesystem::path& path, ReplayPacing pacing,
                                                sys::FinalLink link) {
    NodeFileContents read = TAVIK_TRY(read_node_file(path, link));
    // The check runs before any replayer is built, so a file with the wrong format or no snapshots
    // never produces one.
    TAVIK_TRY_VOID(check(read, path));
    NodeReplayer replayer(std::move(read.recording), pacing);
    // The constructor takes only the recording and the pacing, so the container version and tick
    // summary are set afterwards.
    replayer.container_version_ = read.container_version;
    replayer.ticks_ = std::move(read.ticks);
    return replayer;
}

sys::SysResult<NodeReplayer> NodeReplayer::load_in(const RecordingDir& dir, const std::filesystem::path& name,
                                                   ReplayPacing pacing) {
    NodeFileContents read = TAVIK_TRY(read_node_file_in(dir, name, SnapshotUse::Keep));
    TAVIK_TRY_VOID(check(read, dir.path / name));
    NodeReplayer replayer(std::move(read.recording), pacing);
    replayer.container_version_ = read.container_version;
    replayer.ticks_ = std::move(read.ticks);
    return replayer;
}

sys::SysResult<NodeFileContents> NodeReplayer::check_in(const RecordingDir& dir, const std::filesystem::path& name) {
    // SnapshotUse::Count reads the file without keeping its snapshots; load_in passes Keep
    // instead.
    NodeFileContents read = TAVIK_TRY(read_node_file_in(dir, name, SnapshotUse::Count));
    TAVIK_TRY_VOID(check(read, dir.path / name));
    return read;
}

bool NodeReplayer::due(const NodeTickSnapshot& s, ReplayPosition at, std::chrono::nanoseconds now,
                       double speed) const {
    // ReplayPosition orders by set-backs first, so a snapshot at tick 90 after 0 set-backs is
    // already due at tick 5 after 1 set-back.
    if (pacing_ == ReplayPacing::ByTick)
        return recorded_place(s) <= at;
    // A time stamp before the anchor's (only in a crafted file) is due at once.
    const uint64_t recorded_us = s.timestamp_us > anchor_->recorded_us ? s.timestamp_us - anchor_->recorded_us : 0;
    // For example, a snapshot 2,000 µs after the anchor at speed 2 waits 2,000 × 1,000 / 2 =
    // 1,000,000 ns on the scheduler clock; a speed of zero or less counts as 1.
    const double wait_ns = static_cast<double>(recorded_us) * 1000.0 / (speed > 0.0 ? speed : 1.0);
    const auto since = now - anchor_->clock;
    return static_cast<double>(since.count()) >= wait_ns;
}

std::span<const NodeTickSnapshot> NodeReplayer::take_due(ReplayPosition at, std::chrono::nanoseconds now,
                                                         double speed) {
    const auto& snaps = recording_.snapshots;
    // This must come before the next line, which indexes snaps[position_].
    if (finished()) return {};
    // The anchor is the first snapshot still pending, so that snapshot has a wait of 0 and is
    // taken on this same call.
    if (pacing_ == ReplayPacing::ByTime && !anchor_) anchor_ = Anchor{now, snaps[position_].timestamp_us};
    const size_t first = position_;
    while (position_ < snaps.size() && due(snaps[position_], at, now, speed)) ++position_;
    // After the last snapshot is taken, current_tick_ keeps the tick it had before.
    if (position_ < snaps.size()) current_tick_ = snaps[position_].tick;
    // The span points into recording_.snapshots and covers only the snapshots that were passed in
    // this call.
    return {snaps.data() + first, position_ - first};
}

void NodeReplayer::seek(ReplayPosition at) {
    const auto& snaps = recording_.snapshots;
    size_t i = 0;
    while (i < snaps.size() && recorded_place(snaps[i]) < at) ++i;
    position_ = i;
    if (i < snaps.size()) current_tick_ = snaps[i].tick;
    // Clearing the anchor makes time pacing start again from the new position, not from the old
    // one.
    anchor_.reset();
}

}  // namespace tavik
