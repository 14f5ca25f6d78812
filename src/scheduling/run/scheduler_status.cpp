// What the scheduler tells about itself between runs: the status text
// (platform, features, timing statistics, safety state, node health,
// degradations), the node names and the per-node metrics.
#include <fmt/format.h>

#include "scheduling/run/scheduler.hpp"

namespace tavik {

namespace {

// Both rules are 66 characters wide: the '=' rule frames the whole status text at top and bottom,
// and the '-' rule separates its sections.
const std::string kEq(66, '=');
const std::string kDash(66, '-');

// Fills the "[ ]" feature boxes: "x" when on and a space when off, so every box stays three
// characters wide.
std::string mark(bool on) { return on ? "x" : " "; }

// For example, CPUs 2 and 3 print as "[2, 3]", and an empty list prints as "[]".
std::string cpu_list(const sys::CpuList& cpus) { return fmt::format("[{}]", fmt::join(cpus, ", ")); }

// The medium and low labels end with a space so they pad to the width of "[HIGH]", which keeps the
// text after them aligned.
std::string_view severity_label(DegradationSeverity s) {
    switch (s) {
        case DegradationSeverity::High: return "[HIGH]";
        case DegradationSeverity::Medium: return "[MED] ";
        case DegradationSeverity::Low: return "[LOW] ";
    }
    // Reached only for a value outside the named severities, which is then printed as low.
    return "[LOW] ";
}

// Healthy, and any value not named above, falls through to "HEALTHY".
std::string_view upper_health(NodeHealthState h) {
    switch (h) {
        case NodeHealthState::Warning: return "WARNING";
        case NodeHealthState::Unhealthy: return "UNHEALTHY";
        case NodeHealthState::Isolated: return "ISOLATED";
        case NodeHealthState::Healthy: break;
    }
    return "HEALTHY";
}

}  // namespace

// Builds the report as a vector of lines joined by newlines. The optional sections appear only
// when they have content: statistics after an overrun or a miss, node health when any node is
// registered or away, and degradations when any are recorded.
std::string Scheduler::status() const {
    std::vector<std::string> l{kEq, fmt::format("SCHEDULER STATUS: {}", settings.name), kEq};
    if (platform.capabilities) {
        const RuntimeCapabilities& c = *platform.capabilities;
        l.push_back(fmt::format("Platform: {} ({} CPUs, {} NUMA nodes)", c.kernel_version, c.cpus.total, c.numa_nodes));
        l.push_back(kDash);
        l.push_back("RT Features:");
        l.push_back(fmt::format("  [{}] PREEMPT_RT kernel", mark(c.preempt_rt)));
        l.push_back(fmt::format("  [{}] RT Priority (max={})", mark(c.can_set_rt_priority), c.fifo_priority_max));
        // Converts bytes to whole MiB, rounding down, so a limit of 1572864 bytes shows as 1.
        l.push_back(fmt::format("  [{}] Memory Lock (limit={}MB)", mark(c.memlock_ok), c.memlock_limit_bytes / 1048576));
        l.push_back(fmt::format("  [{}] Isolated CPUs: {}", mark(!c.cpus.isolated.empty()), cpu_list(c.cpus.isolated)));
        l.push_back(fmt::format("  [{}] Tickless CPUs (nohz_full): {}", mark(!c.cpus.nohz_full.empty()),
                                cpu_list(c.cpus.nohz_full)));
    } else {
        l.push_back("Platform: (capabilities not detected)");
    }
    // This box is printed ticked unconditionally.
    l.insert(l.end(), {kDash, "Execution Mode:", "  [x] Real-time Mode"});
    // Budget enforcement is ticked only when a safety monitor exists and at least one node has a
    // budget.
    const bool budgets =
        std::any_of(nodes.begin(), nodes.end(), [](const RegisteredNode& n) { return n.budget.has_value(); });
    l.insert(l.end(), {kDash, "Safety Features:", fmt::format("  [{}] Safety Monitor", mark(monitors.safety != nullptr)),
                       fmt::format("  [{}] BlackBox Recorder", mark(monitors.black_box != nullptr)), "  [x] Error Handling",
                       fmt::format("  [{}] budget Enforcement (RT nodes)", mark(monitors.safety && budgets))});
    if (monitors.safety) {
        const SafetyStats s = monitors.safety->get_stats();
        // Once either counter is non-zero the section appears, and the other counter then shows
        // its OK line.
        if (s.budget_overruns != 0 || s.deadline_misses != 0) {
            l.insert(l.end(), {kDash, "budget / Deadline Statistics:"});
            l.push_back(s.budget_overruns != 0 ? fmt::format("  [WARN] {} budget overruns", s.budget_overruns)
                                               : "  [OK] No budget overruns");
            l.push_back(s.deadline_misses != 0 ? fmt::format("  [WARN] {} deadline misses", s.deadline_misses)
                                               : "  [OK] No deadline misses");
        }
    }
    // What took the run out of normal running: the safety state and why the
    // last run ended, when either is not the normal one.
    const SafetyState state = monitors.safety ? monitors.safety->state() : SafetyState::Normal;
    const bool ended_abnormally = run_state.ended_abnormally();
    // Without a safety monitor the state counts as Normal, so only an abnormal end shows this
    // section, with Normal as the state.
    if (state != SafetyState::Normal || ended_abnormally) {
        l.insert(l.end(), {kDash, fmt::format("Safety State: {}", safety_state_name(state))});
        if (ended_abnormally) l.push_back(fmt::format("  Last run ended: {}", run_state.last_stop_reason()));
    }
    if (!nodes.empty() || !nodes.away().empty()) {
        l.insert(l.end(), {kDash, "Node Health:"});
        // Every away node counts as stopped from the start, and each registered node adds to
        // stopped through its flag.
        size_t healthy = 0, warning = 0, unhealthy = 0, isolated = 0, stopped = nodes.away().size();
        for (const RegisteredNode& n : nodes) {
            const NodeHealthState h = n.health.load();
            stopped += n.stopped;
            // A stopped node still counts under its health state, so the warning, unhealthy and
            // isolated counts can overlap with stopped. Only the healthy count excludes stopped
            // nodes.
            warning += h == NodeHealthState::Warning;
            unhealthy += h == NodeHealthState::Unhealthy;
            isolated += h == NodeHealthState::Isolated;
            healthy += !n.stopped && h == NodeHealthState::Healthy;
        }
        // The all-OK line needs every registered node running and healthy with no node away. For
        // example, three healthy nodes with one stopped give "2 healthy, 0 warning, 0 unhealthy, 0
        // isolated, 1 stopped" plus a line for the stopped node.
        if (healthy == nodes.size() && nodes.away().empty()) {
            l.push_back(fmt::format("  [OK] All {} nodes healthy", nodes.size()));
        } else {
            l.push_back(fmt::format("  {} healthy, {} warning, {} unhealthy, {} isolated, {} stopped", healthy, warning,
                                    unhealthy, isolated, stopped));
            for (const RegisteredNode& n : nodes) {
                const NodeHealthState h = n.health.load();
                if (!n.stopped && h == NodeHealthState::Healthy) continue;
                // In this line STOPPED takes precedence over the node's health state.
                std::string line = fmt::format("    - {}: {}", n.node_name(), n.stopped ? "STOPPED" : upper_health(h));
                // A stopped node's state says why it was stopped.
                if (n.stopped && n.info &&
                    (n.info->state.kind() == NodeState::Kind::Crashed || n.info->state.kind() == NodeState::Kind::Error)) {
                    line += fmt::format(" ({})", n.info->state.to_string());
                }
                l.push_back(std::move(line));
            }
            for (const NodeTable::AwayNode& a : nodes.away()) {
                // Away nodes carry no state of their own here, so the table's fixed state text
                // stands in for it.
                l.push_back(fmt::format("    - {}: STOPPED ({})", a.name, NodeTable::kAwayState));
            }
        }
    }
    if (!platform.rt_degradations.empty()) {
        l.insert(l.end(), {kDash, "Degradations:"});
        for (const RtFeatureDegradation& d : platform.rt_degradations) {
            l.push_back(fmt::format("  {} {}: {}", severity_label(d.severity), rt_feature_debug(d.feature), d.reason));
        }
    }
    l.push_back(kEq);
    // The final '=' rule is the last line, with no newline after it.
    return fmt::format("{}", fmt::join(l, "\n"));
}

// Lists registered nodes first, in table order, and then away nodes, without sorting or removing
// duplicates.
std::vector<std::string> Scheduler::node_list() const {
    std::vector<std::string> names;
    names.reserve(nodes.size() + nodes.away().size());
    for (const RegisteredNode& n : nodes) names.push_back(n.node_name());
    for (const NodeTable::AwayNode& a : nodes.away()) names.push_back(a.name);
    return names;
}

std::vector<NodeMetrics> Scheduler::metrics() const {
    std::vector<NodeMetrics> out;
    out.reserve(nodes.size() + nodes.away().size());
    // Null when no replay is recorded, so replayed metrics are then never consulted.
    const ReplayState* replay = record.replay();
    for (const RegisteredNode& n : nodes) {
        // Takes metrics from the node's info when it has one, otherwise from the replay if it
        // knows the node, and otherwise uses defaults. Name and order always come from the
        // registration.
        NodeMetrics m = n.info ? n.info->metrics : NodeMetrics{};
        if (!n.info && replay) {
            // A replayed node: what its replay did (replay_state.hpp).
            if (const ReplayState::Replayed* r = replay->replayed(n.node_name())) m = r->metrics;
        }
        m.name = n.node_name();
        m.order = n.order;
        out.push_back(std::move(m));
    }
    // The thread that holds an away node has its statistics.
    for (const NodeTable::AwayNode& a : nodes.away()) {
        // An away node gets default metrics with only its name and order filled in.
        NodeMetrics m;
        m.name = a.name;
        m.order = a.order;
        out.push_back(std::move(m));
    }
    return out;
}

// Uses the same lookup order as metrics(): the node's info first, then the replay, and otherwise
// the text of a default-constructed state.
std::string Scheduler::node_state(const RegisteredNode& n) const {
    if (n.info) return n.info->state.to_string();
    const ReplayState* replay = record.replay();
    const ReplayState::Replayed* r = replay ? replay->replayed(n.node_name()) : nullptr;
    return (r ? r->state : NodeState()).to_string();
}

}  // namespace tavik
