#include "scheduling/executors/rt_diag.hpp"

#include <time.h>

#include <atomic>
#include <chrono>
#include <system_error>
#include <thread>

#include "sys/fork_safe.hpp"
#include "sys/owned_thread.hpp"
#include "sys/runtime_threads.hpp"
#include "sys/terminal.hpp"
#include "sys/thread_name.hpp"

namespace tavik {

namespace {

constexpr uint64_t kRateWindowNs = 1'000'000'000;
constexpr long kDrainIntervalNs = 25'000'000;
// How often (in drains) the drain thread looks whether the program has ended.
constexpr unsigned kDrainsPerLook = 40;

constinit RtDiagRing g_ring;
std::atomic<bool> g_drain_started{false};
std::atomic<bool> g_drain_running{false};

// A fork() child has no drain thread (it may start its own) and leaves the
// lines of its parent to the parent. Joined as the program loads, before any
// thread can append a line or drain: joined later, by the process's first
// drain, it would miss a child forked after a line was appended (which then
// drained its parent's lines as its own), and a child forked while another
// thread was making it (waiting, inside the making, for the fork list the
// forking thread holds) would wait for ever at its own first drain. Never
// destroyed: fork() may run while static objects are torn down.
struct ForkSteps final : sys::ForkHook {
    ForkSteps() { join_forks(); }
    void in_child() noexcept override {
        g_ring.forget_parent_lines();
        g_drain_started.store(false, std::memory_order_relaxed);
        g_drain_running.store(false, std::memory_order_relaxed);
    }
};
[[maybe_unused]] ForkSteps* const g_fork_steps = new ForkSteps;

void sleep_relative(long ns) noexcept {
    timespec req{0, ns};
    timespec rem{};
    while (::clock_nanosleep(CLOCK_MONOTONIC, 0, &req, &rem) == EINTR) req = rem;
}

void drain_loop() {
    sys::set_current_thread_name("tavik-rt-diag");
    // Ends with the program's last thread: it must not keep alive a fork()
    // child whose program has ended (sys/runtime_threads.hpp).
    const sys::RuntimeThread runtime_thread;
    for (unsigned round = 1;; ++round) {
        rt_diag_drain();
        if (round % kDrainsPerLook == 0 && sys::program_threads_ended()) {
            g_drain_running.store(false, std::memory_order_relaxed);
            g_drain_started.store(false, std::memory_order_relaxed);
            rt_diag_drain();
            return;
        }
        sleep_relative(kDrainIntervalNs);
    }
}

}  // namespace

RtDiagRing& rt_diag_ring() noexcept { return g_ring; }

void rt_diag(std::string_view line) noexcept { g_ring.append(line); }

void rt_diag_drain(const RtDiagRing::Sink& sink) { g_ring.drain(sink); }

void rt_diag_drain() {
    rt_diag_drain([](std::string_view line) { sys::print_line(line); });
}

void start_rt_diag_drain() noexcept {
    if (g_drain_started.exchange(true, std::memory_order_acq_rel)) return;
    try {
        // Lives until the process or its program ends.
        sys::OwnedThread(drain_loop).detach();
        g_drain_running.store(true, std::memory_order_relaxed);
    } catch (...) {
        sys::print_line(
            "[RT-thread] WARNING: could not spawn the diagnostic drain thread; RT diagnostics will only be "
            "flushed at shutdown");
    }
}

bool rt_diag_drain_running() noexcept { return g_drain_running.load(std::memory_order_relaxed); }

uint64_t monotonic_nanos() noexcept {
    // The first call's instant is the origin, kept in a word of its own
    // rather than a function-local static, whose guard would hang a fork()
    // child whose parent forked while another thread was making it.
    static constinit std::atomic<int64_t> origin{0};
    const int64_t now =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
    int64_t from = origin.load(std::memory_order_relaxed);
    if (from == 0 && origin.compare_exchange_strong(from, now, std::memory_order_relaxed)) from = now;
    const int64_t ns = now - from;
    return ns > 0 ? static_cast<uint64_t>(ns) : 1;
}

bool RateLimitState::admit(uint64_t now_ns, SuppressedSuffix& suffix) noexcept {
    const uint64_t since = now_ns > last_ns ? now_ns - last_ns : 0;
    if (last_ns == 0 || since >= kRateWindowNs) {
        last_ns = now_ns;
        suffix.count = suppressed;
        suppressed = 0;
        return true;
    }
    if (suppressed != UINT32_MAX) suppressed += 1;
    return false;
}

}  // namespace tavik
