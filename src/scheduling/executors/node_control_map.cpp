/*
 * Per-node control flags live in a name-keyed std::map behind a shared mutex. Only register_node
 * takes the exclusive lock to insert; every setter, getter and request takes the shared lock and
 * changes the entry's atomics in place. std::map never moves its nodes on insert, so a pointer
 * from find stays valid while the shared lock is held.
 */
#include "scheduling/executors/node_control_map.hpp"

#include <mutex>

namespace tavik {

void NodeControlMap::register_node(std::string_view name) {
    std::unique_lock lock(mutex_);
    // Looking up first avoids building a std::string for a name that is already present; an
    // existing entry keeps its flags untouched.
    if (entries_.find(name) == entries_.end()) entries_.try_emplace(std::string(name));
}

// Takes no lock itself, so every caller must already hold mutex_; const callers get a writable
// entry because entries_ is mutable.
NodeControl* NodeControlMap::find(std::string_view name) const {
    auto it = entries_.find(name);
    return it == entries_.end() ? nullptr : &it->second;
}

void NodeControlMap::store_flag(std::string_view name, std::atomic<bool> NodeControl::*flag, bool value) {
    std::shared_lock lock(mutex_);
    if (auto* c = find(name)) (c->*flag).store(value, std::memory_order_relaxed);
}

bool NodeControlMap::load_flag(std::string_view name, std::atomic<bool> NodeControl::*flag) const {
    std::shared_lock lock(mutex_);
    const NodeControl* c = find(name);
    return c != nullptr && (c->*flag).load(std::memory_order_relaxed);
}

void NodeControlMap::set_paused(std::string_view name, bool paused) { store_flag(name, &NodeControl::paused, paused); }

bool NodeControlMap::is_paused(std::string_view name) const { return load_flag(name, &NodeControl::paused); }

void NodeControlMap::set_health(std::string_view name, NodeHealthState h) {
    std::shared_lock lock(mutex_);
    // Pairs with the acquire load of health().
    if (auto* c = find(name)) c->health.store(static_cast<uint8_t>(h), std::memory_order_release);
}

bool NodeControlMap::raise_health(std::string_view name, NodeHealthState h) {
    std::shared_lock lock(mutex_);
    NodeControl* c = find(name);
    if (c == nullptr) return true;
    const auto to = static_cast<uint8_t>(h);
    uint8_t now = c->health.load(std::memory_order_acquire);
    do {
        // A failed compare_exchange_weak, whether spurious or because another thread changed the
        // byte, reloads `now`, and the comparison runs again against the fresh state.
        if (static_cast<uint8_t>(health_from_byte(now)) >= to) return false;
        // Pairs with the acquire load of health().
    } while (!c->health.compare_exchange_weak(now, to, std::memory_order_acq_rel, std::memory_order_acquire));
    return true;
}

NodeHealthState NodeControlMap::health(std::string_view name) const {
    std::shared_lock lock(mutex_);
    const NodeControl* c = find(name);
    return c == nullptr ? NodeHealthState::Healthy : health_from_byte(c->health.load(std::memory_order_acquire));
}

void NodeControlMap::request_safe_state(std::string_view name) {
    std::shared_lock lock(mutex_);
    // Pairs with the acq_rel exchange of take_safe_state_request().
    if (auto* c = find(name)) c->safe_state_requested.store(true, std::memory_order_release);
}

void NodeControlMap::request_safe_state_all() {
    std::shared_lock lock(mutex_);
    for (auto& [name, c] : entries_) c.safe_state_requested.store(true, std::memory_order_release);
}

bool NodeControlMap::take_safe_state_request(std::string_view name) {
    std::shared_lock lock(mutex_);
    auto* c = find(name);
    // The exchange clears the flag as it reads it, so of several callers only one sees a given
    // request as true.
    return c != nullptr && c->safe_state_requested.exchange(false, std::memory_order_acq_rel);
}

}  // namespace tavik
