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

    // The replay ends once the scheduler's tick count reaches it, and stays
    // ended (reached_stop) until it is sought again (seek) or given another
    // stop tick: a later set-back of the session does not take it on again.
    std::optional<uint64_t> stop_tick() const noexcept { return stop_tick_; }
    void set_stop_tick(uint64_t tick) noexcept {
        stop_tick_ = tick;
        reached_stop_ = false;
    }
    bool reached_stop() const noexcept { return reached_stop_; }
    void note_reached_stop() noexcept { reached_stop_ = true; }
    // A whole session's replay ends once it reaches the place after the
    // session's last snapshot: the tick after it, once the replay made as
    // many set-backs of its count as came before that snapshot.
    std::optional<uint64_t> end_tick() const noexcept {
        return end_ ? std::optional<uint64_t>(end_->tick) : std::nullopt;
    }
    std::optional<ReplayPosition> end() const noexcept { return end_; }
    void set_end_tick(uint64_t tick) noexcept { end_ = ReplayPosition{tick, 0}; }
    void set_end(ReplayPosition end) noexcept { end_ = end; }
    // Whether the replay reached its end at the scheduler's tick `tick`.
    bool at_end(uint64_t tick) const noexcept;
    // The cycles a whole session's replay ran so far, counted as each
    // starts (RecordReplay::cycle_tick).
    uint64_t cycles() const noexcept { return cycles_; }
    void count_cycle() noexcept { cycles_ += 1; }
    // The tick the next snapshot of a replayer paced by tick holds, the
    // least of them; none once each gave its last.
    std::optional<uint64_t> next_recorded_tick() const noexcept;
    // Where the next snapshot of a replayer paced by tick was recorded, the
    // first of them in recording order; none once each gave its last.
    std::optional<ReplayPosition> next_recorded_place() const noexcept;

    // The set-backs of the tick count the session recorded, in order, and
    // how many of them the replay made so far: where it stands is the
    // scheduler's tick count and that many (position).
    const std::vector<TickSetBack>& set_backs() const noexcept { return set_backs_; }
    void set_set_backs(std::vector<TickSetBack> set_backs) { set_backs_ = std::move(set_backs); }
    uint64_t set_backs_made() const noexcept { return made_; }
    ReplayPosition position(uint64_t tick) const noexcept { return ReplayPosition{tick, made_}; }
    // The tick a cycle at the scheduler's tick `tick` runs at: where the
    // session set its count back and the replay holds nothing more before
    // that set-back, the replay sets it back as well, to where the session's
    // went. The cycle then runs at the next tick a snapshot holds, or past
    // the last at the end tick (not waiting through the ticks none holds),
    // never past the stop tick; where the session's count reached the stop
    // tick before a set-back, the cycle runs there.
    uint64_t place_cycle(uint64_t tick);
    // Whether the replay ended at the cycle under way (RecordReplay::
    // cycle_tick): its nodes place nothing there.
    bool ended() const noexcept { return ended_; }
    void set_ended(bool ended) noexcept { ended_ = ended; }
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
    // such a snapshot to its end: none of its snapshots is due any more),
    // where the session's tick count first reached `tick` (before the first
    // set-back from a tick at or above it).
    void seek(uint64_t tick);
    // Replayers paced by time start pacing again at their next injection.
    void restart_pacing() noexcept;

    // Replaces earlier bytes for the same node and topic.
    void set_override(std::string node, std::string topic, std::vector<uint8_t> bytes);
    const Overrides& overrides() const noexcept { return overrides_; }

    // Writes the messages the node's replayer has due at scheduler tick
    // `tick` with the clock at `now` into their topics (each passed to
    // `recorder` when given); none once the replay ended (ended()). Messages whose topic file does not exist are
    // skipped, the first on each topic said in a line; those it cannot take
    // are counted, the first on each topic said in a line.
    void inject_outputs(std::string_view node_name, uint64_t tick, std::chrono::nanoseconds now,
                        TickRecorder* recorder);

private:
    std::optional<uint64_t> stop_tick_;
    bool reached_stop_ = false;
    std::optional<ReplayPosition> end_;
    uint64_t cycles_ = 0;
    bool ended_ = false;
    std::vector<TickSetBack> set_backs_;
    uint64_t made_ = 0;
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
