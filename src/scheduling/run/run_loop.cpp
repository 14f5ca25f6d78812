// The run loop: run_with_filter prepares the scheduler, starts the run
// (executors take their nodes), cycles on the caller's thread until a stop
// condition holds, then stops the executors, shuts the nodes down and ends
// the run. The pacing sleep is the loop's only wait; between its slices, and
// after a cycle that left no time to sleep, the loop makes the run's check
// between waits.
//
// A process forked by a node on this thread (an init, a tick, a shutdown)
// comes back into the run as a copy of it whose other threads live in the
// parent only: it leaves the run at once and returns, without ticking,
// stopping, shutting down or removing anything of the parent's run
// (RunState::forked_during_call, leave_forked_run).
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <limits>
#include <memory>
#include <vector>

#include "core/format.hpp"
#include "scheduling/executors/host_steering.hpp"
#include "scheduling/executors/node_groups.hpp"
#include "scheduling/run/run_files.hpp"
#include "scheduling/run/run_signals.hpp"
#include "scheduling/run/scheduler.hpp"
#include "scheduling/run/watchdog_thread.hpp"
#include "sys/current_pid.hpp"
#include "sys/step_lock.hpp"
#include "sys/terminal.hpp"
#include "topic/node_registry.hpp"

namespace tavik {

// The executors of one run, stopped in this order.
struct Scheduler::RunExecutors {
    std::unique_ptr<Executor> rt, compute, event, async_io;
};

namespace {

void append(std::vector<RegisteredNode>& to, std::vector<RegisteredNode>&& from) {
    for (auto& n : from) to.push_back(std::move(n));
    from.clear();
}

// The watchdogs a run grades are those of the nodes it ticks: the nodes its
// filter names. A node the filter keeps out never ticks in the run: its
// watchdog rests until the run ends.
void grade_run_watchdogs(SafetyMonitor* safety, const NodeFilter& filter) {
    if (safety) safety->grade_only_watchdogs(filter);
}

// Moves the nodes of `group` that `filter` keeps out to `resting`.
void set_aside_filtered(NodeList& group, const NodeFilter& filter, NodeList& resting) {
    if (!filter) return;
    auto kept = std::stable_partition(group.begin(), group.end(),
                                      [&](const RegisteredNode& n) { return passes_filter(filter, n.node_name()); });
    for (auto it = kept; it != group.end(); ++it) resting.push_back(std::move(*it));
    group.erase(kept, group.end());
}

// The executor's threads are joined between two steps of the call: they may
// wait for the interpreter lock, which a thread forking meanwhile holds. What
// it steered on the host goes to `steered`, put back once the nodes are shut
// down.
void stop_into(std::unique_ptr<Executor>& e, NodeTable& nodes, const StopDeadline& deadline,
               std::vector<std::unique_ptr<HostSteering>>& steered) {
    if (!e) return;
    if (std::unique_ptr<HostSteering> s = e->take_host_steering()) steered.push_back(std::move(s));
    NodeList back;
    {
        const sys::BetweenSteps between;
        back = e->stop(deadline);
    }
    nodes.give_back(std::move(back));
    e.reset();
}

// Joins the watchdog thread between two steps of the call (it may be
// waiting for a node's safe state).
void end_watchdog(std::unique_ptr<WatchdogThread>& watchdog) {
    const sys::BetweenSteps between;
    watchdog.reset();
}

}  // namespace

TResult<> Scheduler::run_with_filter(const NodeFilter& filter, std::optional<Nanos> limit) {
    // A call its caller opened (open_call) noted its process then: a signal
    // handler that forked since (as the Python layer's call began) made a
    // child whose copy of the call is its parent's.
    if (!run_state.call()) run_state.begin_call();
    if (run_state.forked_during_call()) {
        RunExecutors none;
        std::unique_ptr<WatchdogThread> no_watchdog;
        leave_forked_run(none, no_watchdog);
        return {};
    }
    nodes.take_back_late();
    // Ctrl+C and SIGTERM end the run from here on, whatever it is doing: its
    // nodes' init included (they would otherwise end the process, leaving
    // initialised nodes never shut down).
    const CallScope call(*this, CallSignals::Policy::Run);
    // The run's files are listed for the process's ends until the call
    // returns (run_files.hpp).
    monitors.run_files = RunFiles::begin();
    const RunFilesListed listed(monitors);
    arm_forced_exit_cleanup();
    finalize_and_init();
    if (run_state.forked_during_call()) {  // an init forked: this is the child
        RunExecutors none;
        std::unique_ptr<WatchdogThread> no_watchdog;
        leave_forked_run(none, no_watchdog);
        return {};
    }
    TAVIK_TRY_VOID(check_refusals());
    if (refuse_latched_start(false)) return {};
    return run_loop(filter, limit);
}

// An emergency stop is final for the scheduler: a later run or tick_once
// would initialise its nodes and tick them once before its safety check
// safed them. Neither starts, and one line says why; a stop latched since
// the last run or cycle is acted on (recorded, what is initialised safed)
// once, here. The status and the black box say why nothing ran. A run says
// so each time it is asked for; tick_once, which a program calls in a loop,
// the first time only.
bool Scheduler::refuse_latched_start(bool cycle) {
    if (!monitors.safety || !monitors.safety->emergency_stop_latched()) return false;
    handle_emergency_stop();
    if (cycle && !run_state.claim_refused_cycle_note()) return true;
    const std::string reason = monitors.safety->emergency_stop_reason().value_or("no reason recorded");
    sys::print_line(fmt::format("[SCHEDULER] '{}' did not {}: its emergency stop is latched ({}), and an emergency "
                                "stop is final. No node was initialised or ticked; make a new Scheduler to run again.",
                                settings.name, cycle ? "tick this cycle" : "start this run", reason));
    run_state.settle_stop_reason(fmt::format("Not started: the emergency stop is latched ({})", reason));
    save_run_stop();
    return true;
}

void Scheduler::record_run_start() {
    run_state.mark_start_recorded();
    if (!monitors.black_box) return;
    const auto period_us = std::chrono::duration_cast<std::chrono::microseconds>(run_state.tick_period()).count();
    const double rate = period_us > 0 ? 1'000'000.0 / static_cast<double>(period_us) : 0.0;
    monitors.black_box->record(bbe::SchedulerStart{settings.name, nodes.size(), fmt::format("rate={}Hz", short_float(rate))});
}

SharedMonitors Scheduler::shared_monitors() const {
    SharedMonitors m = monitors.share_with_executors();
    m.tick_period = run_state.tick_period();
    m.slot_map = std::make_shared<const SlotMap>(discovery.slots());
    m.clock = run_state.clock();
    m.registry = discovery.registry();
    m.tick_count = run_state.shared_tick_count();
    m.tick_set_backs = run_state.shared_set_backs();
    m.verbose = settings.verbose;
    m.late_returns = nodes.late_returns();
    return m;
}

Scheduler::Nanos Scheduler::effective_period() const {
    return record.effective_period(run_state.tick_period());
}

TResult<> Scheduler::start_run(const NodeFilter& filter, RunExecutors& executors) {
    discovery.start_presence_writer();
    if (settings.net_enabled && !run_state.has_start_hooks()) {
        if (const NetworkAutoWire* wire = network_auto_wire()) (*wire)(*this);
    }
    for (auto& hook : run_state.take_start_hooks()) {
        if (auto guard = hook(*this)) run_state.keep_guard(std::move(guard));
    }
    initialize_filtered_nodes(filter);
    nodes.begin_run();
    // A run whose call ended while its nodes initialised (Ctrl+C, SIGTERM, a
    // node's exit, a signal handler's exception), or that was told to stop,
    // starts nothing: no executor thread, so no real-time thread, governor
    // or interrupt move, and no tick; the loop's first check ends it and the
    // nodes initialised are shut down. Nor does the child of an init that
    // forked, which leaves the run to its parent.
    if (run_state.forked_during_call() || call_ending() || !run_state.is_running()) {
        run_state.stop();
        return {};
    }
    (void)register_safety_nodes();
    update_json_registry();
    adjust_tick_period_for_node_rates();
    // Replay paced by time goes on from where it stood, not from the pause.
    record.restart_pacing();
    record_run_start();
    if (settings.deterministic) {
        if (settings.verbose) sys::print_line("Deterministic mode: all nodes execute sequentially on main thread");
        grade_run_watchdogs(monitors.safety.get(), filter);
        run_state.arm_pacing(now() + effective_period());
        return {};
    }

    warn_unordered_rt_edges(filter);
    // Nodes of a class without an executor in this build stay on this thread,
    // and so do the nodes the run's filter keeps out, whatever their class:
    // the filter rests them there (not ticked, not initialised by the run's
    // cycles), and no executor thread is made, or real-time setting taken,
    // for them.
    NodeGroups groups = group_nodes_by_class(nodes.take_all());
    const ExecutorLaunchers& l = platform.executor_launchers;
    std::vector<RegisteredNode> main = std::move(groups.best_effort);
    for (NodeList* group : {&groups.rt, &groups.compute, &groups.event, &groups.async_io}) {
        set_aside_filtered(*group, filter, main);
    }
    if (!l.rt) append(main, std::move(groups.rt));
    if (!l.compute) append(main, std::move(groups.compute));
    if (!l.event) append(main, std::move(groups.event));
    if (!l.async_io) append(main, std::move(groups.async_io));
    nodes.keep_for_run(std::move(main));
    build_dependency_graph_inner(true);
    // The run's nodes, this thread's first.
    const std::array<const NodeList*, 5> all_groups{&nodes.list(), &groups.rt, &groups.compute, &groups.event,
                                                    &groups.async_io};

    discovery.open_registry(settings.name, !settings.name_for_this_program);
    for (const NodeList* group : all_groups) {
        for (const RegisteredNode& n : *group) {
            discovery.register_node(n.node_name(), static_cast<uint8_t>(n.order & 0xFF),
                                    static_cast<uint8_t>(n.execution_class.kind()), n.rate_hz.value_or(0.0));
        }
    }
    nodes.bind_slots(discovery.slots());
    std::vector<PresenceEntry> presence;
    monitors.control_map = std::make_shared<NodeControlMap>();
    for (const NodeList* group : all_groups) {
        for (const RegisteredNode& n : *group) {
            // A fork() child's copy of a node its parent initialised is the
            // parent's to report.
            if (!n.initialized_elsewhere()) presence.push_back({n.rate_hz, n.node_name(), n.order, group == all_groups[0]});
            monitors.control_map->register_node(n.node_name());
            if (group != all_groups[0]) nodes.note_on_executor(n);
        }
    }
    discovery.set_presence(std::move(presence));
    grade_run_watchdogs(monitors.safety.get(), filter);
    open_control_topic();

    SharedMonitors shared = shared_monitors();
    // The executors' threads hold this run's own flag: one the run leaves
    // behind never takes part in a later run, nor ends one.
    const RunningFlag run_flag = RunFlag::for_current_run(run_state.running());
    shared.run = run_flag;
    // The event nodes watch before any other executor ticks: a node's first
    // send of the run (a real-time node's comes as soon as its thread
    // starts) finds their notifiers registered and wakes them.
    if (!groups.event.empty()) {
        if (settings.verbose)
            sys::print_line(fmt::format("Starting event executor with {} event-triggered nodes", groups.event.size()));
        executors.event = l.event(std::move(groups.event), run_flag, shared);
    }
    if (!groups.rt.empty()) {
        if (settings.verbose)
            sys::print_line(fmt::format("Starting RT executor with {} RT nodes on dedicated thread", groups.rt.size()));
        if (settings.verbose && (!platform.capabilities || !platform.capabilities->preempt_rt)) {
            sys::print_line(
                "  Note: this kernel is not PREEMPT_RT (jitter is typically ±100us rather than ±20us); a kernel "
                "built with PREEMPT_RT lowers it.");
        }
        RtCpuRequest cpus = platform.rt_executor_cpus(settings.rt_cores);
        cpus.scheduler = settings.name;
        std::vector<NodeList> chains;
        for (auto& n : groups.rt) {
            NodeList chain;
            chain.push_back(std::move(n));
            chains.push_back(std::move(chain));
        }
        auto started = l.rt(chains, run_flag, run_state.tick_period(), shared, std::move(cpus));
        if (!started.ok()) {
            // The real-time nodes not started and the other groups, which
            // never started: give them back so that the run ends cleanly
            // (nodes shut down, files removed) before failing. The event
            // executor gives its nodes back as the run stops.
            for (NodeList& chain : chains) nodes.give_back(std::move(chain));
            nodes.give_back(std::move(groups.compute));
            nodes.give_back(std::move(groups.async_io));
            return err(TavikError::context("starting RT executor thread pool", std::move(started).error()));
        }
        executors.rt = std::move(started).value();
    }
    if (!groups.compute.empty()) {
        if (settings.verbose)
            sys::print_line(fmt::format("Starting compute executor with {} nodes on thread pool", groups.compute.size()));
        executors.compute = l.compute(std::move(groups.compute), run_flag, run_state.tick_period(), shared);
    }
    if (!groups.async_io.empty()) {
        if (settings.verbose) sys::print_line(fmt::format("Starting async I/O executor with {} nodes", groups.async_io.size()));
        executors.async_io = l.async_io(std::move(groups.async_io), run_flag, run_state.tick_period(), shared);
    }
    run_state.arm_pacing(now() + effective_period());
    return {};
}

void Scheduler::leave_forked_run(RunExecutors& executors, std::unique_ptr<WatchdogThread>& watchdog) {
    sys::print_line(fmt::format("[SCHEDULER] Process {} was forked during the run of '{}': the run stays with its "
                                "parent, and run() returns here",
                                sys::current_pid(), settings.name));
    run_state.stop();
    // The run's threads are the parent's: what holds them goes as it would,
    // waiting for none (sys::OwnedThread). The executors are left as they
    // are: they share their nodes' records with the parent's threads, whose
    // copies here still hold them.
    for (std::unique_ptr<Executor>* e : {&executors.rt, &executors.compute, &executors.event, &executors.async_io}) {
        (void)e->release();
    }
    watchdog.reset();
    let_go_of_parents_run();
}

void Scheduler::let_go_of_parents_run() {
    run_state.release_dispatch_pool();
    discovery.stop_presence_writer();
    monitors.telemetry.reset();
}

void Scheduler::leave_call_of_another_thread() {
    // What points into the call's frames, and the call's signal state, are
    // the parent's.
    run_state.set_loop_stop(nullptr);
    run_state.set_wait_check({}, {});
    (void)run_state.take_call();
    run_state.stop();
    let_go_of_parents_run();
}

void Scheduler::stop_run(const NodeFilter& filter, RunExecutors& executors) {
    // An emergency stop latched on an executor thread (which then ended the
    // run) is acted on here; the requests it queues reach executor threads
    // that are still cycling before they stop.
    if (monitors.safety && monitors.safety->emergency_stop_latched()) handle_emergency_stop();
    run_state.stop();
    // One deadline for every executor: a tick on any of their threads that
    // has not returned by then is left behind, whichever executor is joined
    // first.
    const StopDeadline deadline = StopDeadline::from_now();
    run_state.release_dispatch_pool();
    // The host's steering goes back after the nodes' shutdown: a wait for
    // another process that holds the host's steering account (up to its
    // bound) holds neither the other executors' joins nor the shutdowns up.
    std::vector<std::unique_ptr<HostSteering>> steered;
    stop_into(executors.rt, nodes, deadline, steered);
    stop_into(executors.compute, nodes, deadline, steered);
    stop_into(executors.event, nodes, deadline, steered);
    stop_into(executors.async_io, nodes, deadline, steered);
    nodes.take_back_late();
    for (const std::string& name : nodes.note_away()) {
        // A signal that ended this run ends the process unless the node is
        // shut down in time, as it would had the run waited for it.
        if (const std::shared_ptr<CallSignals>& call = run_state.call())
            nodes.late_returns()->hold_until_back(name, call->hold_forced_exits(name));
        // No later run grades it; it is registered again when it comes back.
        if (monitors.safety) monitors.safety->set_watchdog_away(name);
        sys::print_line(fmt::format("[SCHEDULER] Node '{}' is still in a tick on a thread the run has left behind: "
                                    "it is listed as stopping, and is shut down and given back to the scheduler "
                                    "when that tick returns",
                                    name));
    }
    honor_pending_safe_states();
    if (monitors.safety) monitors.safety->grade_only_watchdogs(std::nullopt);
    run_state.drop_guards();
    // No refreshed file may appear after its node's shutdown removed it.
    discovery.stop_presence_writer();
    shutdown_filtered_nodes(filter);
    if (run_state.forked_during_call()) {  // a shutdown forked: the rest is the parent's
        for (std::unique_ptr<HostSteering>& s : steered) (void)s.release();  // the parent puts it back
        std::unique_ptr<WatchdogThread> no_watchdog;
        leave_forked_run(executors, no_watchdog);
        return;
    }
    // The run's nodes are shut down: what it does from here on has bounds of
    // its own, and no forced exit waits for it.
    if (const std::shared_ptr<CallSignals>& call = run_state.call()) call->nodes_shut_down();
    steered.clear();
    remove_run_presence(filter);
    // The control topic is the run's: its files go with the run (when no
    // other holder is left), even if the scheduler outlives the process's
    // orderly end. The next run opens it again.
    monitors.run_files.reset();
    note_run_end();
    finalize_run();
}

TResult<> Scheduler::run_loop(const NodeFilter& filter, std::optional<Nanos> limit) {
    const MonoInstant start_mono = now();
    const Nanos start_clock = run_state.clock()->elapsed();
    install_panic_hook();

    RunExecutors executors;
    arm_forced_exit_cleanup();
    auto started = start_run(filter, executors);
    arm_forced_exit_cleanup();  // now with this run's control topic and nodes
    if (!started.ok()) {
        stop_run(filter, executors);
        return started;
    }
    // The run's watchdogs count from its first cycle: the time its nodes took
    // to initialise and its executors to start, or the pause since an
    // earlier run, is no tick come late. (They were fed when registered,
    // before any of that.)
    if (monitors.safety) monitors.safety->feed_all_watchdogs(mono_ns(now()));
    // Grades the watchdogs while this thread may be held in a tick; gone
    // before the run ends; none for a run that did not start.
    std::unique_ptr<WatchdogThread> watchdog =
        run_state.is_running() ? WatchdogThread::start(monitors.safety, monitors.control_map, nodes.executor_names(),
                                                       run_state.running(), run_state.time())
                               : nullptr;
    // A tick on this thread that waits (a blocking send) ends its wait once
    // the run is told to stop, its time limit included: the loop cannot see
    // either while the tick holds it.
    const RunStop loop_stop{run_state.running().get(), run_state.clock().get(), start_clock, limit};
    run_state.set_loop_stop(&loop_stop);
    std::optional<TavikError> out_of_ticks;
    for (;;) {
        // A whole session's replay passes over the ticks none of its nodes
        // recorded, and sets its count back where the session did (a step
        // does the same).
        if (record.replaying()) move_tick_count(record.cycle_tick(run_state.tick_count()));
        if (run_state.forked_during_call() || should_stop_loop(start_clock, limit)) break;
        // A recording holds no cycle at the last tick count there is.
        if ((out_of_ticks = out_of_recorded_ticks(false))) break;
        process_control_commands();
        reinit_pending_nodes(filter);
        execute_nodes(filter);
        if (run_state.forked_during_call()) break;  // forked by a tick: this is the child
        // The replay clock: one stamp per cycle.
        if (record.replaying() && !settings.deterministic) run_state.clock()->advance(run_state.tick_period());
        run_state.mark_cycle_done();
        if (check_safety_monitors()) break;
        periodic_monitoring(start_mono);
        // Absolute pacing: wake at the deadline compute_tick_sleep measured.
        const MonoInstant wake = run_state.next_deadline();
        if (compute_tick_sleep().count() > 0) {
            pace_until(wake);
        } else {
            check_between_waits();  // a cycle that overran still makes the check when it is due
        }
        advance_tick();
    }
    run_state.set_loop_stop(nullptr);
    if (run_state.forked_during_call()) {
        leave_forked_run(executors, watchdog);
        return {};
    }
    end_watchdog(watchdog);
    stop_run(filter, executors);
    if (out_of_ticks) return err(std::move(*out_of_ticks));
    return {};
}

void Scheduler::move_tick_count(uint64_t tick) {
    const uint64_t from = run_state.tick_count();
    run_state.set_tick_count(tick);
    if (tick < from) record.note_set_back(from, tick);
}

std::optional<TavikError> Scheduler::out_of_recorded_ticks(bool cycle) const {
    constexpr uint64_t kLastTick = std::numeric_limits<uint64_t>::max();
    if (!record.recording_on() || run_state.tick_count() != kLastTick) return std::nullopt;
    return TavikError(ValidationError::Other{fmt::format(
        "the tick count of scheduler '{}' reached {}, the last there is, while it recorded: a recording holds no "
        "tick there (no replay could end after it), so the {} ends here; its recording holds the ticks before it "
        "(set a lower tick with start_at_tick to record on)",
        sys::escape_control_chars(settings.name), kLastTick, cycle ? "cycle" : "run")});
}

void Scheduler::pace_until(MonoInstant wake) {
    // A long period is slept in slices, so that a run stopped meanwhile ends
    // within a slice rather than at the end of the period; a slice also ends
    // when the check between waits is due.
    constexpr Nanos kSlice = std::chrono::milliseconds(100);
    for (;;) {
        check_between_waits();
        const MonoInstant t = now();
        if (t >= wake || !run_state.is_running()) return;
        MonoInstant until = wake - t > kSlice ? t + kSlice : wake;
        if (const std::optional<MonoInstant> check = run_state.next_wait_check()) until = std::min(until, *check);
        const sys::BetweenSteps between;
        run_state.time()->sleep_until(until);
    }
}

void Scheduler::check_between_waits() {
    // A stop cause the check returns ends the call, which clears the running
    // flag, as a signal or a signal handler's exception does: the wait ends.
    if (std::optional<std::string> cause = run_state.run_wait_check(now())) run_state.call()->end(std::move(*cause));
}

bool Scheduler::should_stop_loop(Nanos start_clock, std::optional<Nanos> limit) {
    // Whatever ended the call (Ctrl+C, SIGTERM, a signal handler's exception,
    // a node's callback) the run's end settles as why it ended.
    if (call_ending() || !run_state.is_running()) return true;
    if (limit) {
        const Nanos elapsed = run_state.clock()->elapsed();
        const Nanos ran = elapsed > start_clock ? elapsed - start_clock : Nanos(0);
        if (ran >= *limit) {
            if (settings.verbose) sys::print_line(fmt::format("Scheduler reached time limit of {}", format_duration(*limit)));
            return true;
        }
    }
    if (std::optional<std::string> end = record.end_of_run(run_state.tick_count())) {
        sys::print_line(*end);
        return true;
    }
    return false;
}

Scheduler::Nanos Scheduler::compute_tick_sleep() {
    return run_state.sleep_to_next(effective_period());
}

}  // namespace tavik
