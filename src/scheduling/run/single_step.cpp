// tick_once: exactly one scheduler cycle on the caller's thread, every node
// of every class ticked here one after another - in the dependency graph's
// steps, or in execution order without a graph - without the loop's start,
// executors, pacing or run end. Once the emergency stop is latched it ticks
// nothing, as a run does not start. Its nodes stay initialised from call to
// call until whatever drove them ends (shut_down_left_nodes, listed as a
// run's files meanwhile: run_files.hpp). A process that
// a node's callback forked comes back into the call as a copy of it: the
// call returns there at once, leaving the cycle and the nodes to the parent.
#include "scheduling/run/run_files.hpp"
#include "scheduling/run/scheduler.hpp"

namespace tavik {

TResult<> Scheduler::tick_once() {
    // As for a run (run_with_filter): a call its caller opened noted its
    // process then.
    if (!run_state.call()) run_state.begin_call();
    if (run_state.forked_during_call()) return {};
    nodes.take_back_late();
    // A cycle takes neither Ctrl+C nor SIGTERM; a node's callback that asks
    // to end (or a signal handler's exception) stops its initialisation.
    const CallScope call(*this, CallSignals::Policy::SingleCycle);
    finalize_and_init();
    if (run_state.forked_during_call()) return {};
    TAVIK_TRY_VOID(check_refusals());
    // As a run does not start, a cycle ticks nothing once the emergency stop
    // is latched; each such call fails.
    if (refuse_latched_start(true)) {
        return err(TavikError(ResourceError::EmergencyStopLatched{
            settings.name, monitors.safety->emergency_stop_reason().value_or("no reason recorded")}));
    }
    (void)register_safety_nodes();
    // A replay's step runs where its run's cycle would: at the next tick its
    // snapshots hold, its count set back where the session did; from its stop
    // or end on, its nodes place nothing.
    if (record.replaying()) move_tick_count(record.step_tick(run_state.tick_count()));
    // A recording holds no cycle at the last tick count there is.
    if (std::optional<TavikError> out = out_of_recorded_ticks(true)) return err(std::move(*out));
    nodes.clear_executor_names();  // every node ticks here
    const bool first_step = !run_state.start_recorded();
    if (first_step) record_run_start();
    process_control_commands();
    // Nodes shut down at the end of a run are initialised before they tick.
    std::vector<std::string> resting;
    for (const RegisteredNode& n : nodes) {
        if (n.shut_down_at_run_end) resting.push_back(n.node_name());
    }
    if (!resting.empty()) initialize_filtered_nodes(resting);
    reinit_pending_nodes();
    if (run_state.forked_during_call()) return {};
    // As in a run's first cycle, the watchdogs count from here: the time the
    // nodes took to initialise, or rested since an earlier run, is no tick
    // come late.
    if ((first_step || !resting.empty()) && monitors.safety) monitors.safety->feed_all_watchdogs(mono_ns(now()));
    refresh_dependency_graph();
    // A fatal failure cuts the cycle short; an emergency stop latched in it
    // (a deadline miss under Miss.STOP is such a failure) is still acted on
    // now, as a run's end acts on it, not left for a call that may never come.
    auto fatal = [this]() -> TResult<> {
        if (run_state.forked_during_call()) return {};
        if (monitors.safety && monitors.safety->emergency_stop_latched()) handle_emergency_stop();
        return err(TavikError::internal("Fatal node failure during tick_once"));
    };
    if (nodes.graph()) {
        if (execute_graph_steps(std::nullopt)) return fatal();
    } else {
        nodes.sort_by_order();
        for (size_t i = 0; i < nodes.size(); ++i) {
            if (execute_single_node(i, std::nullopt)) return fatal();
        }
    }
    if (run_state.forked_during_call()) return {};
    if (settings.deterministic || record.replaying()) run_state.clock()->advance(run_state.tick_period());
    run_state.mark_cycle_done();
    if (check_safety_monitors()) return err(TavikError::internal("Emergency stop triggered during tick_once"));
    if (record.recording_on()) {
        if (const DependencyGraph* graph = nodes.graph()) {
            size_t count = 0;
            for (const std::vector<size_t>& step : graph->levels) count += step.size();
            record.append_execution_order(count, [&](auto&& put) {
                for (const std::vector<size_t>& step : graph->levels) {
                    for (size_t i : step) put(i < nodes.size() ? std::string_view(nodes[i].node_name()) : "");
                }
            });
        } else {
            record.append_execution_order(nodes.size(), [&](auto&& put) {
                for (const RegisteredNode& n : nodes) put(n.node_name());
            });
        }
    }
    advance_tick_single_step();
    return {};
}

void Scheduler::shut_down_left_nodes(const std::shared_ptr<CallSignals>& call) {
    run_state.begin_call();
    nodes.take_back_late();
    // Their files are listed as a run's while they shut down: a forced exit
    // of `call` meanwhile (a signal at the program's end) removes their
    // presence files, as a run's forced exit does.
    monitors.run_files = RunFiles::begin();
    const RunFilesListed listed(monitors);
    arm_forced_exit_cleanup(call);
    shutdown_filtered_nodes(std::nullopt);
}

}  // namespace tavik
