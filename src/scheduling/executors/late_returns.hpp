// LateReturns: where an executor thread that its run left behind gives its
// nodes back. A run stops its executors with a bounded join; a thread whose
// tick has not returned by then is detached (join_with_timeout.hpp) and
// ticks no more. When that tick returns, the thread shuts its nodes down as
// the run's end would have (each node's shutdown runs once), says so on one
// line, and leaves them here; the scheduler takes them back into its node
// table the next time it is used. What waits for such a node to be shut down
// (the forced exit of a signal that ended its run) is kept here until the
// node comes. Shared by a scheduler and every thread it left behind, which
// may outlive it; thread-safe.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "scheduling/executors/registered_node.hpp"
#include "sys/fork_safe.hpp"

namespace tavik {

class LateReturns {
public:
    // Keeps `hold` until the node `name` is put here (shut down); let go of
    // at once when it is here already.
    void hold_until_back(const std::string& name, std::shared_ptr<void> hold);
    // Puts the nodes here, letting go of what was held until they came.
    void put(std::vector<RegisteredNode> nodes);
    // The nodes given back since the last call, in the order they came.
    std::vector<RegisteredNode> take();
    // Whether take() would return any node (a cheap look).
    bool any() const noexcept { return any_.load(std::memory_order_acquire); }

private:
    sys::ForkSafeMutex mutex_;
    std::vector<RegisteredNode> nodes_;
    std::vector<std::pair<std::string, std::shared_ptr<void>>> holds_;
    std::atomic<bool> any_{false};
};

// What a detached thread of the executor `tag` ("[Compute]") does with the
// nodes it returns once its tick has: shuts each initialised one down
// (shut_down_after_run), prints one line per node saying so, and puts them
// in `returns`. Nothing without `returns`: the nodes are then dropped.
std::function<void(std::vector<RegisteredNode>)> give_back_late(std::shared_ptr<LateReturns> returns,
                                                                std::string tag);

}  // namespace tavik
