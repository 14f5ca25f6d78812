#include "scheduling/executors/late_returns.hpp"

#include <fmt/format.h>

#include <utility>

#include "core/run_flag.hpp"
#include "sys/terminal.hpp"

namespace tavik {

void LateReturns::put(std::vector<RegisteredNode> nodes) {
    if (nodes.empty()) return;
    std::lock_guard lock(mutex_);
    for (RegisteredNode& n : nodes) nodes_.push_back(std::move(n));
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
