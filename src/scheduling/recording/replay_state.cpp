#include "scheduling/recording/replay_state.hpp"

#include "scheduling/recording/recording_capture.hpp"

namespace tavik {

void ReplayState::add_replayer(std::string node, NodeReplayer replayer) {
    delivered_.insert_or_assign(node, Delivered{});
    replayers_.insert_or_assign(std::move(node), std::move(replayer));
}

ReplayState::Delivered ReplayState::delivered(std::string_view node) const {
    auto it = delivered_.find(node);
    return it == delivered_.end() ? Delivered{} : it->second;
}

void ReplayState::seek(uint64_t tick) {
    for (auto& [node, replayer] : replayers_) replayer.seek(tick);
}

void ReplayState::restart_pacing() noexcept {
    for (auto& [node, replayer] : replayers_) replayer.restart_pacing();
}

void ReplayState::set_override(std::string node, std::string topic, std::vector<uint8_t> bytes) {
    overrides_[std::move(node)].insert_or_assign(std::move(topic), std::move(bytes));
}

void ReplayState::inject_outputs(std::string_view node_name, uint64_t tick, std::chrono::nanoseconds now,
                                 TickRecorder* recorder) {
    auto it = replayers_.find(node_name);
    if (it == replayers_.end()) return;
    const auto due = it->second.take_due(tick, now, speed_);
    if (due.empty()) return;
    const auto node_overrides = overrides_.find(node_name);
    Delivered& delivered = delivered_[it->first];
    delivered.ticks += due.size();
    for (const NodeTickSnapshot& snapshot : due) {
        for (const RecordedMessage& m : snapshot.outputs) {
            const std::vector<uint8_t>* bytes = &m.bytes;
            if (node_overrides != overrides_.end()) {
                if (auto o = node_overrides->second.find(m.topic); o != node_overrides->second.end()) bytes = &o->second;
            }
            if (!inject_topic_bytes(m.topic, *bytes)) continue;
            delivered.messages += 1;
            if (recorder != nullptr) recorder->record_output(m.topic, *bytes);
        }
    }
}

}  // namespace tavik
