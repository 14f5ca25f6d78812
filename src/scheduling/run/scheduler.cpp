// Scheduler construction, configuration, admission, node rates, and the end of
// its telemetry export.
#include "scheduling/run/scheduler.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "core/format.hpp"
#include "scheduling/discovery/node_name.hpp"
#include "scheduling/executors/env_text.hpp"
#include "sys/stale_cleanup.hpp"
#include "sys/terminal.hpp"

namespace tavik {

namespace {

// An unset variable means enabled. Only "false" or "0", in any letter case, disable networking, so
// a value like "off" leaves it on.
bool net_enabled_from_env() {
    auto v = env_text("TAVIK_NET_ENABLED");
    if (!v) return true;
    std::string lower = *v;
    // Passing through unsigned char keeps tolower defined for bytes above 127.
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    return !(lower == "false" || lower == "0");
}

// Falls back to the filesystem root when the current directory cannot be read.
std::filesystem::path current_dir_or_root() {
    std::error_code ec;
    auto p = std::filesystem::current_path(ec);
    return ec ? std::filesystem::path("/") : p;
}

}  // namespace

// No filter lets every name through, while an empty list lets none through.
bool passes_filter(const NodeFilter& filter, std::string_view name) {
    return !filter || std::find(filter->begin(), filter->end(), name) != filter->end();
}

Scheduler::Scheduler() : Scheduler(LoopTime::system()) {}

Scheduler::Scheduler(std::shared_ptr<LoopTime> loop_time)
    : run_state(std::move(loop_time)) {
    // This instant is taken before capability detection, so discovery state starts from the moment
    // construction began.
    const MonoInstant created = now();
    platform.capabilities = RuntimeCapabilities::detect();
    (void)sys::cleanup_stale_namespaces();
    discovery = DiscoveryState(created);
    auto env_name = env_text("TAVIK_NODE_NAME");
    // An empty TAVIK_NODE_NAME counts as unset.
    settings.name = env_name && !env_name->empty() ? *env_name : std::string("Scheduler");
    run_state.set_clock(std::make_shared<WallClock>());
    settings.working_dir = current_dir_or_root();
    monitors.profiler = std::make_shared<RuntimeProfiler>(true);
    settings.net_enabled = net_enabled_from_env();
    platform.executor_launchers = ExecutorLaunchers::builtin();
    // Any non-empty TAVIK_RECORD_SESSION turns on full recording; its value is not read further
    // here.
    if (auto session = env_text("TAVIK_RECORD_SESSION"); session && !session->empty()) {
        with_recording();
    }
}

Scheduler::~Scheduler() = default;

void Scheduler::end_telemetry() noexcept { monitors.telemetry.reset(); }

void Scheduler::apply_config(SchedulerConfig config) {
    // An unusable tick rate falls back to a 10,000 µs (100 Hz) period and leaves
    // settings.tick_rate unchanged.
    if (auto period = loop_period_of_tick_rate(config.tick_rate)) {
        run_state.set_tick_period(*period);
        settings.tick_rate = config.tick_rate;
    } else {
        run_state.set_tick_period(std::chrono::microseconds(10'000));
    }
    settings.watchdog_timeout_ms = config.watchdog_timeout_ms;
    settings.max_deadline_misses = config.max_deadline_misses;
    // Optional fields overwrite only when set. A black box size of 0 or a false verbose flag keeps
    // the earlier setting.
    if (config.cpu_cores) settings.rt_cores = config.cpu_cores;
    if (config.monitoring.black_box_size_mb != 0) settings.black_box_size_mb = config.monitoring.black_box_size_mb;
    if (config.monitoring.telemetry_endpoint) settings.telemetry_endpoint = config.monitoring.telemetry_endpoint;
    if (config.monitoring.verbose) settings.verbose = true;
    if (config.recording) settings.recording_config = config.recording;

    apply_rt_optimizations(config.memory_locking, config.rt_scheduling_class, config.cpu_cores);
    // require_rt is judged on platform.rt_degradations after apply_rt_optimizations has run. A
    // failure is only flagged and printed here, not returned.
    if (config.require_rt) {
        if (const std::string high = high_degradations(platform.rt_degradations); !high.empty()) {
            sys::print_line(fmt::format("[SCHEDULER] require_rt() FAILED: {}", high));
            sys::print_line("  Use .prefer_rt() to run with graceful degradation instead.");
            platform.require_rt_failed = true;
        }
    }
    if (config.cpu_cores) sys::print_line(fmt::format("CPU cores configuration: {}", sys::format_cpu_list(*config.cpu_cores)));
    apply_monitoring_config(config.monitoring.telemetry_endpoint, config.monitoring.black_box_size_mb,
                            config.monitoring.verbose);
    if (config.recording && config.recording->enabled) apply_recording_config(*config.recording);
}

Scheduler& Scheduler::add_configured(NodeRegistration reg) {
    std::string n = escape_control_chars(reg.node ? reg.node->name() : std::string_view());
    // The note is printed only for nodes that have both a budget and a deadline marked as derived
    // from timing.
    const bool derived_note = reg.budget && reg.deadline && reg.timing_derived;
    const char* rate_source = reg.rate_source;
    const std::string budget_text = ms_or_duration(reg.budget.value_or(Nanos{0}), 1);
    const std::string deadline_text = ms_or_duration(reg.deadline.value_or(Nanos{0}), 1);
    // Says which of the two came from the rate.
    const std::string derived = !reg.budget_derived   ? fmt::format("Deadline {} was derived (budget {} given)",
                                                                      deadline_text, budget_text)
                                : !reg.deadline_derived ? fmt::format("Budget {} was derived (deadline {} given)",
                                                                      budget_text, deadline_text)
                                                        : fmt::format("Budget {}, deadline {} were derived",
                                                                      budget_text, deadline_text);
    const bool rt = reg.is_rt;
    const uint32_t order = reg.order;
    const std::optional<double> rate = reg.rate_hz;

    RegisteredNode node = RegisteredNode::admit(std::move(reg), n, now());
    // The recorder is attached before the node enters the table.
    node.recorder = record.recorder_for(n);
    nodes.admit(std::move(node));

    if (derived_note) {
        sys::print_line(fmt::format(
            "  Note: '{}' is real-time (from {}). {}, and sustained misses will reduce its rate and then isolate "
            "it. Set .budget()/.deadline() to choose them, or an execution class (.compute(), .async_io()) to opt "
            "out.",
            n, rate_source, derived));
    }
    const char* kind = rt ? "RT node" : "node";
    if (!rate) {
        if (settings.verbose) sys::print_line(fmt::format("Added {} '{}' with priority {}", kind, n, order));
    } else {
        if (settings.verbose)
            sys::print_line(fmt::format("Added {} '{}' with priority {} at {}Hz", kind, n, order, fixed_or_short(*rate, 1)));
        // Only a node with a rate can make the loop need a shorter period.
        adjust_tick_period_for_node_rates();
    }
    return *this;
}

Scheduler& Scheduler::set_node_rate(std::string_view node_name, double rate_hz) {
    RegisteredNode* node = nodes.find(node_name);
    // An unknown name is a silent no-op.
    if (!node) return *this;
    node->rate_hz = rate_hz;
    node->last_dispatch_at = now();
    node->rate_grid.reset();  // the first tick at the new rate is one period from now
    if (settings.verbose) sys::print_line(fmt::format("Set node '{}' rate to {} Hz", node_name, fixed_or_short(rate_hz, 1)));
    return *this;
}

// Only ever shortens the loop period. For example, with a 10 ms period the current rate is 100 Hz,
// so a node at 250 Hz moves the period to clamped_period(250), bounded below by
// kShortestLoopPeriod.
void Scheduler::adjust_tick_period_for_node_rates() {
    const auto period_us = std::chrono::duration_cast<std::chrono::microseconds>(run_state.tick_period()).count();
    // A zero period counts as an infinite rate, so no node is faster.
    const double current = period_us > 0 ? 1'000'000.0 / static_cast<double>(period_us) : INFINITY;
    double fastest = 0.0;
    for (const RegisteredNode& n : nodes) {
        // NaN rates are skipped.
        if (n.rate_hz && !std::isnan(*n.rate_hz)) fastest = std::max(fastest, *n.rate_hz);
    }
    // Written as a negation so that a fastest of 0, meaning no node has a rate, also returns.
    if (!(fastest > current)) return;
    // The loop runs at most at 1 MHz.
    const Nanos period = std::max(clamped_period(fastest), kShortestLoopPeriod);
    // Stops a period that came out no shorter from lengthening the loop.
    if (period >= run_state.tick_period()) return;
    // Announced once: run preparation recomputes the period from the tick
    // rate and adjusts it again to the same value.
    if (run_state.adjust_tick_period(period) && settings.verbose) {
        sys::print_line(fmt::format("Adjusting scheduler tick rate from {} Hz to {} Hz (fastest node requires it)",
                                    fixed_or_short(current, 1), fixed_or_short(fastest, 1)));
    }
}

}  // namespace tavik
