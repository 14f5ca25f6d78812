/*
 * Keeps the latest Metric per (name, labels) key and turns them into a TelemetrySnapshot on each
 * export. The constructor picks the transport from the endpoint variant, creating an HttpExport or
 * UdpExport for network endpoints. export_snapshot dispatches to whichever exists, or writes a
 * file or standard output itself. Callers check should_export, then call export_snapshot, which
 * moves last_export_.
 */
#include "scheduling/telemetry/telemetry.hpp"

#include <algorithm>
#include <cstdint>

#include <fmt/format.h>

#include "core/format.hpp"
#include "core/unix_time.hpp"
#include "scheduling/telemetry/telemetry_file.hpp"
#include "sys/atomic_write.hpp"
#include "sys/terminal.hpp"

namespace tavik {
namespace {

// Equal or reversed points give 0 rather than a negative uptime.
double seconds_between(std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to) {
    if (to <= from) return 0.0;
    return std::chrono::duration<double>(to - from).count();
}

}  // namespace

// The interval is clamped to INT64_MAX before the cast so that a huge unsigned value does not turn
// negative in the signed count.
TelemetryManager::TelemetryManager(TelemetryEndpoint endpoint, uint64_t export_interval_ms, TelemetryLimits limits)
    : endpoint_(std::move(endpoint)),
      enabled_(!endpoint_.disabled()),
      export_interval_(std::chrono::milliseconds(
          static_cast<std::chrono::milliseconds::rep>(std::min<uint64_t>(export_interval_ms, INT64_MAX)))) {
    if (const auto* http = std::get_if<TelemetryEndpoint::Http>(&endpoint_.v)) {
        http_ = std::make_unique<HttpExport>(http->url, std::move(limits));
    } else if (const auto* udp = std::get_if<TelemetryEndpoint::Udp>(&endpoint_.v)) {
        udp_ = std::make_unique<UdpExport>(udp->address, std::move(limits));
    }
    // last_export_ starts at construction, so with a 1000 ms interval the first should_export is
    // true only one second after the manager is made.
    start_time_ = Clock::now();
    last_export_ = start_time_;
}

TelemetryManager::~TelemetryManager() = default;

void TelemetryManager::record(std::string_view name, MetricValue value, MetricLabels labels) {
    if (!enabled_) return;
    // The key takes a copy of the labels before they are moved into the Metric, and the timestamp
    // is taken per record.
    MetricKey key{std::string(name), labels};
    Metric m{std::string(name), std::move(value), std::move(labels), unix_time_secs()};
    metrics_.insert_or_assign(std::move(key), std::move(m));
}

bool TelemetryManager::should_export() const {
    if (!enabled_) return false;
    const auto now = Clock::now();
    // A now earlier than last_export_ counts as zero elapsed time. An interval of 0 makes every
    // enabled call true.
    const auto since = now > last_export_ ? now - last_export_ : Clock::duration::zero();
    return since >= export_interval_;
}

uint64_t TelemetryManager::failed_posts() const { return http_ ? http_->failed_posts() : 0; }

TelemetrySnapshot TelemetryManager::snapshot() const {
    TelemetrySnapshot s;
    s.timestamp_secs = unix_time_secs();
    s.scheduler_name = scheduler_name_;
    s.uptime_secs = seconds_between(start_time_, Clock::now());
    s.metrics.reserve(metrics_.size());
    // Metrics come out in key order: by name, then by labels.
    for (const auto& [key, m] : metrics_) s.metrics.push_back(m);
    return s;
}

Result<void, std::string> TelemetryManager::export_snapshot() {
    if (!enabled_) return {};
    TelemetrySnapshot s = snapshot();
    Result<void, std::string> result;
    if (http_) {
        // The HTTP export takes the snapshot by move, while the UDP send only reads it.
        result = http_->submit(std::move(s));
    } else if (udp_) {
        result = udp_->send(s);
    } else if (const auto* file = std::get_if<TelemetryEndpoint::File>(&endpoint_.v)) {
        result = export_file(file->path, s);
    } else if (std::holds_alternative<TelemetryEndpoint::Stdout>(endpoint_.v)) {
        // The Stdout branch leaves result as constructed, the same value a disabled manager
        // returns.
        export_stdout(s);
    }
    // This also happens after a failure, so a failing endpoint is tried again only after the next
    // interval.
    last_export_ = Clock::now();
    return result;
}

Result<void, std::string> TelemetryManager::export_file(const std::string& path, const TelemetrySnapshot& s) {
    auto json = snapshot_json(s, true);
    if (!json.ok()) return err(fmt::format("{}: serializing snapshot: {}", path, json.error()));
    // The sweep runs once per manager even if the write then fails. An empty path is left to
    // write_snapshot_file, which reports ENOENT.
    if (!file_swept_ && !path.empty()) {
        file_swept_ = true;
        sys::remove_ended_makers_temp_files(path);
    }
    return write_snapshot_file(path, *json);
}

void TelemetryManager::export_stdout(const TelemetrySnapshot& s) {
    sys::print_line("[TELEMETRY] === Metrics Snapshot ===");
    sys::print_line(fmt::format("  Scheduler: {} | Uptime: {}s", s.scheduler_name, fixed_float(s.uptime_secs, 1)));
    for (const auto& m : s.metrics) sys::print_line(fmt::format("  {} = {}", m.name, metric_value_debug(m.value)));
    sys::print_line("[TELEMETRY] ========================");
}

}  // namespace tavik
