#include "scheduling/run/signal_handling.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "scheduling/executors/host_steering.hpp"
#include "sys/fork_safe.hpp"
#include "sys/process_wide.hpp"
#include "sys/stale_cleanup.hpp"
#include "sys/terminal.hpp"
#include "sys/thread_name.hpp"

namespace tavik {

namespace {

using Nanos = std::chrono::nanoseconds;
using Steady = std::chrono::steady_clock;

// Write end of the wake-up pipe, written by the handlers; -1: none.
std::atomic<int> g_wake_fd{-1};
static_assert(std::atomic<int>::is_always_lock_free);

// What the handlers received, and the bytes they wrote into the pipe.
std::atomic<uint64_t> g_ctrl_c{0};
std::atomic<uint64_t> g_sigterm{0};
std::atomic<uint64_t> g_wakes_written{0};
static_assert(std::atomic<uint64_t>::is_always_lock_free);

// A registered run: its running flag, whether it is in a node's init, and
// what the forced exit removes for it.
struct ActiveRun {
    uint64_t registration = 0;
    RunningFlag running;
    bool initialising = false;
    std::function<void()> cleanup;
};

// A fork() child has no reader thread and must not wake its parent's; none
// of its parent's runs is active in it, so it gets the handlers that were
// there before them back (Ctrl+C then reaches the child's own handling).
// The mutex is safe across fork(), so the child finds the state whole.
struct State final : sys::ForkHook {
    State() { join_forks(); }
    void in_child() noexcept override;

    sys::ForkSafeMutex mutex;
    // Notified when the last run leaves (force_epoch), when a run begins or
    // ends an init (init_changes) and when the reader has handled a byte.
    sys::ForkSafeCondition changed;
    std::vector<ActiveRun> runs;  // oldest first
    uint64_t next_registration = 1;
    uint64_t force_epoch = 0;  // moves on when the last run leaves
    uint64_t init_changes = 0;
    Steady::time_point init_returned_at{};  // when a run last ended a node's init
    uint64_t wakes_handled = 0;             // bytes of the pipe the reader has acted on
    Nanos force_delay = kForceTerminateDelay;
    Nanos init_wait_limit = kInitWaitLimit;
    // Whether the runs' handlers are in place: changed under the mutex, read
    // without it too (runs_hold_signal).
    std::atomic<bool> int_installed{false};
    std::atomic<bool> term_installed{false};
    struct sigaction previous_int {};
    struct sigaction previous_term {};
    pid_t reader_pid = 0;  // the process whose reader thread owns the pipe
    int read_fd = -1;
    int write_fd = -1;
};

// Lives until the process ends: detached threads wait on it.
State& state() {
    static constinit sys::ProcessWide<State> s;
    return s.get();
}

// What a byte in the wake-up pipe stands for.
constexpr char kWakeCtrlC = 1;
constexpr char kWakeTerm = 2;

// How long a registration that leaves waits for the reader.
constexpr auto kDrainWait = std::chrono::seconds(1);

void wake_reader(char byte) {
    const int fd = g_wake_fd.load(std::memory_order_relaxed);
    // A full pipe already holds a pending wake-up.
    if (fd >= 0 && ::write(fd, &byte, 1) == 1) g_wakes_written.fetch_add(1, std::memory_order_release);
}

extern "C" void on_sigint(int) {
    const int saved = errno;
    // Pairs with the acquire loads of the run calls.
    g_ctrl_c.fetch_add(1, std::memory_order_release);
    wake_reader(kWakeCtrlC);
    errno = saved;
}

extern "C" void on_sigterm(int) {
    const int saved = errno;
    g_sigterm.fetch_add(1, std::memory_order_release);
    // A run that never gets back to its look at the count is ended by the
    // forced exit.
    wake_reader(kWakeTerm);
    errno = saved;
}

// Whether the forced exit is due at `now` (under the mutex): `delay` after
// the signal, or after the last init under way returned; the wait for an
// init ends `init_wait_limit` after the signal. When it is not due, `next`
// is when to look again.
bool force_due(const State& s, Steady::time_point signalled, Steady::time_point now, Steady::time_point& next) {
    const bool initialising =
        std::any_of(s.runs.begin(), s.runs.end(), [](const ActiveRun& r) { return r.initialising; });
    next = initialising ? signalled + s.init_wait_limit : std::max(signalled, s.init_returned_at) + s.force_delay;
    return now >= next;
}

void force_terminate_after(uint64_t epoch, Steady::time_point signalled, int status) {
    sys::set_current_thread_name("tavik-force-exit");
    State& s = state();
    std::vector<std::function<void()>> cleanups;
    {
        sys::ForkSafeCondition::Lock lock(s.mutex);
        for (;;) {
            if (s.force_epoch != epoch) return;
            Steady::time_point next;
            if (force_due(s, signalled, Steady::now(), next)) break;
            const uint64_t changes = s.init_changes;
            (void)s.changed.wait_until(lock, next,
                                       [&] { return s.force_epoch != epoch || s.init_changes != changes; });
        }
        try {
            for (const ActiveRun& r : s.runs) {
                if (r.cleanup) cleanups.push_back(r.cleanup);
            }
        } catch (...) {
            // Out of memory: the files stay for the stale sweep and `tavik clean --shm`.
        }
    }
    sys::print_line("Force terminating - cleaning up session...");
    // The runs' own ends will not come: remove what they made, and put back
    // what they changed on the host.
    for (const std::function<void()>& cleanup : cleanups) {
        try {
            cleanup();
        } catch (...) {
        }
    }
    restore_host_steering();
    try {
        (void)sys::cleanup_stale_namespaces();
    } catch (...) {
    }
    std::fflush(nullptr);
    ::_exit(status);
}

// Starts a detached force-terminate thread for the runs registered now.
void start_force_terminate(const State& s, int status) {
    const uint64_t epoch = s.force_epoch;
    const Steady::time_point signalled = Steady::now();
    try {
        std::thread([epoch, signalled, status] { force_terminate_after(epoch, signalled, status); }).detach();
    } catch (const std::system_error&) {
        sys::eprint_line("failed to spawn thread");
    }
}

// Acts on one wake-up byte. Every byte came from a handler that a run had
// installed: the signal came while a run call was open and is that call's
// (it counted it), also when the reader sees it only once no run is left.
void on_wake_up(char kind) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    if (!s.runs.empty()) {
        if (kind == kWakeCtrlC) {
            sys::print_line("\nCtrl+C received! Shutting down TAVIK scheduler...");
            // Pairs with the acquire loads of the loop and every executor.
            for (ActiveRun& run : s.runs) run.running->store(false, std::memory_order_release);
            start_force_terminate(s, kForcedExitStatus);
        } else if (kind == kWakeTerm) {
            // The runs stop at their next look; one that never gets there is ended.
            start_force_terminate(s, kForcedTermExitStatus);
        }
    }
    s.wakes_handled += 1;
    s.changed.notify_all();
}

void read_wake_ups(int fd) {
    sys::set_current_thread_name("tavik-ctrl-c");
    char buf[64];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        for (ssize_t i = 0; i < n; ++i) on_wake_up(buf[i]);
    }
}

