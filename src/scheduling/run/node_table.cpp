// The node table's operations: admission, reorders and the run's hand-over
// keeping the per-position marks true, the dependency graph's build and
// refresh rule, and who is in a run.
#include "scheduling/run/node_table.hpp"

#include <algorithm>
#include <string_view>
#include <utility>

#include "scheduling/executors/node_groups.hpp"
#include "topic/node_registry.hpp"

namespace tavik {

NodeTable::NodeTable() : registry_mark_(global_topic_node_registry().registration_count()) {}

RegisteredNode* NodeTable::find(std::string_view name) {
    auto it = std::find_if(nodes_.begin(), nodes_.end(), [&](const RegisteredNode& n) { return n.node_name() == name; });
    return it == nodes_.end() ? nullptr : &*it;
}

const RegisteredNode* NodeTable::find(std::string_view name) const {
    return const_cast<NodeTable*>(this)->find(name);
}

void NodeTable::admit(RegisteredNode node) {
    const bool away = std::any_of(away_.begin(), away_.end(), [&](const AwayNode& a) { return a.name == node.node_name(); });
    if (away || find(node.node_name())) duplicate_name_ = node.node_name();
    nodes_.push_back(std::move(node));
}

void NodeTable::insert_by_order(RegisteredNode node) {
    nodes_.push_back(std::move(node));
    sort_by_order();
}

void NodeTable::sort_by_order() {
    // Called every cycle without a graph: a table already in order keeps its
    // marks, so its ticks keep their slots without a lookup by name.
    if (tavik::sort_by_order(nodes_)) clear_marks();
}

std::vector<RegisteredNode> NodeTable::take_all() {
    clear_marks();
    return std::exchange(nodes_, {});
}

void NodeTable::keep_for_run(std::vector<RegisteredNode> main) {
    clear_marks();
    nodes_ = std::move(main);
}

void NodeTable::bind_slots(const SlotMap& slots) {
    slots_.clear();
    slots_.reserve(nodes_.size());
    for (const RegisteredNode& n : nodes_) {
        auto it = slots.find(n.node_name());
        slots_.push_back(it == slots.end() ? std::nullopt : std::optional<uint32_t>(it->second));
    }
    degraded_.assign(nodes_.size(), false);
}

void NodeTable::give_back(std::vector<RegisteredNode> returned) {
    for (RegisteredNode& n : returned) nodes_.push_back(std::move(n));
}

std::optional<uint32_t> NodeTable::registry_slot(size_t i, const SlotMap& slots) const {
    if (i < slots_.size()) return slots_[i];
    if (i >= nodes_.size()) return std::nullopt;
    auto it = slots.find(nodes_[i].node_name());
    return it == slots.end() ? std::nullopt : std::optional<uint32_t>(it->second);
}

void NodeTable::mark_degraded(size_t i) {
    if (i < degraded_.size()) degraded_[i] = true;
}

bool NodeTable::maybe_degraded(size_t i) const { return i >= degraded_.size() || degraded_[i]; }

Result<void, DependencyGraphError> NodeTable::build_graph(RegistryView view) {
    // Read before building: a registration made while the graph is being
    // built changes the counters again, and the next refresh picks it up.
    const TopicNodeRegistry& registry = global_topic_node_registry();
    built_at_generation_ = registry.change_counter();
    built_at_registrations_ = registry.registration_count();
    auto built = DependencyGraph::build(nodes_, view == RegistryView::SinceMade ? registry_mark_ : 0);
    if (!built.ok()) {
        graph_.reset();
        return err(std::move(built).error());
    }
    graph_ = std::move(built).value();
    return {};
}

bool NodeTable::graph_stale(RegistryView view) const {
    // Seen from a mark, a registration repeated by a new handle (a later
    // program's node using a topic as an earlier one of its name did) is news.
    const TopicNodeRegistry& registry = global_topic_node_registry();
    const bool registry_changed = view == RegistryView::SinceMade
                                      ? registry.registration_count() != built_at_registrations_
                                      : registry.change_counter() != built_at_generation_;
    const bool list_changed = graph_ && graph_->node_count() != nodes_.size();
    return registry_changed || list_changed;
}

bool NodeTable::claim_graph_announcement() noexcept { return !std::exchange(graph_announced_, true); }

void NodeTable::begin_run() {
    graph_announced_ = false;
    run_names_.clear();
    run_names_.reserve(nodes_.size());
    for (const RegisteredNode& n : nodes_) run_names_.push_back(n.node_name());
    executor_names_.clear();
    on_executors_.clear();
}

void NodeTable::note_on_executor(const RegisteredNode& n) {
    executor_names_.push_back(n.node_name());
    on_executors_.push_back(AwayNode{n.node_name(), n.order});
}

std::vector<std::string> NodeTable::note_away() {
    std::vector<std::string> names;
    for (AwayNode& a : on_executors_) {
        if (find(a.name)) continue;
        names.push_back(a.name);
        away_.push_back(std::move(a));
    }
    on_executors_.clear();
    return names;
}

void NodeTable::take_back_late() {
    if (!late_returns_->any()) return;
    std::vector<RegisteredNode> back = late_returns_->take();
    for (const RegisteredNode& n : back) {
        // One entry per node given back: two away nodes of one name (a name
        // taken again meanwhile) come back one at a time.
        auto it = std::find_if(away_.begin(), away_.end(), [&](const AwayNode& a) { return a.name == n.node_name(); });
        if (it != away_.end()) away_.erase(it);
    }
    // Its watchdog went when it was left behind: the next run registers it
    // with the safety monitor again.
    for (RegisteredNode& n : back) n.safety_registered = false;
    give_back(std::move(back));
}

void NodeTable::clear_marks() noexcept {
    slots_.clear();
    degraded_.clear();
}

}  // namespace tavik
