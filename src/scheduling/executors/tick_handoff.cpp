#include "scheduling/executors/tick_handoff.hpp"

#include <fmt/format.h>

#include "scheduling/executors/executor_primitives.hpp"
#include "scheduling/executors/join_with_timeout.hpp"
#include "scheduling/executors/late_returns.hpp"
#include "sys/terminal.hpp"

namespace tavik {

namespace {

// How often the owner looks at the run's flag and at whether the run let go
// of its thread while ticks are out; a tick given back wakes it at once.
constexpr auto kLookEvery = std::chrono::milliseconds(5);

}  // namespace

TickHandoff::TickHandoff(NodeList nodes)
    : nodes_(std::move(nodes)), phase_(std::make_unique<std::atomic<uint8_t>[]>(nodes_.size())) {
    for (size_t i = 0; i < nodes_.size(); ++i) phase_[i].store(kHome, std::memory_order_relaxed);
}

void TickHandoff::hand_out(size_t index) noexcept {
    // Pairs with the acquire exchange of claim(): the claiming thread sees
    // what the owner wrote into the record before.
    phase_[index].store(kOut, std::memory_order_release);
}

bool TickHandoff::out(size_t index) const noexcept {
    return phase_[index].load(std::memory_order_acquire) != kHome;
}

bool TickHandoff::recall(size_t index) noexcept {
    uint8_t expected = kOut;
    return phase_[index].compare_exchange_strong(expected, kHome, std::memory_order_acq_rel);
}

bool TickHandoff::claim(size_t index) noexcept {
    uint8_t expected = kOut;
    return phase_[index].compare_exchange_strong(expected, kClaimed, std::memory_order_acq_rel);
}

bool TickHandoff::give_back(TickResult& result) {
    {
        std::lock_guard lock(mutex_);
        if (phase_[result.index].load(std::memory_order_relaxed) == kLetGo) return false;
        results_.push_back(std::move(result));
    }
    given_back_.notify_one();
    return true;
}

std::optional<TickResult> TickHandoff::take(std::chrono::steady_clock::time_point until) {
    std::unique_lock lock(mutex_);
    if (!given_back_.wait_until(lock, until, [&] { return !results_.empty(); })) return std::nullopt;
    TickResult r = std::move(results_.front());
    results_.pop_front();
    // The mutex orders the pool thread's writes to the record before this.
    phase_[r.index].store(kHome, std::memory_order_relaxed);
    return r;
}

std::vector<std::string> TickHandoff::let_go(std::vector<TickResult>& results) {
    std::lock_guard lock(mutex_);
    for (TickResult& r : results_) {
        phase_[r.index].store(kHome, std::memory_order_relaxed);
        results.push_back(std::move(r));
    }
    results_.clear();
    std::vector<std::string> left;
    for (size_t i = 0; i < nodes_.size(); ++i) {
        if (recall(i)) continue;
        // Claimed and not given back: give_back() reads the mark under the
        // mutex, so its thread keeps the node from now on (its name is read
        // before that thread can move the record).
        if (phase_[i].load(std::memory_order_acquire) == kClaimed) {
            left.push_back(nodes_[i].node_name());
            phase_[i].store(kLetGo, std::memory_order_relaxed);
        }
    }
    return left;
}

NodeList TickHandoff::take_home() {
    NodeList home;
    home.reserve(nodes_.size());
    for (size_t i = 0; i < nodes_.size(); ++i) {
        if (phase_[i].load(std::memory_order_acquire) == kHome) home.push_back(std::move(nodes_[i]));
    }
    return home;
}

std::vector<std::string> collect_handed_out(TickHandoff& h, std::vector<TickResult>& results,
                                            const RunningFlag& running, const SharedMonitors& m, std::string_view tag) {
    size_t out = 0;
    for (size_t i = 0; i < h.size(); ++i) out += h.out(i) ? 1 : 0;
    bool ending = false;
    while (out > 0) {
        if (std::optional<TickResult> r = h.take(std::chrono::steady_clock::now() + kLookEvery)) {
            results.push_back(std::move(*r));
            out -= 1;
            continue;
        }
        if (!ending && !running->load(std::memory_order_acquire)) {
            // The run is ending: no tick not yet begun is begun.
            ending = true;
            for (size_t i = 0; i < h.size(); ++i) out -= h.recall(i) ? 1 : 0;
        }
        // A tick still out holds no other node back from its safe state (an
        // emergency stop's, before the run waits for that tick).
        honor_home_safe_state_requests(h, m);
        if (!left_behind_at()) continue;
        std::vector<std::string> left = h.let_go(results);
        for (const std::string& name : left) {
            sys::print_line(fmt::format("{} Node '{}' is still in a tick its run has let go of: that tick's thread "
                                        "ticks no more, and the node is shut down and given back to the scheduler "
                                        "when the tick returns.",
                                        tag, name));
        }
        return left;
    }
    return {};
}

void honor_home_safe_state_requests(TickHandoff& h, const SharedMonitors& m) {
    for (size_t i = 0; i < h.size(); ++i) {
        if (!h.out(i) && h.node(i).initialized) primitives::honor_safe_state_request(h.node(i), m);
    }
}

std::optional<TickResult> run_handed_out(TickHandoff& h, size_t index, const SharedMonitors& m) {
    if (!h.claim(index)) return std::nullopt;
    TickResult r = run_pooled_tick(index, h.node(index), m);
    r.handed_out = true;
    return r;
}

void hand_back(TickHandoff& h, TickResult& r, const SharedMonitors& m, const TickPath& path,
               std::string_view late_tag) {
    if (h.give_back(r)) return;
    // The owner let go of this node: its run ended without this tick, which
    // counts as failed, as the hang it was; the node then goes back to the
    // scheduler from here, shut down, as a thread the run left behind gives
    // its nodes back.
    RegisteredNode& n = h.node(r.index);
    if (!r.skipped) {  // a skipped tick never ran: nothing to settle
        record_tick_timing(n, r.duration, m);
        if (r.panic) {
            const RunningFlag ended = m.run ? m.run : std::make_shared<RunFlag>(false);
            (void)settle_panic(n, *r.panic, m, path, ended);
        } else {
            primitives::note_late_tick(n, r.duration, m);
        }
    }
    if (n.initialized) primitives::honor_safe_state_request(n, m);
    NodeList one;
    one.push_back(std::move(n));
    if (auto late = give_back_late(m.late_returns, std::string(late_tag))) late(std::move(one));
}

}  // namespace tavik
