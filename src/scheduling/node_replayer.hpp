// NodeReplayer: one node's recording loaded for replay, with the position of
// the snapshot whose outputs are injected next.
//
// Step: the outputs of the snapshot at the position are injected, and the
// position moves to the next snapshot when there is one; at the last one it
// stays, so its outputs are injected again at every later tick.
// Seek to tick t: the position moves to the first snapshot whose tick is t
// or more; past the last snapshot the replayer is left as it was.
#pragma once

#include <cstdint>
#include <filesystem>

#include "scheduling/recording_records.hpp"
#include "sys/sys_error.hpp"

namespace tavik {

class NodeReplayer {
public:
    // Loads the node recording at `path`; a recording without snapshots is an
    // error ("Recording '<node>' from <path> has no snapshots").
    [[nodiscard]] static sys::SysResult<NodeReplayer> load(const std::filesystem::path& path);
    explicit NodeReplayer(NodeRecording recording) : recording_(std::move(recording)) {}

    // The outputs to inject at this tick (nullptr when there is none), then
    // the position moves on as described above.
    const TopicBytes* step();
    void seek(uint64_t tick);

    const NodeRecording& recording() const noexcept { return recording_; }
    size_t position() const noexcept { return position_; }
    uint64_t current_tick() const noexcept { return current_tick_; }

private:
    NodeRecording recording_;
    size_t position_ = 0;
    uint64_t current_tick_ = 0;
};

}  // namespace tavik
