#include "topic/node_registry.hpp"

#include <mutex>

namespace tavik {

void TopicNodeRegistry::register_with_type(std::string_view topic, std::string_view node, uint8_t direction,
                                           std::string_view type_name) {
    std::unique_lock lock(mutex_);
    auto it = by_topic_.find(topic);
    if (it == by_topic_.end()) it = by_topic_.emplace(std::string(topic), std::vector<TopicAssociation>{}).first;
    for (auto& a : it->second) {
        if (a.node_name != node) continue;
        bool opposite = (a.direction == kDirectionPublisher && direction == kDirectionSubscriber) ||
                        (a.direction == kDirectionSubscriber && direction == kDirectionPublisher);
        if (opposite) {
            a.direction = kDirectionBoth;
            changes_.fetch_add(1, std::memory_order_release);  // pairs with change_counter()
        }
        return;
    }
    it->second.push_back(TopicAssociation{std::string(node), std::string(type_name), direction});
    changes_.fetch_add(1, std::memory_order_release);  // pairs with change_counter()
}

std::vector<TopicMetadata> TopicNodeRegistry::query(std::string_view node, uint8_t excluded_direction) const {
    std::shared_lock lock(mutex_);
    std::vector<TopicMetadata> out;
    for (const auto& [topic, associations] : by_topic_) {
        for (const auto& a : associations) {
            if (a.node_name == node && a.direction != excluded_direction)
                out.push_back(TopicMetadata{topic, a.type_name});
        }
    }
    return out;
}

std::vector<TopicMetadata> TopicNodeRegistry::publishers_for_node(std::string_view node) const {
    return query(node, kDirectionSubscriber);
}

std::vector<TopicMetadata> TopicNodeRegistry::subscribers_for_node(std::string_view node) const {
    return query(node, kDirectionPublisher);
}

TopicNodeRegistry& global_topic_node_registry() {
    static TopicNodeRegistry* registry = new TopicNodeRegistry;
    return *registry;
}

}  // namespace tavik
