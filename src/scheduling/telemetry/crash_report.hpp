// Crash reports: a short text file per process, "tavik_crash_<pid>.log" in
// the temporary directory, that names the scheduler, the process, the thread
// and the failure, written when node code fails (at every place a failure is
// captured) and when the process terminates on an uncaught exception.
//
// One reporter serves the whole process. It is installed by the first run
// and stays; each run swaps in its own scheduler context (name and black
// box). A report first flushes the black box's log when its lock is free
// ("Blackbox flushed: true" only when every record it logged is then in the
// log's own file), then creates the file (create-new, mode 0600: the first report of a process
// wins; the failure's whole text, however long), then prints the report on standard error; it
// never blocks and never throws.
//
// A node that fails again and again does not flood the console: the first
// failure of each node is reported in full; after it, at most one line per
// node per second says how many failures there were since, with the latest
// one's first line. Every failure is still counted wherever failures are
// counted. The other console lines of a failure follow the same rhythm
// (failure_echo).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace tavik {

class SharedBlackBox;

// Installs the process's reporter (once) and makes `scheduler` and
// `black_box` the context of the reports that follow. The black box is not
// kept alive by the reporter.
void set_crash_report_context(std::string scheduler, const std::shared_ptr<SharedBlackBox>& black_box);

// How the console shows the latest failure of the node `node` that a report
// was made for: in full (its first, or one outside a run's reports), as the
// per-second summary line, or not at all.
enum class FailureEcho : uint8_t { Full, Summary, Quiet };
FailureEcho failure_echo(std::string_view node);

// The decision for one more failure of `node` at `now_ns` (monotonic), given
// when its last line was printed and how many failures that line has not
// covered yet (both updated). Exposed for tests.
struct FailureRhythm {
    bool reported = false;
    uint64_t last_line_ns = 0;
    uint64_t unreported = 0;
    FailureEcho latest = FailureEcho::Full;
};
FailureEcho next_failure_echo(FailureRhythm& rhythm, uint64_t now_ns);

// The eight lines of a report, each ended by "\n", every byte and character
// that is not printable UTF-8 escaped (sys::escape_unprintable), so that
// whatever a text holds the report keeps it whole, in eight lines. The
// scheduler's name, the thread's and the location are shown as they are,
// a line feed escaped like any control character; the panic's lines, each
// without the white space around it (empty ones left out), are joined by
// " | " (a Python node's traceback follows its exception so:
// sys::one_line_text).
std::string format_crash_report(std::string_view scheduler, int64_t pid, std::string_view thread,
                                std::string_view location, std::string_view panic, bool black_box_flushed);

// "<temporary directory>/tavik_crash_<pid>.log".
std::filesystem::path crash_report_path(int64_t pid);

// The calling thread as a report names it: its own name, else "main" on the
// main thread, else "<unnamed>".
std::string crash_thread_name();

}  // namespace tavik
