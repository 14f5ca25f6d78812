#include "scheduling/telemetry/telemetry.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <deque>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "core/format.hpp"
#include "core/tlog.hpp"
#include "core/unix_time.hpp"
#include "scheduling/telemetry/net_address.hpp"
#include "sys/fork_safe.hpp"
#include "sys/open_file.hpp"
#include "sys/private_fs.hpp"
#include "sys/runtime_threads.hpp"
#include "sys/shm_dirs.hpp"
#include "sys/syscall.hpp"
#include "sys/terminal.hpp"
#include "sys/thread_name.hpp"

namespace tavik {

// The snapshot queue between the exporting side and the export thread. The
// thread holds its own reference, so it can outlive a manager that stopped
// waiting for it. A fork() child has no export thread: what is queued or
// under way is its parent's to post (the child's copy of it is left alone,
// never posted nor counted), and the failures counted are its parent's.
struct TelemetryHttpQueue final : sys::ForkHook {
    TelemetryHttpQueue() { join_forks(); }
    ~TelemetryHttpQueue() { leave_forks(); }
    void in_child() noexcept override {
        receiver_gone = true;
        in_flight = false;
        failed_posts = 0;
        first_failure.clear();
        first_said = false;
    }

    // `count` snapshots not posted (a failed post, a snapshot not queued or
    // abandoned): counted, the text kept when it is the first failure.
    void note_failure(std::string_view text, uint64_t count = 1) {
        if (count == 0) return;
        failed_posts += count;
        if (first_failure.empty()) first_failure = text.empty() ? std::string("unknown failure") : std::string(text);
    }

    sys::ForkSafeMutex mutex;
    sys::ForkSafeCondition changed;
    std::deque<TelemetrySnapshot> items;
    bool in_flight = false;         // the thread is posting a snapshot it took
    bool closed = false;            // the sending side is gone
    bool receiver_gone = false;     // the export thread never started or has ended
    // The manager gave up what is not posted, and counted it: the post under
    // way ends (http_post_json looks at it), and the thread with it.
    std::atomic<bool> abandoned{false};
    uint64_t failed_posts = 0;
    std::string first_failure;      // empty while no post has failed
    bool first_said = false;        // the exporting side has said it
};

namespace {

// How often an idle export thread looks whether the program has ended.
constexpr std::chrono::seconds kIdleLook{1};

void export_thread_main(std::shared_ptr<TelemetryHttpQueue> q, std::string url, HttpTimeouts timeouts) {
    sys::set_current_thread_name("tavik-telemetry-http");
    // Ends with the program's last thread, having nothing to post: it must
    // not keep alive a fork() child whose program has ended
    // (sys/runtime_threads.hpp).
    const sys::RuntimeThread runtime_thread;
    while (true) {
        TelemetrySnapshot snapshot;
        {
            sys::ForkSafeCondition::Lock lock(q->mutex);
            bool program_ended = false;
            while (!program_ended &&
                   !q->changed.wait_for(lock, kIdleLook, [&] { return !q->items.empty() || q->closed; })) {
                lock.unlock();
                const bool ended = sys::program_threads_ended();
                lock.lock();
                program_ended = ended && q->items.empty() && !q->closed;
            }
            if (program_ended) break;
            // Closed and drained, or abandoned (what was left is counted).
            if (q->items.empty() || q->abandoned.load(std::memory_order_relaxed)) break;
            snapshot = std::move(q->items.front());
            q->items.pop_front();
            q->in_flight = true;
        }
        // A failed post is counted and its snapshot dropped; the next one
        // tries anew. The thread prints nothing: the exporting side says the
        // first failure (TelemetryManager::export_snapshot).
        auto posted = http_post_blocking(url, snapshot, timeouts, &q->abandoned);
        std::lock_guard lock(q->mutex);
        q->in_flight = false;
        // A post abandoned meanwhile was counted by the manager, whatever
        // came of it.
        if (!posted.ok() && !q->abandoned.load(std::memory_order_relaxed)) q->note_failure(posted.error());
    }
    std::lock_guard lock(q->mutex);
    q->receiver_gone = true;
    q->changed.notify_all();
}

// An IPv4 UDP socket bound to any local address and port; nothing when none
// can be made.
std::optional<sys::KeptFd> open_udp_socket() {
    auto fd = sys::call([] { return ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0); });
    if (!fd.ok()) return std::nullopt;
    sys::Fd sock(*fd);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_ANY);
    any.sin_port = 0;
    if (::bind(sock.get(), reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) return std::nullopt;
    sys::KeptFd kept(std::move(sock));
    if (!kept.valid()) return std::nullopt;
    return kept;
}

double seconds_between(std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to) {
    if (to <= from) return 0.0;
    return std::chrono::duration<double>(to - from).count();
}

}  // namespace

