#include "scheduling/telemetry/crash_report.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <exception>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "core/node_context.hpp"
#include "core/panic.hpp"
#include "core/source_path.hpp"
#include "scheduling/telemetry/blackbox.hpp"
#include "sys/fork_safe.hpp"
#include "sys/private_fs.hpp"
#include "sys/process_wide.hpp"
#include "sys/thread_name.hpp"
#include "sys/terminal.hpp"

namespace tavik {

namespace {

struct ReportContext {
    std::string scheduler;
    std::weak_ptr<SharedBlackBox> black_box;
};

// Swapped whole by each run; read by any failing thread without waiting on
// the run: the lock is held for a pointer copy, never longer.
struct CurrentContext {
    sys::ForkSafeMutex mutex;
    std::shared_ptr<const ReportContext> context;
};

CurrentContext& current_context() {
    static constinit sys::ProcessWide<CurrentContext> current;  // lives until exit
    return current.get();
}

std::shared_ptr<const ReportContext> load_context() {
    CurrentContext& c = current_context();
    std::lock_guard lock(c.mutex);
    return c.context;
}

std::terminate_handler g_previous_terminate = nullptr;

constexpr uint64_t kSummaryIntervalNs = 1'000'000'000;

// Every node's rhythm of failure reports, for the life of the process: a
// fork() child starts with none, so its first failure of a node writes its
// own report.
struct Rhythms final : sys::ForkHook {
    Rhythms() { join_forks(); }
    void in_child() noexcept override { by_node.clear(); }

    sys::ForkSafeMutex mutex;
    std::map<std::string, FailureRhythm, std::less<>> by_node;
};

Rhythms& rhythms() {
    static constinit sys::ProcessWide<Rhythms> r;  // lives until exit: failing threads read it
    return r.get();
}

uint64_t mono_now_ns() {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

std::string_view first_line(std::string_view text) { return text.substr(0, text.find('\n')); }

// The decision for one more failure of `node` and, for a summary, the number
// of failures it covers.
FailureEcho note_failure(const std::string& node, uint64_t& covered) {
    Rhythms& r = rhythms();
    std::lock_guard lock(r.mutex);
    auto it = r.by_node.find(node);
    if (it == r.by_node.end()) it = r.by_node.emplace(node, FailureRhythm{}).first;
    const uint64_t before = it->second.unreported;
    const FailureEcho echo = next_failure_echo(it->second, mono_now_ns());
    covered = before + 1;
    return echo;
}

void report(std::string_view location, std::string_view panic) noexcept {
    try {
        const std::shared_ptr<const ReportContext> ctx = load_context();
        if (!ctx) return;
        const NodeLogContext* running_node = node_context();
        const std::string node = running_node && running_node->active() ? running_node->node_name : std::string();
        if (!node.empty()) {
            uint64_t covered = 0;
            const FailureEcho echo = note_failure(node, covered);
            if (echo == FailureEcho::Quiet) return;
            if (echo == FailureEcho::Summary) {
                sys::eprint_line(fmt::format("[tavik] Node '{}' failed {} more time{} since its last report; latest: {}",
                                             sys::escape_unprintable(node), covered, covered == 1 ? "" : "s",
                                             sys::escape_unprintable(first_line(panic))));
                return;
            }
        }
        // Said flushed only once its records are in the black box log's own
        // file. Busy (another thread is recording): no flush, no wait.
        bool flushed = false;
        if (auto box = ctx->black_box.lock()) (void)box->try_with([&](BlackBox& b) { flushed = b.flush(); });
        const int64_t pid = ::getpid();
        const std::string text =
            format_crash_report(ctx->scheduler, pid, crash_thread_name(), location, panic, flushed);
        const std::filesystem::path path = crash_report_path(pid);
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) {
            (void)sys::write_all(fd, text);
            ::close(fd);
        }
        sys::eprint_line(text);
    } catch (...) {
        // A report that cannot be made is skipped; the failure itself goes on.
    }
}

void observe_panic(const PanicPayload& payload, const std::source_location& where) noexcept {
    try {
        // Where the node's own code failed when the failure says so (a Python
        // exception's file and line), else where it was captured.
        const std::string location =
            payload.location ? *payload.location
                             : fmt::format("{}:{}:{}", repository_path(where.file_name()), where.line(), where.column());
        report(location, payload.text ? std::string_view(*payload.text) : std::string_view("unknown panic payload"));
    } catch (...) {
    }
}

[[noreturn]] void on_terminate() noexcept {
    std::string text = "unknown panic payload";
    if (std::exception_ptr e = std::current_exception()) {
        try {
            std::rethrow_exception(e);
        } catch (const std::exception& ex) {
            try {
                text = ex.what();
            } catch (...) {
            }
        } catch (...) {
        }
    }
    report("<unknown>:0:0", text);
    if (g_previous_terminate) g_previous_terminate();
    std::abort();
}

void install_once() {
    static std::once_flag once;
    std::call_once(once, [] {
        (void)set_panic_observer(&observe_panic);
        g_previous_terminate = std::set_terminate(&on_terminate);
    });
}

}  // namespace

FailureEcho next_failure_echo(FailureRhythm& r, uint64_t now_ns) {
    if (!r.reported) {
        r.reported = true;
        r.last_line_ns = now_ns;
        r.unreported = 0;
        return r.latest = FailureEcho::Full;
    }
    r.unreported += 1;
    if (now_ns - r.last_line_ns < kSummaryIntervalNs) return r.latest = FailureEcho::Quiet;
    r.last_line_ns = now_ns;
    r.unreported = 0;
    return r.latest = FailureEcho::Summary;
}

FailureEcho failure_echo(std::string_view node) {
    Rhythms& r = rhythms();
    std::lock_guard lock(r.mutex);
    auto it = r.by_node.find(node);
    return it == r.by_node.end() ? FailureEcho::Full : it->second.latest;
}

void set_crash_report_context(std::string scheduler, const std::shared_ptr<SharedBlackBox>& black_box) {
    auto ctx = std::make_shared<const ReportContext>(ReportContext{std::move(scheduler), black_box});
    {
        CurrentContext& c = current_context();
        std::lock_guard lock(c.mutex);
        c.context.swap(ctx);
    }
    // The context replaced (the last holder of the previous run's) goes here,
    // with no lock held.
    ctx.reset();
    install_once();
}

std::string format_crash_report(std::string_view scheduler, int64_t pid, std::string_view thread,
                                std::string_view location, std::string_view panic, bool black_box_flushed) {
    return fmt::format(
        "=== TAVIK Crash Report ===\n"
        "Scheduler: {}\n"
        "PID: {}\n"
        "Thread: {}\n"
        "Location: {}\n"
        "Panic: {}\n"
        "Blackbox flushed: {}\n"
        "===========================\n",
        sys::escape_unprintable(scheduler), pid, sys::escape_unprintable(thread), sys::escape_unprintable(location),
        sys::one_line_text(panic), black_box_flushed);
}

std::filesystem::path crash_report_path(int64_t pid) {
    std::error_code ec;
    std::filesystem::path dir = std::filesystem::temp_directory_path(ec);
    if (ec) dir = "/tmp";
    return dir / fmt::format("tavik_crash_{}.log", pid);
}

std::string crash_thread_name() {
    const std::string_view own = sys::current_thread_name();
    if (!own.empty()) return std::string(own);
    return sys::is_main_thread() ? "main" : "<unnamed>";
}

}  // namespace tavik
