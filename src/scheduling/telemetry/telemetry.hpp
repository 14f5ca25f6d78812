// TelemetryManager: the latest value of each metric of a scheduler run, and
// its export, at most once per interval, to one endpoint.
//
// Console and file exports run on the caller's thread; a file is written
// beside itself and renamed over (telemetry_file.hpp). UDP datagrams are sent
// on the caller's thread, the endpoint's name resolved on a thread of its
// own (udp_export.hpp). HTTP posts run on a thread of their own, fed through
// a queue of at most 4 snapshots (http_export.hpp): an export never waits on
// it, so the scheduler loop never blocks on a peer or on a resolver.
//
// A file or UDP export that fails returns its error each time. Every
// snapshot an HTTP export makes is posted or counted as failed; its first
// failure is the error of one export, and later failures are counted and
// said when the manager is discarded (or, earlier, as the program ends:
// end_http_exports_at_exit). Discarding the manager waits for the posts for
// one bound, `TelemetryLimits::drain`.
//
// A fork() child's copy of a manager leaves its parent's threads, sockets
// and queued snapshots alone, and exports through threads and sockets of its
// own.
//
// One thread (the scheduler's) records and exports; the manager has no lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "scheduling/telemetry/http_export.hpp"
#include "scheduling/telemetry/telemetry_endpoint.hpp"
#include "scheduling/telemetry/telemetry_limits.hpp"
#include "scheduling/telemetry/telemetry_snapshot.hpp"
#include "scheduling/telemetry/udp_export.hpp"
#include "sys/result.hpp"

namespace tavik {

class TelemetryManager {
public:
    // Never fails: an HTTP endpoint whose thread cannot start fails its
    // exports with "HTTP export thread has exited"; a UDP endpoint whose
    // socket cannot be bound reports the missing socket.
    TelemetryManager(TelemetryEndpoint endpoint, uint64_t export_interval_ms, TelemetryLimits limits = {});
    ~TelemetryManager();
    TelemetryManager(const TelemetryManager&) = delete;
    TelemetryManager& operator=(const TelemetryManager&) = delete;

    const TelemetryEndpoint& endpoint() const noexcept { return endpoint_; }
    bool enabled() const noexcept { return enabled_; }
    const std::string& scheduler_name() const noexcept { return scheduler_name_; }
    void set_scheduler_name(std::string name) { scheduler_name_ = std::move(name); }
    std::chrono::milliseconds export_interval() const noexcept { return export_interval_; }

    // Stores the metric, replacing one of the same name and labels; a
    // disabled manager stores nothing.
    void record(std::string_view name, MetricValue value, MetricLabels labels = {});

    // Enabled and at least the interval since the last export.
    bool should_export() const;

    // Exports a snapshot of every stored metric; see the file comment. The
    // error is a text for the caller to report. `last_export` moves to now
    // unless the manager is disabled.
    Result<void, std::string> export_snapshot();

    // The snapshots of HTTP exports that failed so far, in this process:
    // failed posts, snapshots not queued or not posted by the end, those an
    // "https://" endpoint refused.
    uint64_t failed_posts() const;

    // The snapshot an export would send now.
    TelemetrySnapshot snapshot() const;

    size_t metric_count() const noexcept { return metrics_.size(); }

private:
    using Clock = std::chrono::steady_clock;
    using MetricKey = std::pair<std::string, MetricLabels>;

    Result<void, std::string> export_file(const std::string& path, const TelemetrySnapshot& s);
    static void export_stdout(const TelemetrySnapshot& s);

    TelemetryEndpoint endpoint_;
    bool enabled_ = false;
    std::string scheduler_name_ = "tavik";
    std::chrono::milliseconds export_interval_;
    Clock::time_point start_time_;
    Clock::time_point last_export_;
    std::map<MetricKey, Metric> metrics_;
    std::unique_ptr<HttpExport> http_;
    std::unique_ptr<UdpExport> udp_;
    bool file_swept_ = false;  // the temporary files a killed program left beside the file are gone
};

}  // namespace tavik
