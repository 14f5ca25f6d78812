#include "scheduling/recording/replay_state.hpp"

#include <fmt/format.h>

#include "scheduling/recording/recording_capture.hpp"
#include "sys/resource_advice.hpp"
#include "sys/shm_util.hpp"
#include "sys/terminal.hpp"

namespace tavik {
namespace {

// The line of the first recorded message of `node` (a name shown as it is,
// escaped when the replay was loaded) that topic `topic` could not take.
void say_unplaced(std::string_view node, std::string_view topic, uint64_t size, const SlotWrite& written) {
    sys::print_line(sys::with_resource_advice(
        fmt::format("[REPLAY] Node '{}' could not place a recorded message of {} on topic '{}': {}; the recorded "
                    "messages it cannot place are counted in its errors_count",
                    node, sys::format_bytes_compact(size), sys::escape_control_chars(topic), written.why),
        written.os_code));
}

}  // namespace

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
            const SlotWrite written = inject_topic_bytes(m.topic, *bytes, &spill_pools_[m.topic]);
            if (written.refused()) {
                delivered.unplaced += 1;
                if (said_unplaced_.emplace(it->first, m.topic).second)
                    say_unplaced(it->first, m.topic, bytes->size(), written);
            }
            if (!written.placed()) continue;
            delivered.messages += 1;
            if (recorder != nullptr) recorder->record_output(m.topic, *bytes);
        }
    }
}

}  // namespace tavik
