// HttpExport: the HTTP side of a telemetry manager. Snapshots are posted by
// a thread of their own, "tavik-telemetry-http", fed through a queue of at
// most 4: a submit never waits on it, so the scheduler loop never blocks on
// an HTTP peer (nor on the resolver of its name).
//
// Every snapshot submitted is posted or counted as failed: a post refused,
// unreachable (its name not resolved included), timed out or answered with an
// error status; a snapshot that finds 4 already waiting (not queued); and what
// is not posted when the export ends. The end closes the queue and waits for
// the thread to post what is queued for one bound, `TelemetryLimits::drain`:
// the post under way then and every snapshot still queued are given up and
// counted, and nothing of them goes out afterwards (the post's SendGate is
// shut; a thread resolving the endpoint's name ends once the resolver
// returns, without connecting). An export ends as its manager goes ("not
// posted before the scheduler went"), or earlier, with every other HTTP
// export of the process, as the program ends (end_http_exports_at_exit:
// "not posted before the program ended"); a snapshot submitted after that
// fails, and is said at once.
//
// Failures are said once per export and process: the first (or the refusal
// of an "https://" endpoint, which posts nothing and starts no thread) is
// the error of the next submit (the thread prints nothing and counts), later
// ones are only counted; the end logs, as a warning, the first failure no
// submit said yet and how many failed after it.
//
// A fork() child's copy leaves its parent's queue and thread alone (what the
// parent queued stays the parent's: the child neither posts nor counts it)
// and posts its own snapshots through a queue and a thread of its own, made
// at its first submit.
//
// One thread at a time submits; the queue has its own lock.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "scheduling/telemetry/telemetry_limits.hpp"
#include "scheduling/telemetry/telemetry_snapshot.hpp"
#include "sys/owned_thread.hpp"
#include "sys/result.hpp"

namespace tavik {

struct HttpQueue;

inline constexpr size_t kTelemetryQueueCapacity = 4;

class HttpExport {
public:
    // Never fails: a thread that cannot start fails every submit with "HTTP
    // export thread has exited".
    HttpExport(std::string url, TelemetryLimits limits);
    // Ends the export (see above) in the process that made its queue.
    ~HttpExport();
    HttpExport(const HttpExport&) = delete;
    HttpExport& operator=(const HttpExport&) = delete;

    // Queues the snapshot, or counts it as failed. The error is the text for
    // the caller to say: the export's first failure, this submit's or an
    // earlier post's, once; every submit after the program ended the export.
    Result<void, std::string> submit(TelemetrySnapshot snapshot);

    // The snapshots of this process that failed so far.
    uint64_t failed_posts() const;

private:
    // The queue of this process: a fork() child makes its own (and a thread).
    HttpQueue& own_queue();
    void start();

    std::string url_;
    TelemetryLimits limits_;
    std::optional<std::string> https_refusal_;  // an "https://" endpoint: every submit is refused
    std::shared_ptr<HttpQueue> queue_;
    // A fork() child's copy holds no thread (sys::OwnedThread).
    sys::OwnedThread thread_;
};

// Ends every HTTP export of this process as the program ends, all within one
// bound (the largest `drain` among them, counted from this call), as an
// export's own end does, and logs what each one's posts came to. The
// exports' managers may go later (their end then waits for nothing and says
// nothing more).
void end_http_exports_at_exit() noexcept;

}  // namespace tavik
