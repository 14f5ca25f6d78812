// NodeControlMap: the run's table from node name to NodeControl - the pause
// mark, the health and the pending safe-state request of each
// node - through which the scheduler's thread and the executor threads steer
// nodes they do not own. Entries are only added (register), never removed,
// during a run; every other operation takes the read lock and touches atomic
// bytes only.
// Names without an entry are ignored or read as the defaults.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "core/node_health.hpp"
#include "sys/fork_safe.hpp"

namespace tavik {

struct NodeControl {
    std::atomic<bool> paused{false};                // relaxed
    std::atomic<uint8_t> health{0};                 // NodeHealthState; release store, acquire load
    std::atomic<bool> safe_state_requested{false};  // taken by the node's owner
};

class NodeControlMap {
public:
    // Inserts a cleared entry unless one exists (which keeps its flags).
    void register_node(std::string_view name);

    void set_paused(std::string_view name, bool paused);
    bool is_paused(std::string_view name) const;
    void set_health(std::string_view name, NodeHealthState h);
    NodeHealthState health(std::string_view name) const;
    // Raises the node's health to `h` unless it is there or worse already
    // (Healthy < Warning < Unhealthy < Isolated), in one step, so that of two
    // threads grading the same watchdog only one sees the change: true when
    // this call made it, or when the name has no entry (nothing to keep).
    bool raise_health(std::string_view name, NodeHealthState h);
    void request_safe_state(std::string_view name);
    void request_safe_state_all();
    // Takes the node's pending request: true once per request.
    bool take_safe_state_request(std::string_view name);

private:
    // The entry of `name`; its atomics may be changed under the read lock.
    NodeControl* find(std::string_view name) const;
    // A flag of the entry of `name` (relaxed), under the read lock.
    void store_flag(std::string_view name, std::atomic<bool> NodeControl::*flag, bool value);
    bool load_flag(std::string_view name, std::atomic<bool> NodeControl::*flag) const;

    mutable sys::ForkSafeSharedMutex mutex_;
    mutable std::map<std::string, NodeControl, std::less<>> entries_;
};

}  // namespace tavik
