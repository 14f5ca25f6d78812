// Scheduler: owner of a set of nodes and of everything needed to run them -
// timing, clock, configuration, monitors and run state.
//
// Nodes are admitted with add_configured (a validated registration). A run
// (run_with_filter) prepares the scheduler once (finalize_and_init), then
// runs a plain loop on the caller's thread: each cycle handles control
// commands, re-initialises pending nodes, ticks the main-thread nodes that
// are due, checks the safety monitor, does periodic monitoring and sleeps to
// the next absolute deadline. Nodes of the other execution classes go to
// their executors at loop start and come back when the run ends; a run given
// a filter (a list of node names) ticks only the nodes it names, and the
// others rest on the caller's thread, neither initialised (but by the
// preparation, which initialises every node) nor shut down by it. Then nodes
// shut down and the run-end sequence prints the timing report and
// "Scheduler shutdown complete". tick_once runs one cycle without the loop.
//
// The scheduler is used by one thread at a time. Its running flag and clock
// are shared with executors and signal handling; the monitors in
// SharedMonitors carry their own locks. All its state is kept in the parts
// below, each a member of its own; the methods are spread over the files of
// this directory, one step of a run per file.
// The nodes are a NodeTable (node_table.hpp), which keeps their per-position
// marks and the dependency graph true to their positions, and who is in the
// current run (every node, those on executors, whether its graph was
// announced), set together when the run starts.
// Where the scheduler stands in time and in its runs (clock, running flag,
// cycle count, loop period, pacing, the once-only marks and records, the
// ready dispatch's workers, why the last run ended) is a RunState
// (run_state.hpp), which keeps the rules between those; what the user
// configured is a plain SchedulerSettings (scheduler_settings.hpp).
// Recording and replay are a
// RecordReplay (recording/record_replay.hpp); what tools outside the process
// use to find the scheduler and its nodes (registry, presence refresh, JSON
// registry file) is a DiscoveryState (discovery/discovery_state.hpp), which
// keeps the rules between those. The monitors' handles are a plain Monitors
// (monitors.hpp), what was found of the host and the executor launchers a
// plain Platform (platform.hpp).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/loop_time.hpp"
#include "core/panic.hpp"
#include "scheduling/discovery/discovery_state.hpp"
#include "scheduling/executors/node_registration.hpp"
#include "scheduling/executors/registered_node.hpp"
#include "scheduling/executors/shared_monitors.hpp"
#include "scheduling/recording/record_replay.hpp"
#include "scheduling/run/dependency_graph.hpp"
#include "scheduling/run/node_table.hpp"
#include "scheduling/run/monitors.hpp"
#include "scheduling/run/platform.hpp"
#include "scheduling/run/run_state.hpp"
#include "scheduling/run/scheduler_config.hpp"
#include "scheduling/run/scheduler_settings.hpp"

namespace tavik {

class WatchdogThread;

// Only the nodes whose names are listed; an empty list names none.
using NodeFilter = std::optional<std::vector<std::string>>;

// Whether `name` is among the nodes `filter` lets through.
bool passes_filter(const NodeFilter& filter, std::string_view name);

class Scheduler {
public:
    using Nanos = std::chrono::nanoseconds;
    using StartHook = RunState::StartHook;

    // Defaults, environment (TAVIK_NODE_NAME, TAVIK_NET_ENABLED,
    // TAVIK_RECORD_SESSION) and a stale shared-memory sweep. `time` replaces
    // the monotonic clock the loop reads and sleeps on (tests).
    Scheduler();
    explicit Scheduler(std::shared_ptr<LoopTime> time);
    Scheduler(Scheduler&&) noexcept = default;
    Scheduler& operator=(Scheduler&&) noexcept = default;
    ~Scheduler();

    // --- construction and configuration
    void apply_config(SchedulerConfig config);
    Scheduler& add_configured(NodeRegistration reg);
    Scheduler& set_node_rate(std::string_view node, double rate_hz);
    void adjust_tick_period_for_node_rates();

