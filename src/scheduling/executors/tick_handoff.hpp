// TickHandoff: the nodes of an executor whose own thread (the compute
// coordinator, the asynchronous-I/O thread) has their ticks run on the
// threads of a pool, and the way each of those ticks comes back.
//
// The owner hands a node out for one tick (hand_out); a pool thread claims
// it (claim), ticks it and gives it back with the tick's result (give_back),
// and the owner takes the results (take) and does the bookkeeping. A node
// handed out that no pool thread has claimed yet may be recalled by the
// owner (recall): a pool thread that comes to it later leaves it alone.
//
// A tick that hangs holds only its own node. When the run lets go of the
// owner's thread while a pool thread is still in a tick, the owner lets go of
// that node (let_go) and goes back to the scheduler with all the others. The
// node is then the pool thread's: give_back refuses it, and that thread
// settles the late tick itself and gives the node back to the scheduler
// once the tick has returned (hand_back_pooled_tick, executor_tick.hpp).
//
// The node records live here, shared by the owner and the pool threads, so a
// node left behind outlives the owner; a node's record is touched by the
// owner while it is home and by the claiming thread from claim to give_back.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "scheduling/executors/executor_tick.hpp"
#include "scheduling/executors/executors.hpp"

namespace tavik {

class TickHandoff {
public:
    explicit TickHandoff(NodeList nodes);
    TickHandoff(const TickHandoff&) = delete;
    TickHandoff& operator=(const TickHandoff&) = delete;

    size_t size() const noexcept { return nodes_.size(); }
    // The record of node `index` (see above for who may touch it).
    RegisteredNode& node(size_t index) noexcept { return nodes_[index]; }
    // The owner's view of every record, while none is out.
    NodeList& nodes() noexcept { return nodes_; }

    // Owner: node `index` goes out for one tick.
    void hand_out(size_t index) noexcept;
    // Whether node `index` is out: handed out and not taken back.
    bool out(size_t index) const noexcept;
    // Owner: takes node `index` back when no pool thread has claimed it.
    bool recall(size_t index) noexcept;

    // Pool thread: takes node `index` for its tick; false when it was
    // recalled (the node is not this thread's).
    bool claim(size_t index) noexcept;
    // Pool thread: gives its node back with the tick's result (moved from).
    // False once the owner has let go of it: the node stays the caller's,
    // and `result` is left as it was.
    bool give_back(TickResult& result);

    // Owner: waits until `until` for a result given back; the node is home
    // again once it is taken.
    std::optional<TickResult> take(std::chrono::steady_clock::time_point until);
    // Owner: recalls what is out unclaimed, and lets go of the nodes whose
    // ticks have not been given back: give_back refuses them from now on.
    // The results given back meanwhile are appended to `results` (their nodes
    // home); returns the names of the nodes let go of (the owner touches
    // their records no more).
    std::vector<std::string> let_go(std::vector<TickResult>& results);

    // Owner: every node home, in order (the records of those let go of stay
    // here for their pool threads).
    NodeList take_home();

private:
    static constexpr uint8_t kHome = 0;     // the owner's
    static constexpr uint8_t kOut = 1;      // handed out, not claimed
    static constexpr uint8_t kClaimed = 2;  // a pool thread's, until taken back or let go of
    static constexpr uint8_t kLetGo = 3;    // left with its pool thread

    NodeList nodes_;
    std::unique_ptr<std::atomic<uint8_t>[]> phase_;
    std::mutex mutex_;
    std::condition_variable given_back_;
    std::deque<TickResult> results_;  // under mutex_
    bool let_go_ = false;             // under mutex_
};

// The owner's wait for the ticks it handed out in one cycle: each result
// given back is appended to `results` until no node is out. While the run
// goes on it waits as long as they take; meanwhile the safe-state requests of
// its nodes that are home are honoured as they come (an emergency stop
// reaches them whatever the ticks still out do). Once the run's flag is
// cleared, it recalls what no pool thread has claimed, and goes on waiting;
// once the run lets go of the owner's thread (left_behind_at), it lets go of
// the ticks still out, each said on one line tagged `tag`. Returns the
// names of the nodes let go of (none while every tick came back).
std::vector<std::string> collect_handed_out(TickHandoff& handoff, std::vector<TickResult>& results,
                                       const RunningFlag& running, const SharedMonitors& monitors,
                                       std::string_view tag);

// Owner: honours the safe-state requests pending for its initialised nodes
// that are home.
void honor_home_safe_state_requests(TickHandoff& handoff, const SharedMonitors& monitors);

// Pool thread: the tick of node `index`, handed out by the owner of
// `handoff`: claims the node (nothing when it was recalled) and ticks it
// (run_pooled_tick).
std::optional<TickResult> run_handed_out(TickHandoff& handoff, size_t index, const SharedMonitors& monitors);

// Pool thread, after run_handed_out: gives the node back with its result;
// once the owner has let go of it, settles the late tick here (it counts as
// failed: primitives::note_late_tick, or the failure it raised), honours a
// safe-state request still pending for the node, then shuts the node down and
// gives it back to the scheduler (give_back_late, its line tagged `late_tag`).
void hand_back(TickHandoff& handoff, TickResult& result, const SharedMonitors& monitors, const TickPath& path,
               std::string_view late_tag);

}  // namespace tavik
