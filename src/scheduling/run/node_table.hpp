// NodeTable: a scheduler's nodes in execution order, with what is kept per
// position - each node's registry slot and whether it may be degraded - and
// the dependency graph built over those positions.
//
// The marks and the graph index positions of the table, so whatever moves
// positions goes through here: a reorder drops the marks, and the graph is
// rebuilt when the node-to-topic registry has changed since it was built or
// when a graph was built over a list of another length. Without marks a
// node's slot is looked up by name and the node counts as maybe degraded;
// without a graph (never built, or a dependency cycle) the nodes tick one
// after another.
//
// During a run the table holds the main-thread nodes only, and those the
// run's filter keeps out, which rest here unticked: the executors own the
// others from loop start until they hand them back at stop. The
// ready-dispatch's workers tick distinct elements of the table (reached by
// reference) while nothing changes its structure.
//
// The table also keeps who is in a run, for the steps that must reach the
// nodes it does not hold during the run (the watchdog thread, the emergency
// stop, telemetry): every node's name and the names of those on executors,
// with whether the run has announced its graph. These are set together when
// a run starts (begin_run) and kept until the next one.
//
// A node that an executor thread still held when its run ended (a tick that
// had not returned: the thread was left behind) is away: listed by name
// until that thread gives it back through the table's LateReturns, shut
// down, and take_back_late puts it in the table again. Its name stays taken
// meanwhile.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sys/result.hpp"
#include "scheduling/discovery/scheduler_registry.hpp"
#include "scheduling/executors/late_returns.hpp"
#include "scheduling/executors/registered_node.hpp"
#include "scheduling/run/dependency_graph.hpp"

namespace tavik {

// What of the process-wide node-to-topic registry a graph build reads: all
// of it, or only what was registered after the table was made. The registry
// keeps what every earlier node of the process did under the same names; a
// deterministic scheduler reads only what its own nodes did, so that its
// graph is the same whatever ran before it.
enum class RegistryView : uint8_t { Whole, SinceMade };

class NodeTable {
public:
    using iterator = std::vector<RegisteredNode>::iterator;
    using const_iterator = std::vector<RegisteredNode>::const_iterator;

    // A node an executor thread still holds after its run has ended.
    struct AwayNode {
        std::string name;
        uint32_t order = 0;
    };
    // The state an away node is listed with.
    static constexpr std::string_view kAwayState =
        "Stopping: its tick had not returned when the run ended; it is shut down and comes back when that tick "
        "returns";

    // Notes how many registrations the registry has seen (RegistryView::SinceMade).
    NodeTable();

    // --- the nodes
    size_t size() const noexcept { return nodes_.size(); }
    bool empty() const noexcept { return nodes_.empty(); }
    RegisteredNode& operator[](size_t i) { return nodes_[i]; }
    const RegisteredNode& operator[](size_t i) const { return nodes_[i]; }
    RegisteredNode& at(size_t i) { return nodes_.at(i); }
    const RegisteredNode& at(size_t i) const { return nodes_.at(i); }
    iterator begin() noexcept { return nodes_.begin(); }
    iterator end() noexcept { return nodes_.end(); }
    const_iterator begin() const noexcept { return nodes_.begin(); }
    const_iterator end() const noexcept { return nodes_.end(); }
    // The nodes as a list, for what reads a whole list (the graph build).
    const std::vector<RegisteredNode>& list() const noexcept { return nodes_; }
    // The node named `name`, or null.
    RegisteredNode* find(std::string_view name);
    const RegisteredNode* find(std::string_view name) const;

    // --- admission
    // Appends `node`. Names must be unique within a run (the watchdogs,
    // registry slots and control flags are keyed by name): a node named like
    // one already here (or away) is remembered, and the run refuses to start.
    void admit(RegisteredNode node);
    // The name of the last node admitted under a name already taken.
    const std::optional<std::string>& duplicate_name() const noexcept { return duplicate_name_; }
    // Appends `node` without the name check and puts the table in execution
    // order (a replay node).
    void insert_by_order(RegisteredNode node);
    // Stable sort by ascending `order`. When a node moves, the marks go.
    void sort_by_order();

