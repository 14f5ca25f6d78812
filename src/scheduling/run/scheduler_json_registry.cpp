// The scheduler's JSON registry: written at loop start, rewritten with live
// state by periodic monitoring, removed at run end while it is still the
// file this run wrote.
#include "core/unix_time.hpp"
#include "scheduling/discovery/json_registry.hpp"
#include "scheduling/run/scheduler.hpp"
#include "sys/current_pid.hpp"
#include "topic/node_registry.hpp"

namespace tavik {

namespace {

// The health word of a node in the snapshot.
std::string registry_health(const RegisteredNode& n) {
    // A node without node information (a replay node, say) has no metrics to judge, so its health
    // is "Unknown" whatever its state.
    if (!n.info) return "Unknown";
    // A non-Healthy state the node was given wins; only a Healthy node is graded by its metrics
    // below, e.g. 4 errors gives "Error" and 11 gives "Critical".
    switch (n.health.load()) {
        case NodeHealthState::Warning: return "Warning";
        case NodeHealthState::Unhealthy: return "Unhealthy";
        case NodeHealthState::Isolated: return "Isolated";
        case NodeHealthState::Healthy: break;
    }
    const NodeMetrics& m = n.info->metrics;
    if (m.errors_count > 10) return "Critical";
    if (m.errors_count > 3) return "Error";
    // Even with no errors, one failed tick or an average tick above 100 ms gives "Warning".
    if (m.failed_ticks != 0 || m.avg_tick_duration_ms > 100.0) return "Warning";
    return "Healthy";
}

// Publishers and subscribers always come from the process-wide topic registry; state, counts and
// health are filled only when live.
std::vector<RegistryNode> registry_nodes(const std::vector<RegisteredNode>& nodes, bool live) {
    const TopicNodeRegistry& topics = global_topic_node_registry();
    std::vector<RegistryNode> out;
    out.reserve(nodes.size());
    for (const RegisteredNode& n : nodes) {
        RegistryNode r;
        r.name = n.node_name();
        r.priority = n.order;
        r.publishers = topics.publishers_for_node(n.node_name());
        r.subscribers = topics.subscribers_for_node(n.node_name());
        if (live && n.info) {
            r.state = n.info->state.to_string();
            r.error_count = n.info->metrics.errors_count;
            r.tick_count = n.info->metrics.total_ticks;
        }
        // In live mode every node gets a health word, even one whose state and counts stay empty.
        if (live) r.health = registry_health(n);
        out.push_back(std::move(r));
    }
    return out;
}

}  // namespace

// snapshot makes the document live: it carries a Unix-seconds timestamp and node state; without
// it, neither is written.
void Scheduler::write_json_registry(bool snapshot) {
    const std::optional<std::filesystem::path> path = json_registry_path(/*create_fallback=*/true);
    // With no usable registry path, nothing is written and no error is reported.
    if (!path) return;
    std::string document = json_registry_document(
        static_cast<uint32_t>(sys::current_pid()), settings.name, utf8_lossy(settings.working_dir.string()),
        snapshot ? std::optional<uint64_t>(unix_time_secs()) : std::nullopt, registry_nodes(nodes.list(), snapshot));
    discovery.write_json_registry(*path, std::move(document));
}

void Scheduler::update_json_registry() { write_json_registry(false); }

void Scheduler::snapshot_state_to_registry() { write_json_registry(true); }

void Scheduler::remove_json_registry() { discovery.remove_json_registry(); }

}  // namespace tavik