    // --- recording and replay
    // Recording on with everything recorded (the full preset), silently.
    Scheduler& with_recording();
    // Recording on as `yaml` says, replacing (unsaved) any recording on.
    // Either way the session is whole: every node admitted so far records
    // into it (start_recording).
    void apply_recording_config(const RecordingConfigYaml& yaml);
    // Writes every node recorder's file and the session file, then switches
    // recording off; the files written (node files first). Failures are
    // printed and leave their file out.
    [[nodiscard]] TResult<std::vector<std::filesystem::path>> stop_recording();
    // stop_recording's work, with what it could not write.
    struct SavedRecording {
        std::vector<std::filesystem::path> files;  // node files first, the session file last
        // The nodes whose recording is lost: their file could not be written
        // (or their recorder never came back from its executor).
        std::vector<std::string> lost_nodes;
        bool session_file_lost = false;
        bool any_lost() const noexcept { return session_file_lost || !lost_nodes.empty(); }
    };
    SavedRecording save_recording();
    [[nodiscard]] static TResult<std::vector<std::string>> list_recordings();
    // True when the session was found and deleted, false when none exists.
    [[nodiscard]] static TResult<bool> delete_recording(std::string_view session);
    // Adds a node that replays the node recording at `path` at `order`, at
    // the recorded pace by default; on failure the scheduler is unchanged.
    [[nodiscard]] TResult<> add_replay(const std::filesystem::path& path, uint32_t order,
                                       ReplayPacing pacing = ReplayPacing::ByTime);
    // The same with the recording already loaded.
    void add_loaded_replay(NodeReplayer replayer, uint32_t order);
    // A new scheduler replaying the session whose scheduler recording is at
    // `path`, its nodes loaded from the same directory; each recorded message
    // goes out in its recorded tick, and a run ends after the last one.
    [[nodiscard]] static TResult<Scheduler> replay_from(const std::filesystem::path& path,
                                                        std::shared_ptr<LoopTime> time = LoopTime::system());
    Scheduler& stop_at_tick(uint64_t tick);
    Scheduler& start_at_tick(uint64_t tick);
    Scheduler& with_override(std::string_view node, std::string_view output, std::vector<uint8_t> bytes);

    // --- run preparation (once per scheduler)
    void finalize_and_init();
    // Registers the watchdogs and budgets of the nodes the safety monitor
    // does not know yet; the names of those it does not watch.
    std::vector<std::string> register_safety_nodes();
    void apply_rt_optimizations(bool lock_memory, bool fifo, const std::optional<sys::CpuList>& cpus);
    void apply_monitoring_config(const std::optional<std::string>& endpoint, uint64_t size_mb, bool verbose_flag);

    // --- running
    [[nodiscard]] TResult<> run_with_filter(const NodeFilter& filter, std::optional<Nanos> limit);
    [[nodiscard]] TResult<> run() { return run_with_filter(std::nullopt, std::nullopt); }
    [[nodiscard]] TResult<> tick_once();
    // In a fork() child made on another thread of its parent while a call
    // (a run, tick_once) held this scheduler: the copy, which the fork found
    // between two of the call's steps (sys/step_lock.hpp), leaves the call
    // to its parent as a child of one of the call's callbacks does
    // (leave_forked_run), without a line, since no call returns here: what
    // the call's threads and its frames held is the parent's, and the copy
    // runs as one between calls. Its nodes on the executors are the
    // executors' (which the call's frames hold): the copy keeps the others.
    void leave_call_of_another_thread();
    // The end of what drove the nodes outside a run (the program, or the
    // scheduler itself, going away): every node still initialised - tick_once
    // keeps its nodes initialised from call to call, and a run shuts down
    // only the nodes it ticked - is shut down and its presence file removed,
    // as a run's end does. `call` is the call that takes Ctrl+C and SIGTERM
    // meanwhile (the program's end), if any: its forced exit removes their
    // presence files and names the node it found shutting down.
    void shut_down_left_nodes(const std::shared_ptr<CallSignals>& call = nullptr);
    // The end of the telemetry export, as the scheduler's going makes it
    // otherwise: waits, for one bound (TelemetryLimits::drain), for the
    // HTTP posts still queued or under way, and says what they came to. It
    // runs no node code, so a caller may make this wait without its locks
    // before it drops the scheduler.
    void end_telemetry() noexcept;

