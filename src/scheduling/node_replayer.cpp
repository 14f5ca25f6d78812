/*
 * Loads one node's recording for replay and walks its snapshots by position. load refuses a
 * recording without snapshots. step hands out each snapshot's outputs in stored order. seek scans
 * from the first snapshot, so it can move the position back as well as forward.
 */
#include "scheduling/node_replayer.hpp"

#include <cerrno>

#include <fmt/format.h>

#include "scheduling/recording_file.hpp"

namespace tavik {

sys::SysResult<NodeReplayer> NodeReplayer::load(const std::filesystem::path& path) {
    auto rec = TAVIK_TRY(load_recording<NodeRecording>(path));
    if (rec.snapshots.empty())
        return err(sys::SysError(fmt::format("Recording '{}' from {} has no snapshots", rec.node_name, path.string()),
                                 EINVAL));
    return NodeReplayer(std::move(rec));
}

const TopicBytes* NodeReplayer::step() {
    const auto& snaps = recording_.snapshots;
    // Only reached for a replayer built straight from an empty recording, since load refuses
    // those.
    if (position_ >= snaps.size()) return nullptr;
    const TopicBytes* outputs = &snaps[position_].outputs;
    // current_tick_ follows the snapshot now at the position and starts at 0. For snapshot ticks
    // 10, 20, 30, the first step returns tick 10's outputs and leaves current_tick_ at 20. The
    // third step returns 30's outputs and the position stays at 2.
    if (position_ + 1 < snaps.size()) {
        ++position_;
        current_tick_ = snaps[position_].tick;
    }
    return outputs;
}

void NodeReplayer::seek(uint64_t tick) {
    const auto& snaps = recording_.snapshots;
    for (size_t i = 0; i < snaps.size(); ++i) {
        if (snaps[i].tick >= tick) {
            position_ = i;
            current_tick_ = snaps[i].tick;
            return;
        }
    }
}

}  // namespace tavik