    // --- a run's hand-over to the executors
    // Every node, leaving the table empty (the marks go).
    std::vector<RegisteredNode> take_all();
    // The nodes this thread ticks during the run, in place of the table's
    // (which take_all emptied); no marks until bind_slots.
    void keep_for_run(std::vector<RegisteredNode> main);
    // Marks every position with its node's slot in `slots` (the registry
    // opened for this run), none degraded.
    void bind_slots(const SlotMap& slots);
    // Appends nodes coming back from an executor; the positions before stay.
    void give_back(std::vector<RegisteredNode> returned);

    // --- per-position marks
    // The registry slot of the node at `i`: its mark, or its name looked up
    // in `slots` when the position has none.
    std::optional<uint32_t> registry_slot(size_t i, const SlotMap& slots) const;
    // The node at `i` has been put on the degradation ladder this run.
    void mark_degraded(size_t i);
    // False only for a position marked and never degraded: a node without a
    // mark may be on the ladder.
    bool maybe_degraded(size_t i) const;

    // --- the dependency graph over the positions
    // The graph, or null: never built, or the last build found a cycle.
    const DependencyGraph* graph() const noexcept { return graph_ ? &*graph_ : nullptr; }
    // Builds the graph over the table as it is now, from the `view` of the
    // registry; on a dependency cycle keeps none and returns the cycle.
    Result<void, DependencyGraphError> build_graph(RegistryView view = RegistryView::Whole);
    // Whether the graph is due for a rebuild: the `view` of the node-to-topic
    // registry may have changed since the last build, or a graph is held over
    // a list of another length. A missing graph is not rebuilt for a length
    // change.
    bool graph_stale(RegistryView view = RegistryView::Whole) const;
    // True the first time only since the run started: the caller announces
    // the graph it has built, once per run.
    bool claim_graph_announcement() noexcept;

    // --- who is in a run (set when it starts, kept until the next)
    // A run starts with every node now in the table: each is in the run, none
    // is on an executor yet, and its graph has not been announced.
    void begin_run();
    // The node `n` of this run runs on an executor.
    void note_on_executor(const RegisteredNode& n);
    // A single step ticks every node on the caller's thread: none on executors.
    void clear_executor_names() noexcept { executor_names_.clear(); }
    // Every node of the current (or last) run; empty before the first run.
    const std::vector<std::string>& run_names() const noexcept { return run_names_; }
    // The nodes of that run on executors.
    const std::vector<std::string>& executor_names() const noexcept { return executor_names_; }

    // --- nodes away on threads that ended runs left behind
    // Where those threads give their nodes back (shared with the executors).
    const std::shared_ptr<LateReturns>& late_returns() const noexcept { return late_returns_; }
    // The run's executors have handed back what they could: each node of the
    // run on an executor that is not here now is away. The names of those.
    std::vector<std::string> note_away();
    // Puts the nodes given back since the last call into the table
    // (appended), to be registered with the safety monitor again; they are
    // no longer away.
    void take_back_late();
    const std::vector<AwayNode>& away() const noexcept { return away_; }

private:
    void clear_marks() noexcept;

    std::vector<RegisteredNode> nodes_;
    std::vector<std::optional<uint32_t>> slots_;  // registry slot per position, from loop start
    std::vector<bool> degraded_;                  // per position, from loop start
    std::optional<DependencyGraph> graph_;
    uint64_t built_at_generation_ = 0;     // the registry's change counter read by the last build
    uint64_t built_at_registrations_ = 0;  // its registration count read by the last build
    uint64_t registry_mark_ = 0;           // its registration count when the table was made
    std::optional<std::string> duplicate_name_;
    bool graph_announced_ = false;  // this run has announced its graph
    std::vector<std::string> run_names_;
    std::vector<std::string> executor_names_;
    std::vector<AwayNode> on_executors_;  // this run's nodes on executors
    std::vector<AwayNode> away_;
    std::shared_ptr<LateReturns> late_returns_ = std::make_shared<LateReturns>();
};

}  // namespace tavik