TelemetryManager::TelemetryManager(TelemetryEndpoint endpoint, uint64_t export_interval_ms,
                                   TelemetryHttpLimits limits)
    : endpoint_(std::move(endpoint)),
      enabled_(!endpoint_.disabled()),
      export_interval_(std::chrono::milliseconds(
          static_cast<std::chrono::milliseconds::rep>(std::min<uint64_t>(export_interval_ms, INT64_MAX)))),
      limits_(limits) {
    if (const auto* http = std::get_if<TelemetryEndpoint::Http>(&endpoint_.v)) {
        http_queue_ = std::make_shared<TelemetryHttpQueue>();
        if (http->url.starts_with("https://")) {
            // Refused before any network activity: no thread, and every
            // export fails with the refusal.
            https_refusal_ = https_refusal_text(http->url);
            http_queue_->receiver_gone = true;
        } else {
            try {
                http_thread_ = sys::OwnedThread(export_thread_main, http_queue_, http->url, limits_.post);
            } catch (const std::system_error&) {
                http_queue_->receiver_gone = true;
            }
        }
    } else if (std::holds_alternative<TelemetryEndpoint::Udp>(endpoint_.v)) {
        udp_socket_ = open_udp_socket();
    }
    start_time_ = Clock::now();
    last_export_ = start_time_;
}

TelemetryManager::~TelemetryManager() {
    try {
        if (std::optional<std::string> said = stop_http_thread()) log_with_context(LogType::Warning, *said);
    } catch (...) {
        // Out of memory for the line: the manager goes all the same.
    }
}

std::optional<std::string> TelemetryManager::stop_http_thread() {
    if (!http_queue_) return std::nullopt;
    auto q = std::move(http_queue_);
    sys::ForkSafeCondition::Lock lock(q->mutex);
    q->closed = true;
    q->changed.notify_all();
    const bool drained = q->changed.wait_for(lock, limits_.drain, [&] { return q->receiver_gone; });
    if (!drained) {
        // The peer is too slow: the post under way and every snapshot still
        // queued are given up and counted; the thread ends by itself.
        q->note_failure(fmt::format("not posted before the scheduler went (its end waits at most {} for the posts)",
                                    format_duration(limits_.drain)),
                        q->items.size() + (q->in_flight ? 1 : 0));
        q->abandoned.store(true, std::memory_order_relaxed);
        q->items.clear();
    }
    // What the posts since the last export came to: the first failure if no
    // export has said it yet, else how many failed after it.
    std::optional<std::string> said;
    if (!q->first_failure.empty() && !q->first_said) {
        said = "[TELEMETRY] Export failed: " + first_failure_text(*q);
        if (q->failed_posts > 1)
            *said += fmt::format("; {} later export{} to it failed as well", q->failed_posts - 1,
                                 q->failed_posts == 2 ? "" : "s");
    } else if (q->failed_posts > 1) {
        said = fmt::format("[TELEMETRY] {} later export{} to {} failed as well", q->failed_posts - 1,
                           q->failed_posts == 2 ? "" : "s", shown_url());
    }
    lock.unlock();
    // A fork() child's copy holds no thread (sys::OwnedThread).
    if (http_thread_.joinable()) {
        if (drained)
            http_thread_.join();
        else
            http_thread_.detach();
    }
    return said;
}

std::string TelemetryManager::shown_url() const {
    const auto* http = std::get_if<TelemetryEndpoint::Http>(&endpoint_.v);
    return sys::escape_unprintable(http ? std::string_view(http->url) : std::string_view());
}

std::string TelemetryManager::first_failure_text(TelemetryHttpQueue& q) const {
    q.first_said = true;
    return fmt::format("{} (the first failure of {} is said; later ones are counted)",
                       sys::escape_unprintable(q.first_failure), shown_url());
}

void TelemetryManager::record(std::string_view name, MetricValue value, MetricLabels labels) {
    if (!enabled_) return;
    MetricKey key{std::string(name), labels};
    Metric m{std::string(name), std::move(value), std::move(labels), unix_time_secs()};
    metrics_.insert_or_assign(std::move(key), std::move(m));
}

bool TelemetryManager::should_export() const {
    if (!enabled_) return false;
    const auto now = Clock::now();
    const auto since = now > last_export_ ? now - last_export_ : Clock::duration::zero();
    return since >= export_interval_;
}

uint64_t TelemetryManager::failed_posts() const {
    if (!http_queue_) return 0;
    std::lock_guard lock(http_queue_->mutex);
    return http_queue_->failed_posts;
}

TelemetrySnapshot TelemetryManager::snapshot() const {
    TelemetrySnapshot s;
    s.timestamp_secs = unix_time_secs();
    s.scheduler_name = scheduler_name_;
    s.uptime_secs = seconds_between(start_time_, Clock::now());
    s.metrics.reserve(metrics_.size());
    for (const auto& [key, m] : metrics_) s.metrics.push_back(m);
    return s;
}

