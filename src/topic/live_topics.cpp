/*
 * Keeps, per topic name, the first creation event, one role event per direction and a live handle
 * count, all in one mutex-guarded process-wide map. notify_topic_lifecycle updates the map and
 * copies the hook under the lock, then calls the copy once the lock is released. live_topic
 * returns a copy of the record, never a reference into the map.
 */
#include "topic/live_topics.hpp"

#include <map>
#include <mutex>

#include "sys/fork_safe.hpp"
#include "sys/process_wide.hpp"

namespace tavik {

namespace {
struct LiveTopics {
    sys::ForkSafeMutex mutex;
    std::map<std::string, LiveTopicRecord, std::less<>> by_name;
    std::function<void(const TopicLifecycleEvent&)> hook;
};

LiveTopics& live_topics() {
    static constinit sys::ProcessWide<LiveTopics> t;
    return t.get();
}

// Merges the three lambdas into one visitor for std::visit; the deduction guide lets Overload{...}
// infer the lambda types.
template <class... F>
struct Overload : F... {
    using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;
}  // namespace

void notify_topic_lifecycle(TopicLifecycleEvent event) {
    auto& t = live_topics();
    std::function<void(const TopicLifecycleEvent&)> hook;
    {
        std::lock_guard lock(t.mutex);
        std::visit(Overload{
                       [&](const TopicCreatedEvent& e) {
                           auto it = t.by_name.find(e.topic);
                           if (it != t.by_name.end()) {
                               // A later handle of an existing name only raises the count; the
                               // record keeps the first creation event.
                               ++it->second.handles;
                           } else {
                               t.by_name.emplace(e.topic, LiveTopicRecord{e, {}, 1});
                           }
                       },
                       [&](const TopicRoleRegisteredEvent& e) {
                           auto it = t.by_name.find(e.topic);
                           // This also ignores events for a name already erased by its last drop.
                           if (it == t.by_name.end()) return;
                           // Any later event for a direction already seen is discarded.
                           for (const auto& r : it->second.roles)
                               if (r.publisher == e.publisher) return;
                           it->second.roles.push_back(e);
                       },
                       [&](const TopicDroppedEvent& e) {
                           auto it = t.by_name.find(e.topic);
                           if (it == t.by_name.end()) return;
                           // For example, two creations give 2 handles; the first drop leaves 1,
                           // and the second erases the name together with its roles.
                           if (--it->second.handles == 0) t.by_name.erase(it);
                       },
                   },
                   event);
        // The hook is copied so that a concurrent set_topic_lifecycle_hook cannot replace the
        // function while it runs outside the lock.
        hook = t.hook;
    }
    if (hook) hook(event);
}

void set_topic_lifecycle_hook(std::function<void(const TopicLifecycleEvent&)> hook) {
    auto& t = live_topics();
    std::lock_guard lock(t.mutex);
    t.hook = std::move(hook);
}

std::optional<LiveTopicRecord> live_topic(const std::string& name) {
    auto& t = live_topics();
    std::lock_guard lock(t.mutex);
    auto it = t.by_name.find(name);
    if (it == t.by_name.end()) return std::nullopt;
    return it->second;
}

}  // namespace tavik
