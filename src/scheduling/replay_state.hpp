// ReplayState: what a scheduler replays - one NodeReplayer per replayed node,
// replacement bytes for some of their outputs, the tick at which the run
// stops and the replay speed.
//
// Before each tick of a replayed node the tick path calls inject_outputs:
// the outputs of the replayer's current snapshot (an override's bytes where
// one is set for that node and topic) are written into their existing topic
// files, then the replayer steps on.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "scheduling/node_replayer.hpp"
#include "scheduling/tick_recorder.hpp"

namespace tavik {

class ReplayState {
public:
    using Overrides = std::map<std::string, std::map<std::string, std::vector<uint8_t>, std::less<>>, std::less<>>;

    // The run stops once the scheduler's tick count reaches it.
    std::optional<uint64_t> stop_tick() const noexcept { return stop_tick_; }
    void set_stop_tick(uint64_t tick) noexcept { stop_tick_ = tick; }
    // 1.0 at creation; the run paces cycles tick_period / speed apart.
    double speed() const noexcept { return speed_; }
    void set_speed(double speed) noexcept { speed_ = speed; }

    // Replaces an earlier replayer of the same node.
    void add_replayer(std::string node, NodeReplayer replayer);
    const std::map<std::string, NodeReplayer, std::less<>>& replayers() const noexcept { return replayers_; }
    // Every replayer to the first snapshot at `tick` or later (one without
    // such a snapshot keeps its position).
    void seek(uint64_t tick);

    // Replaces earlier bytes for the same node and topic.
    void set_override(std::string node, std::string topic, std::vector<uint8_t> bytes);
    const Overrides& overrides() const noexcept { return overrides_; }

    // Writes the node's outputs for this tick into their topics (each passed
    // to `recorder` when given) and steps its replayer. Outputs whose topic
    // file does not exist, or that do not fit it, are skipped.
    void inject_outputs(std::string_view node_name, TickRecorder* recorder);

private:
    std::optional<uint64_t> stop_tick_;
    std::map<std::string, NodeReplayer, std::less<>> replayers_;
    Overrides overrides_;
    double speed_ = 1.0;
};

}  // namespace tavik
