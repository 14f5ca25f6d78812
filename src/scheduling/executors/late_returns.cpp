#include "scheduling/executors/late_returns.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "core/run_flag.hpp"
#include "sys/terminal.hpp"

namespace tavik {

void LateReturns::hold_until_back(const std::string& name, std::shared_ptr<void> hold) {
    if (!hold) return;
    std::lock_guard lock(mutex_);
    const bool back = std::any_of(nodes_.begin(), nodes_.end(),
                                  [&](const RegisteredNode& n) { return n.node_name() == name; });
    if (back) return;  // `hold` is let go of as the call returns, after the lock
    try {
        holds_.emplace_back(name, std::move(hold));
    } catch (...) {
        // Out of memory: nothing is held for it.
    }
}

void LateReturns::put(std::vector<RegisteredNode> nodes) {
    if (nodes.empty()) return;
    std::vector<std::shared_ptr<void>> released;  // let go of after the lock
    released.reserve(nodes.size());
    std::lock_guard lock(mutex_);
    for (RegisteredNode& n : nodes) {
        // One hold per node that comes back.
        auto held = std::find_if(holds_.begin(), holds_.end(), [&](const auto& h) { return h.first == n.node_name(); });
        if (held != holds_.end()) {
            released.push_back(std::move(held->second));
            holds_.erase(held);
        }
        nodes_.push_back(std::move(n));
    }
    // Pairs with the acquire load of any().
    any_.store(true, std::memory_order_release);
}

std::vector<RegisteredNode> LateReturns::take() {
    std::lock_guard lock(mutex_);
    any_.store(false, std::memory_order_relaxed);
    return std::exchange(nodes_, {});
}

std::function<void(std::vector<RegisteredNode>)> give_back_late(std::shared_ptr<LateReturns> returns,
                                                                std::string tag) {
    if (!returns) return {};
    return [returns = std::move(returns), tag = std::move(tag)](std::vector<RegisteredNode> nodes) {
        // These nodes are in no run: their shutdown ends none.
        const RunScope no_run(RunScope::ended());
        for (RegisteredNode& n : nodes) {
            const std::string lead =
                fmt::format("{} A tick that had not returned when its run ended has returned: node '{}'", tag,
                            n.node_name());
            if (!n.initialized) {
                sys::print_line(fmt::format("{} given back to the scheduler", lead));
                continue;
            }
            const TResult<> r = shut_down_after_run(n);
            if (r.ok()) {
                sys::print_line(fmt::format("{} shut down and given back to the scheduler", lead));
            } else {
                sys::print_line(fmt::format("{} given back to the scheduler; its shutdown failed: {}", lead,
                                            sys::indent_following_lines(r.error().to_string())));
            }
        }
        returns->put(std::move(nodes));
    };
}

}  // namespace tavik