    // --- the steps of a cycle (public for the executors' tests and tools)
    bool should_stop_loop(Nanos start_clock, std::optional<Nanos> limit);
    Nanos compute_tick_sleep();
    // Sleeps until `wake`, returning early when the run is stopped; makes the
    // check between waits whenever it is due meanwhile.
    void pace_until(MonoInstant wake);
    // Runs the check between waits if it is due; a stop cause it returns
    // stops the run.
    void check_between_waits();
    void execute_nodes(const NodeFilter& filter);
    void execute_ready_dispatch(const NodeFilter& filter);
    void build_dependency_graph_inner(bool announce);
    void refresh_dependency_graph();
    // What of the node-to-topic registry the graph reads.
    RegistryView registry_view() const;
    // Says which pairs of real-time nodes the run ticks on threads that do not
    // order them against each other.
    void warn_unordered_rt_edges(const NodeFilter& filter) const;
    bool should_tick_node(size_t i, const NodeFilter& filter);
    void prepare_node_tick(size_t i);
    bool execute_single_node(size_t i, const NodeFilter& filter);
    bool process_tick_result(size_t i, MonoInstant started, Nanos duration, std::optional<PanicPayload> panic);
    void note_safing_failure(size_t i, std::string_view operation);
    // A tick of node i that returned after `d`, more than three times its
    // watchdog time-out `timeout`: a failed tick, the node isolated.
    void note_hung_tick(size_t i, Nanos d, Nanos timeout);
    // The per-cycle check's step for a node of this thread whose watchdog
    // passed three time-outs: Isolated and safed, or - when its safing
    // panics - stopped, with the emergency stop.
    void isolate_on_watchdog(RegisteredNode& node);
    void apply_degradation_action(size_t i, const DegradationAction& action);
    bool check_safety_monitors();
    void handle_emergency_stop();
    void honor_pending_safe_states();
    void open_control_topic();
    void process_control_commands();
    void initialize_filtered_nodes(const NodeFilter& filter);
    // Initialises again the nodes `filter` lets through whose init failed.
    void reinit_pending_nodes(const NodeFilter& filter = std::nullopt);
    // Shuts down the nodes this process initialised: a fork() child's copies
    // of the nodes its parent initialised are the parent's to shut down.
    void shutdown_filtered_nodes(const NodeFilter& filter);
    // After the shutdown: removes the presence files (written here) of the
    // run's nodes that are not initialised any more or never were - a node
    // whose init failed, a replayed node, a node that did not come back.
    void remove_run_presence(const NodeFilter& filter);
    void periodic_monitoring(MonoInstant loop_start);
    void advance_tick();
    void advance_tick_single_step();
    void note_run_end();
    void record_node_metrics(const RuntimeProfiler::StatsMap& stats);
    // The black box records why the run stopped and is saved.
    void save_run_stop();
    void finalize_run();
    static void cleanup_session();
    void print_timing_report();

    // --- introspection between runs
    std::string status() const;
    // Every node: the table's, then those away (NodeTable).
    std::vector<std::string> node_list() const;
    std::vector<NodeMetrics> metrics() const;
    // The lifecycle state of the node `n` of the table ("Running", "Crashed:
    // <why>", ...): its own, or for a replayed node its replay's.
    std::string node_state(const RegisteredNode& n) const;

    // --- signals of a call, discovery files and crash handling of a run
    void install_panic_hook();
    // Opens the signal state of a call that runs this scheduler
    // (call_signals.hpp), kept in the run state until close_call(), and
    // notes the call's process (RunState::begin_call). The caller opens it
    // around its whole call (the Python layer does); a run or a cycle that
    // finds none open opens one for its own span.
    void open_call(CallSignals::Policy policy);
    // Closes it; what ended the call after the run's end settled why it
    // ended (a signal in its last steps or its return) is the reason now.
    void close_call();
    // Whether the call under way is ending (never without one).
    bool call_ending();
    // Notes in the run's files the nodes whose presence files the run may
    // write, and has the forced exit of `call` (null: the call under way)
    // remove the files of the process's runs (run_files.hpp) and name the
    // node whose shutdown it found under way in this one.
    void arm_forced_exit_cleanup(const std::shared_ptr<CallSignals>& call = nullptr);
    void update_json_registry();
    void snapshot_state_to_registry();
    void remove_json_registry();

