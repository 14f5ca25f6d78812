// TopicNodeRegistry: which node of this process publishes and subscribes which
// topic, recorded by every topic handle on its first send and first receive.
//
// The scheduler orders its nodes by this record (a subscriber runs after the
// publishers of its topics) and rebuilds its graph whenever the change counter
// differs from the value it built from. At most one association per (topic,
// node); associations are never removed. Every registration is numbered, and
// an association keeps the number of its latest registration in each
// direction: a caller that wants only what was registered after some point
// (a deterministic scheduler: what its own nodes did, not what earlier nodes
// of the same names did) asks with the count it read at that point. Queries
// take the read lock, registration the write lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/topic_metadata.hpp"
#include "sys/fork_safe.hpp"

namespace tavik {

inline constexpr uint8_t kDirectionPublisher = 0;
inline constexpr uint8_t kDirectionSubscriber = 1;
inline constexpr uint8_t kDirectionBoth = 2;

struct TopicAssociation {
    std::string node_name;
    std::string type_name;
    uint8_t direction = kDirectionPublisher;
    uint64_t published_at = 0;   // number of the latest registration as publisher, 0: never
    uint64_t subscribed_at = 0;  // number of the latest registration as subscriber, 0: never
};

class TopicNodeRegistry {
public:
    TopicNodeRegistry() = default;
    TopicNodeRegistry(const TopicNodeRegistry&) = delete;
    TopicNodeRegistry& operator=(const TopicNodeRegistry&) = delete;

    // Records `node` as a user of `topic` in `direction` (publisher or
    // subscriber). A node seen before in the other direction becomes "both".
    // The stored type name is never updated.
    void register_with_type(std::string_view topic, std::string_view node, uint8_t direction,
                            std::string_view type_name);

    // Topics the node publishes (direction publisher or both), registered in
    // that direction after registration number `since` (0: all of them).
    std::vector<TopicMetadata> publishers_for_node(std::string_view node, uint64_t since = 0) const;
    // Topics the node subscribes (direction subscriber or both), registered
    // in that direction after registration number `since`.
    std::vector<TopicMetadata> subscribers_for_node(std::string_view node, uint64_t since = 0) const;

    // +1 for every new association and every direction change. Read without
    // the lock (acquire); a reader that sees a new value and then queries sees
    // the change.
    uint64_t change_counter() const noexcept { return changes_.load(std::memory_order_acquire); }
    // The number of registrations made, repeated ones included: what a query
    // with a `since` answers can change only when this moves. Read as
    // change_counter.
    uint64_t registration_count() const noexcept { return registrations_.load(std::memory_order_acquire); }

private:
    std::vector<TopicMetadata> query(std::string_view node, bool publishers, uint64_t since) const;

    mutable sys::ForkSafeSharedMutex mutex_;
    std::map<std::string, std::vector<TopicAssociation>, std::less<>> by_topic_;
    std::atomic<uint64_t> changes_{0};
    std::atomic<uint64_t> registrations_{0};
};

// GLOBAL_TOPIC_NODE_REGISTRY, created on first use, kept until the process ends.
TopicNodeRegistry& global_topic_node_registry();

}  // namespace tavik
