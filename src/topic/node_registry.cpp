/*
 * Keeps, per topic, one association for each node that used it: registration numbers each call,
 * then refreshes an existing association's direction stamps or appends a new one, under the write
 * lock. Queries scan all topics under the read lock and keep a node's associations whose stamp for
 * the asked direction exceeds `since`. The registry object is held in a ProcessWide wrapper.
 */
#include "topic/node_registry.hpp"

#include <mutex>

#include "sys/process_wide.hpp"

namespace tavik {

void TopicNodeRegistry::register_with_type(std::string_view topic, std::string_view node, uint8_t direction,
                                           std::string_view type_name) {
    std::unique_lock lock(mutex_);
    // Numbered under the lock: numbers grow in the order the associations
    // change. Pairs with the acquire load of registration_count().
    const uint64_t number = registrations_.fetch_add(1, std::memory_order_release) + 1;
    // kDirectionBoth sets both stamps; registration 5 as a subscriber sets only subscribed_at to
    // 5.
    const auto stamp = [&](TopicAssociation& a) {
        if (direction != kDirectionSubscriber) a.published_at = number;
        if (direction != kDirectionPublisher) a.subscribed_at = number;
    };
    auto it = by_topic_.find(topic);
    if (it == by_topic_.end()) it = by_topic_.emplace(std::string(topic), std::vector<TopicAssociation>{}).first;
    for (auto& a : it->second) {
        if (a.node_name != node) continue;
        stamp(a);
        // A repeat in the same direction only refreshes its stamp and leaves the change counter
        // alone.
        bool opposite = (a.direction == kDirectionPublisher && direction == kDirectionSubscriber) ||
                        (a.direction == kDirectionSubscriber && direction == kDirectionPublisher);
        if (opposite) {
            a.direction = kDirectionBoth;
            changes_.fetch_add(1, std::memory_order_release);  // pairs with change_counter()
        }
        return;
    }
    it->second.push_back(TopicAssociation{std::string(node), std::string(type_name), direction});
    stamp(it->second.back());
    // Counted after the push, still under the lock, so a reader that sees the new count and then
    // queries finds the association.
    changes_.fetch_add(1, std::memory_order_release);  // pairs with change_counter()
}

// The test is strict: since 7 keeps stamps 8 and up, so passing a registration_count read earlier
// returns only later registrations.
std::vector<TopicMetadata> TopicNodeRegistry::query(std::string_view node, bool publishers, uint64_t since) const {
    std::shared_lock lock(mutex_);
    std::vector<TopicMetadata> out;
    // Results come in the map's sorted topic order.
    for (const auto& [topic, associations] : by_topic_) {
        for (const auto& a : associations) {
            // A stamp is 0 exactly when the association was never made in
            // that direction.
            if (a.node_name == node && (publishers ? a.published_at : a.subscribed_at) > since)
                out.push_back(TopicMetadata{topic, a.type_name});
        }
    }
    return out;
}

std::vector<TopicMetadata> TopicNodeRegistry::publishers_for_node(std::string_view node, uint64_t since) const {
    return query(node, true, since);
}

std::vector<TopicMetadata> TopicNodeRegistry::subscribers_for_node(std::string_view node, uint64_t since) const {
    return query(node, false, since);
}

TopicNodeRegistry& global_topic_node_registry() {
    static constinit sys::ProcessWide<TopicNodeRegistry> registry;
    return registry.get();
}

}  // namespace tavik
