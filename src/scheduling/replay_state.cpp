/*
 * Keeps the node replayers and output overrides in maps keyed by node name. For one node,
 * inject_outputs() steps that node's replayer to get its recorded outputs. For each topic it then
 * writes either the override bytes or the recorded bytes.
 */
#include "scheduling/replay_state.hpp"

#include "scheduling/recording_capture.hpp"

namespace tavik {

void ReplayState::add_replayer(std::string node, NodeReplayer replayer) {
    replayers_.insert_or_assign(std::move(node), std::move(replayer));
}

void ReplayState::seek(uint64_t tick) {
    for (auto& [node, replayer] : replayers_) replayer.seek(tick);
}

void ReplayState::set_override(std::string node, std::string topic, std::vector<uint8_t> bytes) {
    overrides_[std::move(node)].insert_or_assign(std::move(topic), std::move(bytes));
}

void ReplayState::inject_outputs(std::string_view node_name, TickRecorder* recorder) {
    auto it = replayers_.find(node_name);
    if (it == replayers_.end()) return;
    const TopicBytes* outputs = it->second.step();
    // A null snapshot leaves the topics untouched and records nothing.
    if (outputs == nullptr) return;
    const auto node_overrides = overrides_.find(node_name);
    for (const auto& [topic, recorded] : *outputs) {
        const std::vector<uint8_t>* bytes = &recorded;
        if (node_overrides != overrides_.end()) {
            if (auto o = node_overrides->second.find(topic); o != node_overrides->second.end()) bytes = &o->second;
        }
        // An output that inject_topic_bytes rejects never reaches the recorder, so only injected
        // bytes are recorded.
        if (!inject_topic_bytes(topic, *bytes)) continue;
        if (recorder != nullptr) recorder->record_output(topic, *bytes);
    }
}

}  // namespace tavik
