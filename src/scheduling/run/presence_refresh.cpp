// The presence refresh: about once a second (in a run every N-th cycle, N
// the scheduler rate rounded up; under tick_once once a second of monotonic
// time) every node has its presence file rewritten with live counters, a
// health word and a measured tick rate. Nodes on executor threads are read
// from the shared-memory registry, where the thread that ticks them
// publishes their counters. In a run the records are gathered on the loop
// thread and written by the run's presence writer, so the file work never
// delays a cycle.
#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "scheduling/discovery/node_presence.hpp"
#include "scheduling/run/scheduler.hpp"
#include "scheduling/safety/budget_enforcer.hpp"
#include "sys/terminal.hpp"
#include "topic/node_registry.hpp"

namespace tavik {

bool Scheduler::presence_refresh_due(bool single_step) {
    run_state.advance_tick_count();
    return discovery.presence_refresh_due(run_state.tick_count(), run_state.tick_period(), single_step, now());
}

void Scheduler::advance_tick() {
    if (presence_refresh_due(false)) discovery.write_presence(gather_presence(false));
}

void Scheduler::advance_tick_single_step() {
    if (presence_refresh_due(true)) PresenceWriter::write_all(gather_presence(true));
}

std::vector<NodePresence> Scheduler::gather_presence(bool single_step) {
    std::vector<NodePresence> out;
    const double scheduler_rate = 1.0 / std::chrono::duration<double>(run_state.tick_period()).count();
    std::vector<PresenceEntry> entries;
    if (single_step || discovery.presence().empty()) {
        for (const RegisteredNode& n : nodes) entries.push_back({n.rate_hz, n.node_name(), n.order, true});
    } else {
        entries = discovery.presence();
    }
    // Executor nodes: their slots of this run's registry, the later slot
    // winning for a name held twice.
    std::map<std::string, NodeSlotSnapshot, std::less<>> slots;
    const bool executor_nodes =
        std::any_of(entries.begin(), entries.end(), [](const PresenceEntry& e) { return !e.main_thread; });
    if (!single_step && executor_nodes && discovery.registry()) {
        if (auto read = discovery.registry()->read_slots()) {
            for (NodeSlotSnapshot& s : *read) slots.insert_or_assign(s.name, std::move(s));
        }
    }

    const TopicNodeRegistry& topics = global_topic_node_registry();
    std::vector<std::pair<std::string, RateSample>> samples;
    for (const PresenceEntry& e : entries) {
        const RegisteredNode* n = nodes.find(e.name);
        // A fork() child's copy of a node its parent initialised is the
        // parent's to report.
        if (n && (!n->initialized_here() || n->stopped)) continue;
        if (!n && single_step) continue;
        uint64_t ticks = 0, errors = 0;
        if (n) {
            if (n->info) ticks = n->info->metrics.total_ticks, errors = n->info->metrics.errors_count;
        } else if (auto it = slots.find(e.name); it != slots.end()) {
            ticks = it->second.tick_count, errors = it->second.error_count;
        }
        bool reset = false;
        const std::optional<RateSample> previous = discovery.previous_sample(e.name);
        if (!single_step && previous && ticks < previous->ticks) {
            reset = true;
            if (discovery.warn_reset_once(e.name)) {
                sys::eprint_line(fmt::format(
                    "[tavik] WARNING: the shared-memory node registry was reset under running node '{}' (tick count "
                    "fell from {} to {}). The node is still executing; introspection will under-report it until the "
                    "process restarts.",
                    e.name, previous->ticks, ticks));
            }
        }
        auto record = NodePresence::create(e.name, settings.name, topics.publishers_for_node(e.name),
                                           topics.subscribers_for_node(e.name), e.priority,
                                           e.rate_hz ? *e.rate_hz : scheduler_rate);
        if (!record.ok()) continue;
        NodePresence& p = record.value();
        if (!single_step) {
            const MonoInstant t = now();
            if (previous) p.achieved_rate_hz = achieved_rate(*previous, ticks, t);
            samples.emplace_back(e.name, RateSample{ticks, t});
        }
        p.health_status = reset ? "Error" : presence_health_word(errors);
        if (n) {
            if (n->budget) p.budget_us = whole_micros(*n->budget);
            if (n->deadline) p.deadline_us = whole_micros(*n->deadline);
            if (n->core) p.pinned_core = *n->core;
            p.rt_priority = n->rt_priority;
        }
        if (platform.capabilities) {
            p.memory_locked = platform.capabilities->memlock_ok;
            p.preempt_rt = platform.capabilities->preempt_rt;
        }
        for (const RtFeatureDegradation& d : platform.rt_degradations) p.rt_degradations.push_back(d.reason);
        p.tick_count = ticks;
        p.error_count = static_cast<uint32_t>(std::min<uint64_t>(errors, UINT32_MAX));
        out.push_back(std::move(p));
    }
    discovery.remember_samples(std::move(samples));
    return out;
}

}  // namespace tavik
