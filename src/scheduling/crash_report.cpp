/*
 * Writes a crash report when a panic is observed or the process terminates.
 * set_crash_report_context publishes the scheduler name and a weak handle to the black box as an
 * immutable context, and installs the panic observer and terminate handler once per process. Both
 * handlers go through report, which flushes the black box if it is free, formats the report,
 * writes it to a new file named after the process id and echoes it to standard error. Reporting
 * threads only load the context atomically, so a run can replace it at any time.
 */
#include "scheduling/crash_report.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <exception>
#include <mutex>

#include <fmt/format.h>

#include "core/panic.hpp"
#include "scheduling/blackbox.hpp"
#include "sys/private_fs.hpp"
#include "sys/thread_name.hpp"
#include "sys/terminal.hpp"

namespace tavik {

namespace {

// Never changed after publication; has_black_box records whether a box was given when the context
// was set, even if the weak pointer expires later.
struct ReportContext {
    std::string scheduler;
    std::weak_ptr<SharedBlackBox> black_box;
    bool has_black_box = false;
};

// Swapped whole by each run; read by any failing thread without waiting on
// the run.
std::atomic<std::shared_ptr<const ReportContext>>& current_context() {
    static auto* context = new std::atomic<std::shared_ptr<const ReportContext>>();  // lives until exit
    return *context;
}

// The handler installed before on_terminate, which is called after the report is written.
std::terminate_handler g_previous_terminate = nullptr;

void report(std::string_view location, std::string_view panic) noexcept {
    try {
        const std::shared_ptr<const ReportContext> ctx = current_context().load(std::memory_order_acquire);
        if (!ctx) return;
        if (auto box = ctx->black_box.lock()) {
            // Busy (another thread is recording): no flush, no wait.
            (void)box->try_with([](BlackBox& b) { b.flush(); });
        }
        const int64_t pid = ::getpid();
        const std::string text =
            format_crash_report(ctx->scheduler, pid, crash_thread_name(), location, panic, ctx->has_black_box);
        const std::filesystem::path path = crash_report_path(pid);
        // With O_EXCL and O_NOFOLLOW, an existing file or link at the path is left untouched, and
        // the report then goes only to standard error.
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
        const std::string location = fmt::format("{}:{}:{}", where.file_name(), where.line(), where.column());
        report(location, payload.text ? std::string_view(*payload.text) : std::string_view("unknown panic payload"));
    } catch (...) {
    }
}

[[noreturn]] void on_terminate() noexcept {
    std::string text = "unknown panic payload";
    // Rethrowing is the only way to read the active exception; anything not derived from
    // std::exception keeps the placeholder text.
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
    // Chains to the earlier handler; abort follows in case it returns.
    if (g_previous_terminate) g_previous_terminate();
    std::abort();
}

void install_once() {
    static std::once_flag once;
    std::call_once(once, [] {
        (void)set_panic_observer(&observe_panic);
        // call_once stops a later run from capturing on_terminate as its own previous handler,
        // which would make it call itself.
        g_previous_terminate = std::set_terminate(&on_terminate);
    });
}

}  // namespace

void set_crash_report_context(std::string scheduler, const std::shared_ptr<SharedBlackBox>& black_box) {
    auto ctx = std::make_shared<const ReportContext>(ReportContext{std::move(scheduler), black_box, black_box != nullptr});
    // Pairs with the acquire load of a reporting thread.
    current_context().store(std::move(ctx), std::memory_order_release);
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
        scheduler, pid, thread, location, panic, black_box_flushed);
}

// Falls back to /tmp when the system temporary directory cannot be found; e.g. pid 4242 gives
// tavik_crash_4242.log.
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
