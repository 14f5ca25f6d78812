// Run preparation: once per scheduler, the configuration becomes working
// parts - tick period, safety monitor, real-time requests for the calling
// thread, black box and telemetry, recording, node initialisation.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "core/format.hpp"
#include "core/log_level.hpp"
#include "core/tlog.hpp"
#include "scheduling/executors/env_text.hpp"
#include "scheduling/run/scheduler.hpp"
#include "sys/terminal.hpp"
#include "topic/node_registry.hpp"

namespace tavik {

namespace {

// The verbose line naming the CPUs a CPU list gives the real-time chains.
std::string rt_cpus_line(const sys::CpuList& positions) {
    sys::CpuList cpus, unknown;
    for (size_t p : positions) {
        if (auto cpu = sys::process_cpu(p)) {
            cpus.push_back(*cpu);
        } else {
            unknown.push_back(p);
        }
    }
    std::string line = fmt::format("[SCHEDULER] Real-time chains go to CPU(s) {}", sys::format_cpu_list(cpus));
    if (!unknown.empty()) {
        line += fmt::format(" ({} name no CPU of the {} this process may use)", sys::format_cpu_list(unknown),
                            sys::process_cpus().size());
    }
    return line;
}

}  // namespace

std::optional<sys::CpuList> parse_rt_cores(std::string_view text) {
    sys::CpuList cpus;
    for (;;) {
        const size_t comma = text.find(',');
        std::string_view piece = sys::trim(text.substr(0, comma));
        unsigned long long n = 0;
        if (!piece.empty() && piece.front() != '+' && sys::parse_unsigned(piece, n)) cpus.push_back(static_cast<size_t>(n));
        if (comma == std::string_view::npos) break;
        text.remove_prefix(comma + 1);
    }
    if (cpus.empty()) return std::nullopt;
    return cpus;
}

void Scheduler::finalize_and_init() {
    if (run_state.finalized()) return;
    if (auto period = loop_period_of_tick_rate(settings.tick_rate)) run_state.set_tick_period(*period);
    adjust_tick_period_for_node_rates();

    monitors.safety = std::make_shared<SafetyMonitor>(settings.max_deadline_misses);
    const std::vector<std::string> unwatched = register_safety_nodes();
    const bool any_rt = std::any_of(nodes.begin(), nodes.end(), [](const RegisteredNode& n) { return n.is_rt; });
    if (settings.watchdog_timeout_ms != 0 && !unwatched.empty() && max_level() >= kLevelWarn) {
        log_with_context(LogType::Warning,
                         fmt::format("watchdog is configured on the scheduler but covers RT nodes only; {} node(s) are "
                                     "NOT watched: {}. Give a node its own .watchdog(timeout) to cover it, or set an "
                                     "execution class that makes it real-time.",
                                     unwatched.size(), fmt::join(unwatched, ", ")));
    }
    if (settings.verbose) {
        sys::print_line(settings.watchdog_timeout_ms == 0 && !any_rt
                            ? "Safety monitor active (emergency stop only — no RT nodes or watchdog configured)"
                            : "Safety monitor configured for RT nodes");
    }
    monitors.safety->install_emergency_stop_hook();
    monitors.safety->install_safe_state_hook();

    // Memory locking turns itself on for real-time nodes when the limit allows.
    const bool rt_class = std::any_of(nodes.begin(), nodes.end(),
                                      [](const RegisteredNode& n) { return n.execution_class.is(ExecutionClass::Kind::Rt); });
    const bool lock = rt_class && platform.capabilities && platform.capabilities->memlock_ok;
    if (!settings.rt_cores) {
        if (auto v = env_text("TAVIK_RT_CORES")) settings.rt_cores = parse_rt_cores(*v);
    }
    apply_rt_optimizations(lock, settings.rt_scheduling_class, settings.rt_cores);

    if (!settings.telemetry_endpoint) {
        if (auto v = env_text("TAVIK_TELEMETRY_ENDPOINT"); v && !v->empty()) settings.telemetry_endpoint = *v;
    }
    if (!monitors.black_box) {
        // A telemetry manager the configuration made already is kept, and
        // not announced again.
        apply_monitoring_config(monitors.telemetry ? std::nullopt : settings.telemetry_endpoint, settings.black_box_size_mb,
                                settings.verbose);
    } else {
        if (settings.verbose) monitors.profiler->set_enabled(true);
        if (settings.telemetry_endpoint && !monitors.telemetry) {
            monitors.telemetry =
                std::make_unique<TelemetryManager>(TelemetryEndpoint::from_string(*settings.telemetry_endpoint), 1000);
            monitors.telemetry->set_scheduler_name(settings.name);
        }
    }
    if (settings.recording_config && settings.recording_config->enabled && !record.recording_on()) {
        apply_recording_config(*settings.recording_config);
    }
    adjust_tick_period_for_node_rates();

    // A run that will be refused initialises nothing: no node is left
    // initialised, with a presence file, and never shut down.
    if (!check_refusals().ok()) {
        run_state.mark_finalized();
        return;
    }
    initialize_filtered_nodes(std::nullopt);
    build_dependency_graph_inner(false);
    run_state.mark_finalized();
}

std::vector<std::string> Scheduler::register_safety_nodes() {
    std::vector<std::string> unwatched;
    if (!monitors.safety) return unwatched;
    // Real-time nodes are watched (their own watchdog, else the
    // scheduler-wide one) and budgeted; other nodes only with a watchdog of
    // their own. Each node once: nodes added after the first run are
    // registered when the next one starts.
    const uint64_t fed_at = mono_ns(now());
    for (RegisteredNode& n : nodes) {
        if (n.safety_registered) continue;
        n.safety_registered = true;
        if (n.is_rt) {
            std::optional<Nanos> timeout = n.watchdog;
            if (!timeout && settings.watchdog_timeout_ms != 0) {
                timeout = std::chrono::milliseconds(settings.watchdog_timeout_ms);
            }
            if (timeout) monitors.safety->add_critical_node(n.node_name(), *timeout, fed_at);
            n.watched_with = timeout;
            if (n.budget) monitors.safety->set_tick_budget(n.node_name(), *n.budget);
        } else if (n.watchdog) {
            monitors.safety->add_critical_node(n.node_name(), *n.watchdog, fed_at);
            n.watched_with = n.watchdog;
        } else {
            unwatched.push_back(n.node_name());
        }
    }
    return unwatched;
}

TResult<> Scheduler::check_refusals() const {
    if (const std::optional<std::string>& duplicate_name = nodes.duplicate_name()) {
        return err(TavikError(ValidationError::InvalidValue{
            "node name", *duplicate_name,
            fmt::format("duplicate node name {}: node names key the watchdog map, the SHM registry slot and the "
                        "pause/kill control flags, so two nodes sharing one name share one watchdog — a hang in either "
                        "is masked by the other's feed. Give each node a distinct name.",
                        debug_string(*duplicate_name))}));
    }
    if (platform.require_rt_failed) {
        return err(TavikError(ResourceError::Unsupported{
            "Real-time scheduling",
            "require_rt() failed: high-severity RT degradations occurred. Use .prefer_rt() for graceful degradation."}));
    }
    return {};
}

void Scheduler::apply_rt_optimizations(bool lock_memory, bool fifo, const std::optional<sys::CpuList>& cpus) {
    // The CPU list is for the real-time chains, each of which pins its own
    // thread: the calling thread keeps its CPUs, and so do the threads the
    // program makes after it.
    if (cpus && !cpus->empty() && settings.verbose) sys::print_line(rt_cpus_line(*cpus));
    if (!lock_memory && !fifo) return;
    RtConfig config;
    config.scheduler = fifo ? RtScheduler::Fifo : RtScheduler::Normal;
    config.priority = 50;
    config.memory_lock = lock_memory;
    config.warnings = true;
    const RtApplyResult result = config.apply();
    if (result.applied()) {
        if (lock_memory && settings.verbose) sys::print_line("[SCHEDULER] Memory locked (mlockall)");
        if (fifo && settings.verbose) sys::print_line("[SCHEDULER] RT scheduling enabled (SCHED_FIFO, priority 50)");
        return;
    }
    for (const RtDegradation& d : result.degradations()) {
        sys::print_line(fmt::format("[SCHEDULER] RT degraded: {}", d.to_string()));
        platform.rt_degradations.push_back(RtFeatureDegradation::from(d));
    }
}


void Scheduler::apply_monitoring_config(const std::optional<std::string>& endpoint, uint64_t size_mb, bool) {
    monitors.profiler->set_enabled(true);
    if (size_mb != 0) {
        // Its start record is written when a run starts (record_run_start),
        // with the nodes and the tick rate that run has.
        monitors.black_box =
            std::make_shared<SharedBlackBox>(BlackBox(size_mb).with_path(settings.working_dir / ".tavik" / "blackbox"));
        sys::print_line(fmt::format("[SCHEDULER] Black box enabled ({}MB buffer)", size_mb));
    }
    if (endpoint) {
        monitors.telemetry = std::make_unique<TelemetryManager>(TelemetryEndpoint::from_string(*endpoint), 1000);
        monitors.telemetry->set_scheduler_name(settings.name);
        sys::print_line(fmt::format("[SCHEDULER] Telemetry enabled (endpoint: {})", *endpoint));
    }
}

}  // namespace tavik