void State::in_child() noexcept {
    g_wake_fd.store(-1, std::memory_order_relaxed);
    // The parent's pipe is closed here, where its numbers are certainly the
    // runtime's: once fork() has returned the child's program may close them
    // and open files of its own under the same numbers.
    for (int* fd : {&read_fd, &write_fd}) {
        if (*fd >= 0) ::close(*fd);
        *fd = -1;
    }
    // Left, not destroyed: what the parent's runs hold is the parent's.
    new (&runs) std::vector<ActiveRun>();
    if (int_installed) (void)::sigaction(SIGINT, &previous_int, nullptr);
    if (term_installed) (void)::sigaction(SIGTERM, &previous_term, nullptr);
    int_installed = false;
    term_installed = false;
    // The bytes in the parent's pipe are the parent's reader's.
    wakes_handled = g_wakes_written.load(std::memory_order_acquire);
}

// The pipe and its reader thread of this process; an error text on failure.
std::optional<std::string> ensure_reader(State& s) {
    if (s.reader_pid == ::getpid()) return std::nullopt;
    // A fork() child's step has let go of its parent's pipe (State::in_child).
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return fmt::format("pipe: {}", std::strerror(errno));
    (void)::fcntl(fds[1], F_SETFL, ::fcntl(fds[1], F_GETFL) | O_NONBLOCK);
    try {
        std::thread([fd = fds[0]] { read_wake_ups(fd); }).detach();
    } catch (const std::system_error& e) {
        ::close(fds[0]);
        ::close(fds[1]);
        return fmt::format("failed to spawn thread: {}", e.what());
    }
    s.read_fd = fds[0];
    s.write_fd = fds[1];
    s.reader_pid = ::getpid();
    s.wakes_handled = g_wakes_written.load(std::memory_order_acquire);
    g_wake_fd.store(fds[1], std::memory_order_relaxed);
    return std::nullopt;
}