Result<void, std::string> TelemetryManager::export_snapshot() {
    if (!enabled_) return {};
    TelemetrySnapshot s = snapshot();
    Result<void, std::string> result;
    if (http_queue_) {
        TelemetryHttpQueue& q = *http_queue_;
        std::lock_guard lock(q.mutex);
        if (https_refusal_) {
            q.note_failure(*https_refusal_);
        } else if (q.receiver_gone) {
            q.note_failure("HTTP export thread has exited");
        } else if (q.items.size() < kTelemetryQueueCapacity) {
            q.items.push_back(std::move(s));
            q.changed.notify_all();
        } else {
            q.note_failure(fmt::format("not queued: {} snapshots were already waiting for the endpoint",
                                       kTelemetryQueueCapacity));
        }
        // The first failure of the endpoint, this export's or an earlier
        // post's, is said once; later ones are only counted.
        if (!q.first_failure.empty() && !q.first_said) result = err(first_failure_text(q));
    } else if (const auto* udp = std::get_if<TelemetryEndpoint::Udp>(&endpoint_.v)) {
        result = export_udp(udp->address, s);
    } else if (const auto* file = std::get_if<TelemetryEndpoint::File>(&endpoint_.v)) {
        result = export_file(file->path, s);
    } else if (std::holds_alternative<TelemetryEndpoint::Stdout>(endpoint_.v)) {
        export_stdout(s);
    }
    last_export_ = Clock::now();
    return result;
}

Result<void, std::string> TelemetryManager::export_udp(const std::string& address, const TelemetrySnapshot& s) {
    // A fork() child's copy of the socket is its parent's (sys::Fd), and a
    // number the program closed may name a file or socket of its own
    // (sys::KeptFd): it sends through a socket of its own.
    int sock = udp_socket_ ? udp_socket_->checked() : -1;
    if (udp_socket_ && sock < 0) {
        udp_socket_ = open_udp_socket();
        if (udp_socket_) sock = udp_socket_->checked();
    }
    if (!udp_socket_ || sock < 0)
        return err(fmt::format("UDP socket not initialized at startup, cannot send to {}", address));
    auto json = snapshot_json(s, false);
    if (!json.ok()) return err(fmt::format("{}: serializing snapshot: {}", address, json.error()));
    // Resolved at every export, so a peer that moves is followed. The socket
    // is IPv4, so only IPv4 addresses are candidates.
    auto addresses = resolve_host_port(address, AF_INET);
    if (!addresses.ok()) return err(fmt::format("{}: sending over udp: {}", address, addresses.error()));
    if (addresses->empty()) return err(fmt::format("{}: sending over udp: no addresses to send data to", address));
    const NetAddress& to = addresses->front();
    auto sent = sys::call([&] {
        return ::sendto(sock, json->data(), json->size(), MSG_NOSIGNAL,
                        reinterpret_cast<const sockaddr*>(&to.storage), to.length);
    });
    if (!sent.ok()) return err(fmt::format("{}: sending over udp: {}", address, sent.error().to_string()));
    return {};
}

Result<void, std::string> TelemetryManager::export_file(const std::string& path_text, const TelemetrySnapshot& s) {
    const std::filesystem::path path(path_text);
    const auto parent = path.parent_path();
    if (!parent.empty()) {
        if (auto made = sys::mkdir_all(parent, 0777); !made.ok())
            return err(fmt::format("{}: creating parent directory {}: {}", path_text, parent.string(),
                                   made.error().to_string()));
    }
    auto json = snapshot_json(s, true);
    if (!json.ok()) return err(fmt::format("{}: serializing snapshot: {}", path_text, json.error()));
    // Neither a FIFO nor a planted link may hold the loop: the open never
    // blocks nor follows a link, and only a regular file is truncated and
    // written.
    mode_t refused = 0;
    auto fd = sys::open_regular_file(path, O_WRONLY | O_CREAT, {"Telemetry file"}, 0666, &refused);
    if (!fd.ok()) {
        if (S_ISDIR(refused)) return err(fmt::format("{}: creating file: {}", path_text, sys::OsError{EISDIR}.to_string()));
        if (refused != 0)
            return err(fmt::format("{}: creating file: not a regular file ({})", path_text, sys::file_kind_text(refused)));
        if (fd.error().code() == ELOOP)
            return err(fmt::format("{}: creating file: it is a symbolic link, which is not followed", path_text));
        return err(fmt::format("{}: creating file: {}", path_text, fd.error().to_string()));
    }
    if (::ftruncate(fd->get(), 0) != 0)
        return err(fmt::format("{}: creating file: {}", path_text, sys::OsError::last().to_string()));
    if (auto w = sys::write_all(fd->get(), *json); !w.ok())
        return err(fmt::format("{}: writing file: {}", path_text, w.error().to_string()));
    return {};
}

void TelemetryManager::export_stdout(const TelemetrySnapshot& s) {
    sys::print_line("[TELEMETRY] === Metrics Snapshot ===");
    sys::print_line(fmt::format("  Scheduler: {} | Uptime: {}s", s.scheduler_name, fixed_float(s.uptime_secs, 1)));
    for (const auto& m : s.metrics) sys::print_line(fmt::format("  {} = {}", m.name, metric_value_debug(m.value)));
    sys::print_line("[TELEMETRY] ========================");
}

}  // namespace tavik
