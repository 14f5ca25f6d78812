// LIVE_TOPICS: the process-wide table of topic names with live handles, and
// the optional lifecycle observer.
//
// Handle creation, the first role claim of each direction and handle drop
// emit a lifecycle event; the table keeps the creation event, the role events
// seen and the number of live handles per name, and the event is then offered
// to the observer (discarded while none is installed).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace tavik {

struct TopicCreatedEvent {
    bool plain;
    uint32_t type_fingerprint;
    uint32_t type_size;
    std::string topic;
};
struct TopicRoleRegisteredEvent {
    bool publisher;
    bool plain;
    uint32_t type_fingerprint;
    uint32_t type_size;
    std::string topic;
};
struct TopicDroppedEvent {
    std::string topic;
};
using TopicLifecycleEvent = std::variant<TopicCreatedEvent, TopicRoleRegisteredEvent, TopicDroppedEvent>;

void notify_topic_lifecycle(TopicLifecycleEvent event);

// Installs (or, with an empty function, removes) the observer.
void set_topic_lifecycle_hook(std::function<void(const TopicLifecycleEvent&)> hook);

// What the table holds for a name.
struct LiveTopicRecord {
    TopicCreatedEvent created;
    std::vector<TopicRoleRegisteredEvent> roles;
    uint32_t handles = 0;
};
std::optional<LiveTopicRecord> live_topic(const std::string& name);

}  // namespace tavik
