// ReplayState: what a scheduler replays - one NodeReplayer per replayed node,
// replacement bytes for some of their outputs, the tick at which the run
// stops, the tick after the last recorded one of a whole session, and the
// replay speed.
//
// Before each tick of a replayed node the tick path calls inject_outputs:
// every message of the snapshots that are due (an override's bytes in place
// of a message on a topic that has one for that node) is written, in the
// recorded order, into its existing topic file, placed as a send places it
// (spilled to the topic's pool above the inline limit). A replayed node has
// no node information of its own: what it did is kept here as its
// statistics show it. Each recorded tick replayed is a successful tick that
// lasted the time its messages took to place; the messages placed are those
// it sent, and those its topic's file could not take its errors (the first
// of these on each topic is said in a line with its cause). A message whose
// topic does not exist is not placed (a replay makes no topic): the first
// on each topic is said in a line. Its state is
// Running from the first tick a run gives it, Stopped once that run ends.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/mono_time.hpp"
#include "core/node_metrics.hpp"
#include "core/node_state.hpp"
#include "scheduling/recording/node_replayer.hpp"
#include "scheduling/recording/tick_recorder.hpp"
#include "memory/tensor_pool.hpp"

namespace tavik {

class ReplayState {
public:
    // What a replayed node did (see above); `metrics` has no name or order.
    struct Replayed {
        NodeMetrics metrics;
        NodeState state;
        MonoInstant added_at;  // the start of its uptime
    };
    using Overrides = std::map<std::string, std::map<std::string, std::vector<uint8_t>, std::less<>>, std::less<>>;

    // The run stops once the scheduler's tick count reaches it.
    std::optional<uint64_t> stop_tick() const noexcept { return stop_tick_; }
    void set_stop_tick(uint64_t tick) noexcept { stop_tick_ = tick; }
    // A whole session's replay ends once the tick count reaches it: the tick
    // after the session's last one.
    std::optional<uint64_t> end_tick() const noexcept { return end_tick_; }
    void set_end_tick(uint64_t tick) noexcept { end_tick_ = tick; }
    // The cycles a whole session's replay ran so far, counted as each
    // starts (RecordReplay::cycle_tick).
    uint64_t cycles() const noexcept { return cycles_; }
    void count_cycle() noexcept { cycles_ += 1; }
    // The tick the next snapshot of a replayer paced by tick holds, the
    // least of them; none once each gave its last.
    std::optional<uint64_t> next_recorded_tick() const noexcept;
    // 1.0 at creation; the run paces cycles tick_period / speed apart.
    double speed() const noexcept { return speed_; }
    void set_speed(double speed) noexcept { speed_ = speed; }

    // Replaces an earlier replayer of the same node (and what it did).
    void add_replayer(std::string node, NodeReplayer replayer);
    // What the replayed node `node` did so far; none for another node.
    const Replayed* replayed(std::string_view node) const;
    // The run that ticked `node` ended: its state is Stopped.
    void run_ended(std::string_view node);
    const std::map<std::string, NodeReplayer, std::less<>>& replayers() const noexcept { return replayers_; }
    // Every replayer to the first snapshot at `tick` or later (one without
    // such a snapshot keeps its position).
    void seek(uint64_t tick);
    // Replayers paced by time start pacing again at their next injection.
    void restart_pacing() noexcept;

    // Replaces earlier bytes for the same node and topic.
    void set_override(std::string node, std::string topic, std::vector<uint8_t> bytes);
    const Overrides& overrides() const noexcept { return overrides_; }

    // Writes the messages the node's replayer has due at scheduler tick
    // `tick` with the clock at `now` into their topics (each passed to
    // `recorder` when given). Messages whose topic file does not exist are
    // skipped, the first on each topic said in a line; those it cannot take
    // are counted, the first on each topic said in a line.
    void inject_outputs(std::string_view node_name, uint64_t tick, std::chrono::nanoseconds now,
                        TickRecorder* recorder);

private:
    std::optional<uint64_t> stop_tick_;
    std::optional<uint64_t> end_tick_;
    uint64_t cycles_ = 0;
    std::map<std::string, NodeReplayer, std::less<>> replayers_;
    std::map<std::string, Replayed, std::less<>> replayed_;
    // The replayed nodes and topics whose unplaced messages were said, and
    // those whose topic was said not to exist.
    std::set<std::pair<std::string, std::string>, std::less<>> said_unplaced_;
    std::set<std::pair<std::string, std::string>, std::less<>> said_missing_;
    // The spill pools of the topics written, kept for the replay's life.
    std::map<std::string, std::shared_ptr<TensorPool>, std::less<>> spill_pools_;
    Overrides overrides_;
    double speed_ = 1.0;
};

}  // namespace tavik
