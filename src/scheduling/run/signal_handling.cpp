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
#include "scheduling/run/run_signals.hpp"
#include "sys/fork_safe.hpp"
#include "sys/stale_cleanup.hpp"
#include "sys/terminal.hpp"
#include "sys/thread_name.hpp"

namespace tavik {

namespace {

using Nanos = std::chrono::nanoseconds;

// Write end of the wake-up pipe, read by the SIGINT handler; -1: none.
std::atomic<int> g_wake_fd{-1};
static_assert(std::atomic<int>::is_always_lock_free);

// A registered run: whether Ctrl+C stops it yet (`ctrl_c`), `interrupted`
// once Ctrl+C has stopped it, and what the forced exit removes for it.
struct ActiveRun {
    uint64_t registration = 0;
    RunningFlag running;
    bool ctrl_c = false;
    bool interrupted = false;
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
    sys::ForkSafeCondition cancelled;
    std::vector<ActiveRun> runs;  // oldest first
    uint64_t next_registration = 1;
    uint64_t force_epoch = 0;  // moves on when the last run ends
    Nanos force_delay = std::chrono::seconds(6);
    bool int_installed = false;
    bool term_installed = false;
    struct sigaction previous_int {};
    struct sigaction previous_term {};
    pid_t reader_pid = 0;  // the process whose reader thread owns the pipe
    int read_fd = -1;
    int write_fd = -1;
};

// Lives until the process ends: detached threads wait on it.
State& state() {
    static State* s = new State;
    return *s;
}

// What a byte in the wake-up pipe stands for.
constexpr char kWakeCtrlC = 1;
constexpr char kWakeTerm = 2;

void wake_reader(char byte) {
    const int fd = g_wake_fd.load(std::memory_order_relaxed);
    if (fd >= 0) (void)!::write(fd, &byte, 1);  // a full pipe already holds a pending wake-up
}

extern "C" void on_sigint(int) {
    const int saved = errno;
    wake_reader(kWakeCtrlC);
    errno = saved;
}

extern "C" void on_sigterm(int) {
    const int saved = errno;
    // Pairs with the acquire load of the loop's stop check.
    sigterm_received().store(true, std::memory_order_release);
    // A loop that never gets back to that check is ended by the forced exit.
    wake_reader(kWakeTerm);
    errno = saved;
}

void force_terminate_after(uint64_t epoch, Nanos delay, int status) {
    sys::set_current_thread_name("tavik-force-exit");
    State& s = state();
    std::vector<std::function<void()>> cleanups;
    {
        sys::ForkSafeCondition::Lock lock(s.mutex);
        if (s.cancelled.wait_for(lock, delay, [&] { return s.force_epoch != epoch; })) return;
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

// Starts a detached force-terminate thread for the runs active now.
void start_force_terminate(const State& s, int status) {
    const uint64_t epoch = s.force_epoch;
    const Nanos delay = s.force_delay;
    try {
        std::thread([epoch, delay, status] { force_terminate_after(epoch, delay, status); }).detach();
    } catch (const std::system_error&) {
        sys::eprint_line("failed to spawn thread");
    }
}

// Acts on one wake-up byte. A Ctrl+C seen once no run takes it any more
// belongs to the handler that is in place again. A SIGTERM came while a run
// was registered (the handler is in place only then) and is that run's, even
// when the run has ended since: it raised SIGTERM_RECEIVED, which the run
// acted on or which came during its end.
void on_wake_up(char kind) {
    State& s = state();
    std::unique_lock lock(s.mutex);
    if (kind == kWakeTerm) {
        // The loops stop at their next check; one that never gets there is ended.
        if (!s.runs.empty()) start_force_terminate(s, kForcedTermExitStatus);
        return;
    }
    if (std::none_of(s.runs.begin(), s.runs.end(), [](const ActiveRun& r) { return r.ctrl_c; })) {
        lock.unlock();
        ::kill(::getpid(), SIGINT);
        return;
    }
    sys::print_line("\nCtrl+C received! Shutting down TAVIK scheduler...");
    for (ActiveRun& run : s.runs) {
        if (!run.ctrl_c) continue;
        run.interrupted = true;
        // Pairs with the acquire loads of the loop and every executor.
        run.running->store(false, std::memory_order_release);
    }
    start_force_terminate(s, kForcedExitStatus);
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
    // Left, not destroyed: what the parent's runs hold is the parent's.
    new (&runs) std::vector<ActiveRun>();
    if (int_installed) (void)::sigaction(SIGINT, &previous_int, nullptr);
    if (term_installed) (void)::sigaction(SIGTERM, &previous_term, nullptr);
    int_installed = term_installed = false;
}

// The pipe and its reader thread of this process; an error text on failure.
std::optional<std::string> ensure_reader(State& s) {
    if (s.reader_pid == ::getpid()) return std::nullopt;
    // Pipes inherited from a parent process belong to its reader.
    if (s.read_fd >= 0) ::close(s.read_fd);
    if (s.write_fd >= 0) ::close(s.write_fd);
    s.read_fd = s.write_fd = -1;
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

// Installs the Ctrl+C handler unless a run's is in place (under the mutex).
void install_ctrl_c(State& s, const std::optional<std::string>& reader_error) {
    if (s.int_installed) return;
    std::string error;
    if (reader_error) {
        sys::print_line(fmt::format("Warning: Failed to set signal handler: {}", *reader_error));
    } else if (install(SIGINT, &on_sigint, s.previous_int, error)) {
        s.int_installed = true;
    } else {
        sys::print_line(fmt::format("Warning: Failed to set signal handler: {}", error));
    }
}

}  // namespace

uint64_t enter_signal_handling(RunningFlag running, bool ctrl_c) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    const uint64_t registration = s.next_registration++;
    s.runs.push_back(ActiveRun{registration, std::move(running), ctrl_c, false, {}});
    std::optional<std::string> reader_error = ensure_reader(s);
    if (ctrl_c) install_ctrl_c(s, reader_error);
    if (s.runs.size() > 1) return registration;  // SIGTERM's handler in place; a pending SIGTERM stays pending

    std::string error;
    if (install(SIGTERM, &on_sigterm, s.previous_term, error)) s.term_installed = true;
    sigterm_received().store(false, std::memory_order_release);
    return registration;
}

void take_ctrl_c(uint64_t registration) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    for (ActiveRun& r : s.runs) {
        if (r.registration != registration || r.ctrl_c) continue;
        r.ctrl_c = true;
        install_ctrl_c(s, ensure_reader(s));
    }
}

void leave_signal_handling(uint64_t registration) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    std::erase_if(s.runs, [&](const ActiveRun& r) { return r.registration == registration; });
    if (s.int_installed && std::none_of(s.runs.begin(), s.runs.end(), [](const ActiveRun& r) { return r.ctrl_c; })) {
        (void)::sigaction(SIGINT, &s.previous_int, nullptr);
        s.int_installed = false;
    }
    if (!s.runs.empty()) return;
    if (s.term_installed) (void)::sigaction(SIGTERM, &s.previous_term, nullptr);
    s.term_installed = false;
    s.force_epoch += 1;
    s.cancelled.notify_all();
}

bool interrupted_by_ctrl_c(uint64_t registration) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    for (const ActiveRun& r : s.runs) {
        if (r.registration == registration) return r.interrupted;
    }
    return false;
}

void set_forced_exit_cleanup(uint64_t registration, std::function<void()> cleanup) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    for (ActiveRun& r : s.runs) {
        if (r.registration == registration) r.cleanup = std::move(cleanup);
    }
}

void set_force_terminate_delay(std::chrono::nanoseconds delay) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    s.force_delay = delay;
}

}  // namespace tavik
