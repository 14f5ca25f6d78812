// Periodic monitoring (registry snapshot, black-box tick, telemetry) at the
// end of every cycle, and the run-end sequence after the nodes shut down.
#include <fmt/format.h>

#include <algorithm>

#include "core/tlog.hpp"
#include "scheduling/discovery/node_name.hpp"
#include "scheduling/run/scheduler.hpp"
#include "scheduling/run/timing_report.hpp"
#include "sys/stale_cleanup.hpp"
#include "sys/terminal.hpp"

namespace tavik {

void Scheduler::periodic_monitoring(MonoInstant loop_start) {
    // One monotonic reading serves both the snapshot due test and the uptime gauge below.
    const MonoInstant t = now();
    if (discovery.snapshot_due(t)) {
        snapshot_state_to_registry();
        const auto stopped = std::count_if(nodes.begin(), nodes.end(), [](const RegisteredNode& n) { return n.stopped; });
        // A black-box event is written only when at least one node has stopped.
        if (stopped != 0 && monitors.black_box) monitors.black_box->record(bbe::Custom{"safety", fmt::format("{} nodes stopped", stopped)});
    }
    if (monitors.black_box) monitors.black_box->with([](BlackBox& b) { b.increment_tick(); });
    if (monitors.telemetry && monitors.telemetry->should_export()) {
        const RuntimeProfiler::StatsMap stats = monitors.profiler->snapshot();
        uint64_t total = 0;
        // The largest per-node count, not the sum: nodes with 10 and 12 ticks report 12.
        for (const auto& [n, s] : stats) total = std::max(total, s.count);
        monitors.telemetry->record("scheduler_ticks", MetricValue::counter(total));
        monitors.telemetry->record("scheduler_uptime_secs",
                          MetricValue::gauge(std::chrono::duration<double>(mono_since(loop_start, t)).count()));
        record_node_metrics(stats);
        if (auto exported = monitors.telemetry->export_snapshot(); !exported.ok()) {
            log_with_context(LogType::Warning, fmt::format("[TELEMETRY] Export failed: {}", exported.error()));
        }
    }
}

void Scheduler::record_node_metrics(const RuntimeProfiler::StatsMap& stats) {
    // Every node of the run, wherever it runs: the executors' nodes are not
    // in the node list while the run lasts.
    std::vector<std::string> names = nodes.run_names();
    // Falls back to the node list when the run names are empty.
    if (names.empty()) names = node_list();
    // Without a safety monitor the map is empty, so every node reports zero misses and overruns.
    const auto counts = monitors.safety ? monitors.safety->node_timing_counts() : std::map<std::string, NodeTimingCounts, std::less<>>{};
    monitors.telemetry->record("nodes_active", MetricValue::gauge(static_cast<double>(names.size())));
    for (const std::string& name : names) {
        const MetricLabels labels{{"node", name}};
        auto it = stats.find(name);
        // The average is recorded only for nodes the profiler has seen, while the tick count is
        // recorded for every node, as 0 when unseen.
        if (it != stats.end()) monitors.telemetry->record("node_avg_duration_us", MetricValue::gauge(it->second.avg_us), labels);
        monitors.telemetry->record("node_tick_count", MetricValue::counter(it != stats.end() ? it->second.count : 0), labels);
        auto c = counts.find(name);
        const NodeTimingCounts n = c != counts.end() ? c->second : NodeTimingCounts{};
        monitors.telemetry->record("node_deadline_misses", MetricValue::counter(n.deadline_misses), labels);
        monitors.telemetry->record("node_budget_overruns", MetricValue::counter(n.budget_overruns), labels);
    }
}

void Scheduler::note_run_end() {
    // Takes the first node in list order whose ended_run is set.
    const RegisteredNode* ended = nullptr;
    for (RegisteredNode& n : nodes) {
        if (n.ended_run && !ended) ended = &n;
    }
    std::optional<std::string> graver;
    // An emergency stop outranks a node stopped by its failure policy.
    if (std::optional<std::string> cause = monitors.safety ? monitors.safety->emergency_stop_reason() : std::nullopt) {
        graver = fmt::format("Emergency stop: {}", *cause);
    } else if (ended) {
        graver = fmt::format("Node '{}' stopped by its failure policy", ended->node_name());
    }
    run_state.settle_stop_reason(std::move(graver), run_state.call() ? run_state.call()->settle() : std::nullopt);
    // The flags are cleared so a later run does not report this run's ending node.
    for (RegisteredNode& n : nodes) n.ended_run = false;
}

void Scheduler::save_run_stop() {
    if (!monitors.black_box) return;
    // The total is read before the black box is entered, so the lambda only captures it.
    const uint64_t total = monitors.profiler->total_ticks();
    auto saved = monitors.black_box->with([&](BlackBox& b) {
        const std::string& reason = run_state.last_stop_reason();
        // An empty stop reason is recorded as RunState::kNormalShutdown; the record is flushed
        // before save so it is part of what is saved.
        b.record(bbe::SchedulerStop{reason.empty() ? std::string(RunState::kNormalShutdown) : reason, total});
        b.flush();
        return b.save();
    });
    if (!saved.ok()) sys::print_line(fmt::format("[BLACKBOX] Failed to save: {}", saved.error().to_string()));
}

void Scheduler::finalize_run() {
    // Read once, so the black box, the telemetry counter and the timing-report test all use the
    // same total.
    const uint64_t total = monitors.profiler->total_ticks();
    save_run_stop();
    if (monitors.telemetry) {
        monitors.telemetry->record("scheduler_ticks", MetricValue::counter(total));
        monitors.telemetry->record("scheduler_shutdown", MetricValue::gauge(1.0));
        record_node_metrics(monitors.profiler->snapshot());
        if (auto exported = monitors.telemetry->export_snapshot(); !exported.ok()) {
            log_with_context(LogType::Warning, fmt::format("[TELEMETRY] Final export failed: {}", exported.error()));
        }
    }
    // The report is printed only when the run ticked at least once and verbose is set.
    if (total != 0 && settings.verbose) print_timing_report();
    if (record.recording_on()) {
        const SavedRecording saved = save_recording();
        if (saved.any_lost()) {
            std::string lost;
            for (const std::string& node : saved.lost_nodes) {
                if (!lost.empty()) lost += ", ";
                lost += fmt::format("'{}'", escape_control_chars(node));
            }
            // With node 'a' lost, the session file lost and three files saved, the message reads
            // "'a', the session file; ... 3 files saved, 2 lost".
            if (saved.session_file_lost) lost += lost.empty() ? "the session file" : ", the session file";
            sys::print_line(fmt::format("[RECORDING] Failed to save: {}; the session is incomplete, {} files saved, {} "
                                        "lost",
                                        lost, saved.files.size(),
                                        saved.lost_nodes.size() + (saved.session_file_lost ? 1 : 0)));
        } else if (!saved.files.empty()) {
            sys::print_line(fmt::format("[RECORDING] Session saved ({} files)", saved.files.size()));
        }
    }
    // The registry file is this run's: the next run of this name, in this
    // scheduler or another, opens it again.
    discovery.close_registry();
    // Runs after the recording is saved, so the registry files stay in place until every other
    // end-of-run step is done.
    remove_json_registry();
    cleanup_session();
    if (settings.verbose) sys::print_line("Scheduler shutdown complete");
}

// The cleanup's result is discarded.
void Scheduler::cleanup_session() { (void)sys::cleanup_stale_namespaces(); }

void Scheduler::print_timing_report() {
    std::optional<TimingReports> reports;
    // Without a safety monitor no reports map is passed, only the profiler snapshot.
    if (monitors.safety) {
        reports.emplace();
        for (NodeTimingReport& r : monitors.safety->all_node_timing()) {
            std::string key = r.name;
            reports->insert_or_assign(std::move(key), std::move(r));
        }
    }
    for (const std::string& line :
         timing_report_lines(monitors.profiler->snapshot(), reports, nodes.size() + nodes.away().size())) {
        sys::eprint_line(line);
    }
}

}  // namespace tavik
