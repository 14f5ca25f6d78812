#include "scheduling/telemetry/http_export.hpp"

#include <algorithm>
#include <deque>
#include <mutex>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "core/format.hpp"
#include "core/tlog.hpp"
#include "sys/current_pid.hpp"
#include "sys/fork_safe.hpp"
#include "sys/process_wide.hpp"
#include "sys/runtime_threads.hpp"
#include "sys/terminal.hpp"
#include "sys/thread_name.hpp"

namespace tavik {

// The snapshot queue between the submitting side and the export thread of
// one process. The thread holds its own reference, so it can outlive an
// export that stopped waiting for it. A fork() child never uses its copy
// (HttpExport::own_queue makes the child one of its own).
struct HttpQueue {
    HttpQueue(std::string url_, std::chrono::milliseconds drain_) : url(std::move(url_)), drain(drain_) {}

    // `count` snapshots not posted (a failed post, a snapshot not queued or
    // given up): counted, the text kept when it is the first failure.
    void note_failure(std::string_view text, uint64_t count = 1) {
        if (count == 0) return;
        failed_posts += count;
        if (first_failure.empty()) first_failure = text.empty() ? std::string("unknown failure") : std::string(text);
    }

    const uint64_t process = sys::process_token();  // the process whose thread posts
    const std::string url;
    const std::chrono::milliseconds drain;

    sys::ForkSafeMutex mutex;
    sys::ForkSafeCondition changed;
    std::deque<TelemetrySnapshot> items;
    bool in_flight = false;      // the thread is posting a snapshot it took
    bool closed = false;         // the end has begun: nothing is queued any more
    bool receiver_gone = false;  // the export thread never started or has ended
    bool ended = false;          // an end counted what was left and said what the posts came to
    // Shut by the end that gave up what was left: the post under way puts
    // nothing more on the network, and the thread ends.
    SendGate gate;
    uint64_t failed_posts = 0;
    std::string first_failure;  // empty while no post has failed
    bool first_said = false;    // a submit or the end has said it
};

namespace {

// How often an idle export thread looks whether the program has ended.
constexpr std::chrono::seconds kIdleLook{1};

void export_thread_main(std::shared_ptr<HttpQueue> q, HttpTimeouts timeouts, Resolver resolve) {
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
            // Closed and drained, or given up (what was left is counted).
            if (q->items.empty() || q->gate.is_shut()) break;
            snapshot = std::move(q->items.front());
            q->items.pop_front();
            q->in_flight = true;
        }
        // A failed post is counted and its snapshot dropped; the next one
        // tries anew. The thread prints nothing: the submitting side says the
        // first failure.
        auto posted = http_post_blocking(q->url, snapshot, timeouts, &q->gate, resolve);
        std::lock_guard lock(q->mutex);
        q->in_flight = false;
        // A post given up meanwhile was counted by the end, whatever came of it.
        if (!posted.ok() && !q->gate.is_shut()) q->note_failure(posted.error());
    }
    std::lock_guard lock(q->mutex);
    q->receiver_gone = true;
    q->changed.notify_all();
}

// The HTTP queues of the process, for the end of them all as the program
// ends. A fork() child finds its parent's here too, and passes them over.
struct LiveQueues {
    sys::ForkSafeMutex mutex;
    std::vector<std::weak_ptr<HttpQueue>> queues;
};

LiveQueues& live_queues() {
    static constinit sys::ProcessWide<LiveQueues> l;  // never destroyed: exports may end as the process exits
    return l.get();
}

void enlist(const std::shared_ptr<HttpQueue>& q) {
    LiveQueues& l = live_queues();
    std::lock_guard lock(l.mutex);
    std::erase_if(l.queues, [](const std::weak_ptr<HttpQueue>& w) { return w.expired(); });
    try {
        l.queues.push_back(q);
    } catch (const std::bad_alloc&) {
        // Out of memory: its posts end only as its manager goes.
    }
}

std::string shown_url(const HttpQueue& q) { return sys::escape_unprintable(q.url); }

// The first failure's text as it is said (marked said).
std::string first_failure_text(HttpQueue& q) {
    q.first_said = true;
    return fmt::format("{} (the first failure of {} is said; later ones are counted)",
                       sys::escape_unprintable(q.first_failure), shown_url(q));
}

// What the posts came to, if anything is left to say: the first failure if
// nothing said it yet, else how many failed after it. Under the queue's lock.
std::optional<std::string> tally(HttpQueue& q) {
    const uint64_t later = q.failed_posts > 1 ? q.failed_posts - 1 : 0;
    const char* plural = later == 1 ? "" : "s";
    if (!q.first_failure.empty() && !q.first_said) {
        std::string said = "[TELEMETRY] Export failed: " + first_failure_text(q);
        if (later > 0) said += fmt::format("; {} later export{} to it failed as well", later, plural);
        return said;
    }
    if (later > 0) return fmt::format("[TELEMETRY] {} later export{} to {} failed as well", later, plural, shown_url(q));
    return std::nullopt;
}

