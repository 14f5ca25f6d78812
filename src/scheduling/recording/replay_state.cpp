/*
 * Carries out a replay: it keeps the replayers and each replayed node's statistics, chooses the
 * tick each cycle runs at, seeks every replayer to a tick, and writes a node's due recorded
 * messages into their topics. The count of set-backs made, made_, ties these together: place_cycle
 * advances it, seek recomputes it, and inject_outputs asks replayers by the position it forms with
 * the tick. The first unplaced message and the first missing topic for each node and topic pair
 * are reported once in a line.
 */
#include "scheduling/recording/replay_state.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "scheduling/recording/recording_capture.hpp"
#include "sys/resource_advice.hpp"
#include "sys/shm_util.hpp"
#include "sys/terminal.hpp"

namespace tavik {
namespace {

// The line of the first recorded message of `node` (a name shown as it is,
// escaped when the replay was loaded) that topic `topic` could not take.
void say_unplaced(std::string_view node, std::string_view topic, uint64_t size, const SlotWrite& written) {
    // The node name goes in as given, since it was escaped when the replay was loaded; only the
    // topic is escaped here.
    sys::print_line(sys::with_resource_advice(
        fmt::format("[REPLAY] Node '{}' could not place a recorded message of {} on topic '{}': {}; the recorded "
                    "messages it cannot place are counted in its errors_count",
                    node, sys::format_bytes_compact(size), sys::escape_control_chars(topic), written.why),
        written.os_code));
}

// The line of the first recorded message of `node` whose topic `topic` does
// not exist: a replay never makes a topic, so nothing is placed there.
void say_no_topic(std::string_view node, std::string_view topic) {
    sys::print_line(fmt::format("[REPLAY] Node '{}' could not place its recorded messages on topic '{}': no such "
                                "topic exists (a replay places messages only on topics a program has opened)",
                                node, sys::escape_control_chars(topic)));
}

}  // namespace

void ReplayState::add_replayer(std::string node, NodeReplayer replayer) {
    Replayed replayed;
    replayed.added_at = mono_now();
    // node is used here before the next call moves it, and re-adding a node resets its statistics
    // and uptime start as well.
    replayed_.insert_or_assign(node, std::move(replayed));
    replayers_.insert_or_assign(std::move(node), std::move(replayer));
}

const ReplayState::Replayed* ReplayState::replayed(std::string_view node) const {
    auto it = replayed_.find(node);
    return it == replayed_.end() ? nullptr : &it->second;
}

void ReplayState::run_ended(std::string_view node) {
    // A node that is not replayed is ignored.
    if (auto it = replayed_.find(node); it != replayed_.end()) it->second.state = NodeState::Kind::Stopped;
}

std::optional<uint64_t> ReplayState::next_recorded_tick() const noexcept {
    std::optional<uint64_t> next;
    for (const auto& [node, replayer] : replayers_) {
        if (replayer.pacing() != ReplayPacing::ByTick) continue;
        if (const std::optional<uint64_t> t = replayer.next_tick(); t && (!next || *t < *next)) next = t;
    }
    return next;
}

std::optional<ReplayPosition> ReplayState::next_recorded_place() const noexcept {
    std::optional<ReplayPosition> next;
    for (const auto& [node, replayer] : replayers_) {
        if (replayer.pacing() != ReplayPacing::ByTick) continue;
        const std::optional<ReplayPosition> p = replayer.next_place();
        if (p && (!next || *p < *next)) next = p;
    }
    return next;
}

bool ReplayState::at_end(uint64_t tick) const noexcept {
    if (!end_) return false;
    return position(tick) >= *end_;
}

uint64_t ReplayState::place_cycle(uint64_t tick) {
    std::optional<ReplayPosition> next = next_recorded_place();
    // With set_backs_ {from 50, to 10}, made_ 0, tick 45 and a next snapshot at tick 20 after one
    // set-back: tick becomes 10 and made_ becomes 1, then the target is 20, so the cycle runs at
    // 20. With a stop tick of 48, it returns 48 instead, without making the set-back.
    while (made_ < set_backs_.size() && next && next->set_backs > made_) {
        const TickSetBack& back = set_backs_[made_];
        // The session's count ran on to where it was set back from: a stop
        // tick on the way ends the replay there.
        if (stop_tick_ && *stop_tick_ >= tick && *stop_tick_ <= back.from) return *stop_tick_;
        tick = back.to;
        made_ += 1;
    }
    uint64_t target = tick;
    if (next && next->set_backs == made_) {
        target = next->tick;
    } else if (!next && end_ && end_->set_backs == made_) {
        target = end_->tick;
    }
    // The stop tick caps the target, and max keeps a cycle from running below tick: for tick 30
    // and a stop tick of 20, the cycle runs at 30.
    if (stop_tick_ && *stop_tick_ < target) target = *stop_tick_;
    return std::max(tick, target);
}

void ReplayState::seek(uint64_t tick) {
    reached_stop_ = false;
    uint64_t k = 0;
    while (k < set_backs_.size() && tick > set_backs_[k].from) ++k;
    made_ = k;
    for (auto& [node, replayer] : replayers_) replayer.seek(ReplayPosition{tick, k});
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
    // Once the replay has ended, nothing is injected and the node's state is left as it was.
    if (it == replayers_.end() || ended_) return;
    Replayed& replayed = replayed_[it->first];
    // The node counts as Running from the first call, even when no snapshot is due.
    replayed.state = NodeState::Kind::Running;
    const auto due = it->second.take_due(position(tick), now, speed_);
    if (due.empty()) return;
    const auto node_overrides = overrides_.find(node_name);
    NodeMetrics& metrics = replayed.metrics;
    for (const NodeTickSnapshot& snapshot : due) {
        const MonoInstant started = mono_now();
        for (const RecordedMessage& m : snapshot.outputs) {
            const std::vector<uint8_t>* bytes = &m.bytes;
            if (node_overrides != overrides_.end()) {
                if (auto o = node_overrides->second.find(m.topic); o != node_overrides->second.end()) bytes = &o->second;
            }
            // operator[] creates a topic's pool on its first write and reuses it for later writes.
            const SlotWrite written = inject_topic_bytes(m.topic, *bytes, &spill_pools_[m.topic]);
            // emplace's second is true only for a node and topic not reported yet, so each pair is
            // reported once.
            if (written.outcome == SlotWrite::Outcome::NoTopic && said_missing_.emplace(it->first, m.topic).second)
                say_no_topic(it->first, m.topic);
            if (written.refused()) {
                metrics.errors_count += 1;
                if (said_unplaced_.emplace(it->first, m.topic).second)
                    say_unplaced(it->first, m.topic, bytes->size(), written);
            }
            // An unplaced message is neither counted as sent nor passed to the recorder.
            if (!written.placed()) continue;
            metrics.messages_sent += 1;
            // The recorder receives the bytes that were written, which are an override's bytes
            // when there is one.
            if (recorder != nullptr) recorder->record_output(m.topic, *bytes);
        }
        const MonoInstant ended = mono_now();
        metrics.add_successful_tick(static_cast<double>(mono_since(started, ended).count()) / 1e6);
        metrics.uptime_seconds = static_cast<double>(mono_since(replayed.added_at, ended).count()) / 1e9;
    }
}

}  // namespace tavik