    // --- fields: recording, replay, monitors
    RecordReplay record;
    Monitors monitors;  // profiler, safety monitor, black box, telemetry, control map and topic

    // --- nodes
    NodeTable nodes;  // during a run: the main-thread nodes; who is in the run

    // --- configuration
    SchedulerSettings settings;

    // --- run state
    // time, clock, running flag, ticks, pacing, once-only marks, dispatch
    // workers, why the last run ended
    RunState run_state;

    // --- the host, and what tools outside the process read
    Platform platform;  // capabilities, real-time degradations, executor launchers
    // Registry, presence refresh and JSON registry file of the runs.
    DiscoveryState discovery;

private:
    struct RunExecutors;
    // The call's signal state for an operation's span: the one open, or one
    // of its own.
    struct CallScope {
        CallScope(Scheduler& s, CallSignals::Policy policy) : s(s), own(!s.run_state.call()) {
            if (own) s.open_call(policy);
        }
        ~CallScope() {
            if (own) s.close_call();
        }
        CallScope(const CallScope&) = delete;
        CallScope& operator=(const CallScope&) = delete;
        Scheduler& s;
        const bool own;
    };
    // Unlists the run's files when the call returns (run_files.hpp).
    struct RunFilesListed {
        explicit RunFilesListed(Monitors& m) : m(m) {}
        ~RunFilesListed() { m.run_files.reset(); }
        RunFilesListed(const RunFilesListed&) = delete;
        RunFilesListed& operator=(const RunFilesListed&) = delete;
        Monitors& m;
    };
    // Sets the tick count to `tick`; one below it is a set-back, which the
    // recording under way records (RecordReplay::note_set_back).
    void move_tick_count(uint64_t tick);
    // While the scheduler records, the error of a cycle (`cycle`: of
    // tick_once, else of a run) at the last tick count there is, which no
    // recording holds (a replay could not end after it); none otherwise.
    std::optional<TavikError> out_of_recorded_ticks(bool cycle) const;
    // Switches recording on with `config`, replacing (unsaved) any session
    // on, and gives every node admitted so far a recorder of the new session
    // in place of the one it had (of a session saved or replaced, or none,
    // when it was added while recording was off).
    void start_recording(RecordingConfig config);
    [[nodiscard]] TResult<> check_refusals() const;
    // Whether the emergency stop is latched, so that nothing may start (see
    // run_loop.cpp); `cycle`: asked by tick_once rather than a run.
    bool refuse_latched_start(bool cycle);
    [[nodiscard]] TResult<> run_loop(const NodeFilter& filter, std::optional<Nanos> limit);
    [[nodiscard]] TResult<> start_run(const NodeFilter& filter, RunExecutors& executors);
    void stop_run(const NodeFilter& filter, RunExecutors& executors);
    void leave_forked_run(RunExecutors& executors, std::unique_ptr<WatchdogThread>& watchdog);
    // What a fork() child's copy lets go of as it leaves its parent's call:
    // the call's worker, presence and telemetry threads are the parent's.
    void let_go_of_parents_run();
    SharedMonitors shared_monitors() const;
    void record_run_start();
    Nanos effective_period() const;
    // Now on the axis of the nodes' rate grids: the monotonic clock, or the
    // simulated clock in deterministic mode.
    Nanos gate_now() const;
    // The step of a tick of `n` starting at `at` on the scheduler clock (the
    // tick context's period, which time_dt reports).
    Nanos tick_step(RegisteredNode& n, ClockInstant at);
    bool execute_graph_steps(const NodeFilter& filter);
    void write_json_registry(bool snapshot);
    bool presence_refresh_due(bool single_step);
    std::vector<NodePresence> gather_presence(bool single_step);
    MonoInstant now() const { return run_state.now(); }
};

}  // namespace tavik
