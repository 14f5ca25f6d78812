// TelemetryManager: the latest value of each metric of a scheduler run, and
// its export, at most once per interval, to one endpoint.
//
// Console, file and UDP exports run on the caller's thread. HTTP posts run on
// the thread "tavik-telemetry-http", fed through a queue of at most 4
// snapshots: an export never waits on it, so the scheduler loop never blocks
// on an HTTP peer.
//
// Every snapshot an HTTP export makes is posted or counted as failed: a post
// refused, unreachable, timed out or answered with an error status; a
// snapshot that finds 4 already waiting (it is not queued); and, as the
// manager is discarded, what is not posted by then. Discarding it waits for
// the thread to post what is queued for one bound, `TelemetryHttpLimits::
// drain`: the post still under way then and every snapshot still queued are
// abandoned and counted (the thread gives its post up within 50 ms, or as
// the resolver returns where it was resolving the endpoint's name, and ends
// on its own).
//
// A file or UDP export that fails returns its error each time. An HTTP
// endpoint fails once per manager where it can be seen: its first failure
// (or the refusal of an "https://" endpoint, which posts nothing and starts
// no thread) is the error of the next export (the thread prints nothing and
// counts failures); later failures are only counted. Discarding the manager
// logs, as a warning, the first failure no export said yet, and how many
// failed after it.
//
// In a fork() child the export thread is its parent's: the child's copy
// waits for no thread (sys::OwnedThread), leaves what was queued to its
// parent, and its own exports fail with "HTTP export thread has exited".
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

#include "scheduling/telemetry/http_post.hpp"
#include "scheduling/telemetry/telemetry_endpoint.hpp"
#include "scheduling/telemetry/telemetry_snapshot.hpp"
#include "sys/kept_fd.hpp"
#include "sys/owned_thread.hpp"
#include "sys/result.hpp"

namespace tavik {

struct TelemetryHttpQueue;

// HTTP limits of a manager: each post's connect and socket time-outs, and how
// long discarding the manager waits for the export thread to post what is
// queued (the one bound of that wait; what is not posted by then counts as
// failed).
struct TelemetryHttpLimits {
    HttpTimeouts post;
    std::chrono::milliseconds drain{5000};
};

inline constexpr size_t kTelemetryQueueCapacity = 4;

class TelemetryManager {
public:
    // Never fails: an HTTP endpoint whose thread cannot start fails its
    // exports with "HTTP export thread has exited"; a UDP endpoint whose
    // socket cannot be bound reports the missing socket.
    TelemetryManager(TelemetryEndpoint endpoint, uint64_t export_interval_ms, TelemetryHttpLimits limits = {});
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
    // failed posts, snapshots not queued, those an "https://" endpoint
    // refused.
    uint64_t failed_posts() const;

    // The snapshot an export would send now.
    TelemetrySnapshot snapshot() const;

    size_t metric_count() const noexcept { return metrics_.size(); }

private:
    using Clock = std::chrono::steady_clock;
    using MetricKey = std::pair<std::string, MetricLabels>;

    Result<void, std::string> export_udp(const std::string& address, const TelemetrySnapshot& s);
    static Result<void, std::string> export_file(const std::string& path, const TelemetrySnapshot& s);
    static void export_stdout(const TelemetrySnapshot& s);
    // Closes the queue and waits (bounded) for the thread, counting what is
    // not posted by then; the line that says what the posts came to, if any.
    std::optional<std::string> stop_http_thread();
    // The first failure's text as an export says it (marked said), and the
    // endpoint as lines show it.
    std::string first_failure_text(TelemetryHttpQueue& q) const;
    std::string shown_url() const;

    TelemetryEndpoint endpoint_;
    bool enabled_ = false;
    std::string scheduler_name_ = "tavik";
    std::chrono::milliseconds export_interval_;
    Clock::time_point start_time_;
    Clock::time_point last_export_;
    std::map<MetricKey, Metric> metrics_;
    std::optional<sys::KeptFd> udp_socket_;  // sent through only while its number names it
    std::shared_ptr<TelemetryHttpQueue> http_queue_;
    std::optional<std::string> https_refusal_;  // an "https://" endpoint: every export is refused
    // A fork() child's copy holds no thread (sys::OwnedThread).
    sys::OwnedThread http_thread_;
    TelemetryHttpLimits limits_;
};

}  // namespace tavik