// Ends the posts of `queues`, all of this process, within one bound counted
// from now: each is closed, then waited for until its thread has posted what
// was queued or its `drain` has passed; what is left then is given up and
// counted, as not posted before `went`. Logs what each one's posts came to.
// A queue another end has ended already is passed over.
void end_posts(const std::vector<std::shared_ptr<HttpQueue>>& queues, std::string_view went) {
    const auto start = std::chrono::steady_clock::now();
    for (const auto& q : queues) {
        std::lock_guard lock(q->mutex);
        q->closed = true;
        q->changed.notify_all();
    }
    for (const auto& q : queues) {
        std::optional<std::string> said;
        {
            sys::ForkSafeCondition::Lock lock(q->mutex);
            const bool drained =
                q->changed.wait_until(lock, start + q->drain, [&] { return q->receiver_gone || q->ended; });
            if (q->ended) continue;
            if (!drained) {
                // The peer is too slow: nothing more of what is left goes out
                // (the gate is shut before it is counted), and the thread
                // ends by itself.
                q->gate.shut();
                q->note_failure(fmt::format("not posted before {} (its end waits at most {} for the posts)", went,
                                            format_duration(q->drain)),
                                q->items.size() + (q->in_flight ? 1 : 0));
                q->items.clear();
            }
            q->ended = true;
            q->changed.notify_all();
            said = tally(*q);
        }
        if (said) log_with_context(LogType::Warning, *said);
    }
}

}  // namespace

HttpExport::HttpExport(std::string url, TelemetryLimits limits) : url_(std::move(url)), limits_(std::move(limits)) {
    // Refused before any network activity: no thread, and every submit
    // fails with the refusal.
    if (url_.starts_with("https://")) https_refusal_ = https_refusal_text(url_);
    start();
}

void HttpExport::start() {
    queue_ = std::make_shared<HttpQueue>(url_, limits_.drain);
    enlist(queue_);
    if (https_refusal_) {
        queue_->receiver_gone = true;
        return;
    }
    try {
        thread_ = sys::OwnedThread(export_thread_main, queue_, limits_.post, limits_.resolve);
    } catch (const std::system_error&) {
        queue_->receiver_gone = true;
    }
}

HttpExport::~HttpExport() {
    // A fork() child's copy of its parent's queue is the parent's to end.
    if (queue_->process != sys::process_token()) return;
    try {
        end_posts({queue_}, "the scheduler went");
    } catch (...) {
        // Out of memory for a line: the export goes all the same.
    }
    bool gone = false;
    {
        std::lock_guard lock(queue_->mutex);
        gone = queue_->receiver_gone;
    }
    if (thread_.joinable()) {
        if (gone)
            thread_.join();
        else
            thread_.detach();
    }
}

HttpQueue& HttpExport::own_queue() {
    // A fork() child: the inherited queue is left as it is, and its thread
    // is not the child's.
    if (queue_->process != sys::process_token()) start();
    return *queue_;
}

Result<void, std::string> HttpExport::submit(TelemetrySnapshot snapshot) {
    HttpQueue& q = own_queue();
    std::lock_guard lock(q.mutex);
    if (q.closed) {
        // The program's end ended the posts: nothing would post this one,
        // and no later end says it.
        constexpr std::string_view kEnded = "not posted: the program is ending, and its telemetry posts have ended";
        q.note_failure(kEnded);
        return err(fmt::format("{} ({})", kEnded, shown_url(q)));
    }
    if (https_refusal_) {
        q.note_failure(*https_refusal_);
    } else if (q.receiver_gone) {
        q.note_failure("HTTP export thread has exited");
    } else if (q.items.size() < kTelemetryQueueCapacity) {
        q.items.push_back(std::move(snapshot));
        q.changed.notify_all();
    } else {
        q.note_failure(
            fmt::format("not queued: {} snapshots were already waiting for the endpoint", kTelemetryQueueCapacity));
    }
    // The first failure of the endpoint, this submit's or an earlier post's,
    // is said once; later ones are only counted.
    if (!q.first_failure.empty() && !q.first_said) return err(first_failure_text(q));
    return {};
}

uint64_t HttpExport::failed_posts() const {
    if (queue_->process != sys::process_token()) return 0;  // the parent's
    std::lock_guard lock(queue_->mutex);
    return queue_->failed_posts;
}

void end_http_exports_at_exit() noexcept {
    try {
        std::vector<std::shared_ptr<HttpQueue>> mine;
        {
            LiveQueues& l = live_queues();
            std::lock_guard lock(l.mutex);
            for (const auto& w : l.queues)
                if (auto q = w.lock(); q && q->process == sys::process_token()) mine.push_back(std::move(q));
        }
        end_posts(mine, "the program ended");
    } catch (...) {
        // Out of memory: the posts end as their managers go, if they do.
    }
}

}  // namespace tavik