bool install(int signo, void (*handler)(int), struct sigaction& previous, std::string& error) {
    struct sigaction sa {};
    sa.sa_handler = handler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    if (::sigaction(signo, &sa, &previous) == 0) return true;
    error = std::strerror(errno);
    return false;
}

}  // namespace

SignalRegistration enter_signal_handling(RunningFlag running) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    // Counted before the handlers go in: every signal they take from now on
    // is this run's.
    const SignalRegistration r{s.next_registration++, g_ctrl_c.load(std::memory_order_acquire),
                               g_sigterm.load(std::memory_order_acquire)};
    s.runs.push_back(ActiveRun{r.id, std::move(running), false, {}});
    const std::optional<std::string> reader_error = ensure_reader(s);
    std::string error;
    if (!s.int_installed) {
        if (reader_error) {
            sys::print_line(fmt::format("Warning: Failed to set signal handler: {}", *reader_error));
        } else if (install(SIGINT, &on_sigint, s.previous_int, error)) {
            s.int_installed = true;
        } else {
            sys::print_line(fmt::format("Warning: Failed to set signal handler: {}", error));
        }
    }
    if (!s.term_installed && install(SIGTERM, &on_sigterm, s.previous_term, error)) s.term_installed = true;
    return r;
}

void leave_signal_handling(uint64_t registration) {
    State& s = state();
    sys::ForkSafeCondition::Lock lock(s.mutex);
    // The signals that came while the run was registered are acted on first
    // (its line printed, its flag cleared); a reader that does not come (it
    // could not start) is not waited for long.
    const uint64_t written = g_wakes_written.load(std::memory_order_acquire);
    if (s.reader_pid == ::getpid() && s.wakes_handled < written) {
        (void)s.changed.wait_for(lock, kDrainWait, [&] { return s.wakes_handled >= written; });
    }
    const auto gone = std::find_if(s.runs.begin(), s.runs.end(),
                                   [&](const ActiveRun& r) { return r.registration == registration; });
    if (gone == s.runs.end()) return;
    if (gone->initialising) {
        s.init_returned_at = Steady::now();
        s.init_changes += 1;
    }
    s.runs.erase(gone);
    if (!s.runs.empty()) {
        s.changed.notify_all();
        return;
    }
    if (s.int_installed) (void)::sigaction(SIGINT, &s.previous_int, nullptr);
    if (s.term_installed) (void)::sigaction(SIGTERM, &s.previous_term, nullptr);
    s.int_installed = false;
    s.term_installed = false;
    s.force_epoch += 1;
    s.changed.notify_all();
}

uint64_t ctrl_c_count() noexcept { return g_ctrl_c.load(std::memory_order_acquire); }

uint64_t sigterm_count() noexcept { return g_sigterm.load(std::memory_order_acquire); }

void set_initialising(uint64_t registration, bool initialising) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    for (ActiveRun& r : s.runs) {
        if (r.registration != registration || r.initialising == initialising) continue;
        r.initialising = initialising;
        if (!initialising) s.init_returned_at = Steady::now();
        s.init_changes += 1;
        s.changed.notify_all();
    }
}

void set_forced_exit_cleanup(uint64_t registration, std::function<void()> cleanup) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    for (ActiveRun& r : s.runs) {
        if (r.registration == registration) r.cleanup = std::move(cleanup);
    }
}

bool runs_hold_signal(int signo) {
    const State& s = state();
    return signo == SIGINT ? s.int_installed.load(std::memory_order_acquire)
                           : signo == SIGTERM && s.term_installed.load(std::memory_order_acquire);
}

bool adopt_program_disposition(int signo) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    std::string error;
    if (signo == SIGINT && s.int_installed) return install(SIGINT, &on_sigint, s.previous_int, error);
    if (signo == SIGTERM && s.term_installed) return install(SIGTERM, &on_sigterm, s.previous_term, error);
    return false;
}

void set_force_terminate_delay(std::chrono::nanoseconds delay) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    s.force_delay = delay;
}

void set_init_wait_limit(std::chrono::nanoseconds limit) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    s.init_wait_limit = limit;
}

}  // namespace tavik
