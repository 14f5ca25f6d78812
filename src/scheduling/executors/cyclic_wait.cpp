/*
 * Implements the absolute-deadline wait of real-time chain threads and its bookkeeping. Each
 * CyclicWait steps its deadline with step_to_future_slot, sleeps to sleep_target through
 * sleep_until_ns while worth_sleeping holds, then spins with cpu_relax until the deadline.
 * Per-wait counts collect in counts_, and flush() moves them into the process-wide g_totals, read
 * by rt_wait_totals, and into flushed_, read by since_start. The deadline and counts are plain
 * fields, so a CyclicWait belongs to one thread; only g_totals is shared, through relaxed atomics.
 */
#include "scheduling/executors/cyclic_wait.hpp"

#include <time.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>

#include "sys/cpu_list.hpp"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace tavik {

namespace {

// One second: wait() flushes once this much time has passed since the last flush.
constexpr uint64_t kFlushIntervalNs = 1'000'000'000;

// Process-wide sums of every flushed CyclicWait; late_max is a running maximum kept by the
// compare-exchange loop in flush().
struct Totals {
    std::atomic<uint64_t> slots{0};
    std::atomic<uint64_t> overruns{0};
    std::atomic<uint64_t> skipped{0};
    std::atomic<uint64_t> late_total{0};
    std::atomic<uint64_t> late_max{0};
    std::atomic<uint64_t> spin_total{0};
};
constinit Totals g_totals;

// Spin-loop hint; on other architectures it does nothing and the spin just polls the clock.
void cpu_relax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
    _mm_pause();
#elif defined(__aarch64__)
    asm volatile("isb" ::: "memory");
#endif
}

// Sums every count but keeps the larger of the two maxima, since a maximum does not add.
void add_counts(CyclicWaitCounts& into, const CyclicWaitCounts& c) noexcept {
    into.slots += c.slots;
    into.overruns += c.overruns;
    into.skipped += c.skipped;
    into.late_sum_ns += c.late_sum_ns;
    into.late_max_ns = std::max(into.late_max_ns, c.late_max_ns);
    into.spin_ns += c.spin_ns;
}

// Sleeps until `target`; false when `running` is cleared first.
bool sleep_until_ns(uint64_t target, const RunFlag* running) noexcept {
    // With a flag a stop can cut the sleep short; without one it is a plain absolute
    // clock_nanosleep.
    if (running) {
        // Clamped to INT64_MAX so a saturated UINT64_MAX deadline does not turn negative in the
        // signed duration.
        const auto at = std::chrono::nanoseconds(static_cast<int64_t>(std::min<uint64_t>(target, INT64_MAX)));
        return running->sleep_until(MonoInstant(std::chrono::duration_cast<MonoInstant::duration>(at)));
    }
    timespec ts{static_cast<time_t>(target / 1'000'000'000), static_cast<long>(target % 1'000'000'000)};
    // Restarts after a signal with the same absolute target, so interruptions do not shift the
    // wake; any other error ends the sleep early and wait() reads the clock again.
    while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
    }
    return true;
}

bool stopped(const RunFlag* running) noexcept {
    // Relaxed: the loop that ends on it reads the flag again with acquire.
    return running != nullptr && !running->load(std::memory_order_relaxed);
}

}  // namespace

std::string_view wait_mode_name(WaitMode mode) noexcept {
    switch (mode) {
        case WaitMode::AbsoluteSleep: return "AbsoluteSleep";
        case WaitMode::PortableSleep: return "PortableSleep";
        case WaitMode::Spin: return "Spin";
    }
    // Reached only for a value outside the enumerators.
    return "AbsoluteSleep";
}

// PortableSleep is never chosen here; an unset value, a non-UTF-8 one or "sleep" gives the
// default.
WaitModeChoice wait_mode_from(std::optional<std::string_view> value) noexcept {
    if (!value || *value == "sleep") return {};
    if (*value == "spin") return {WaitMode::Spin, false};
    return {WaitMode::AbsoluteSleep, true};
}

uint64_t spin_guard_ns(std::optional<std::string_view> value, uint64_t period_ns) noexcept {
    uint64_t guard = kDefaultSpinGuardNs;
    unsigned long long us = 0;
    if (value && sys::parse_unsigned(*value, us)) {
        // Example: "50" gives 50 000 ns; a microsecond count whose nanoseconds would overflow
        // saturates, and the min() below then caps it.
        guard = us > UINT64_MAX / 1000 ? UINT64_MAX : static_cast<uint64_t>(us) * 1000;
    }
    // Example: a 1 ms period caps the guard at 62 500 ns, so the 20 us default stands; a 100 us
    // period caps it at 6 250 ns.
    return std::min(guard, period_ns / 16);
}

// Example: deadline 100, period 10, now 125 gives k = 2, a new deadline of 130 and 3 skipped slots
// (100, 110, 120). A now equal to the deadline is an overrun with one skipped slot.
SlotStep step_to_future_slot(uint64_t deadline, uint64_t period_ns, uint64_t now) noexcept {
    if (now < deadline) return {deadline, false, 0};
    const uint64_t p = std::max<uint64_t>(period_ns, 1);
    const uint64_t k = (now - deadline) / p;
    uint64_t jump = 0;
    // A jump past the end of the clock saturates to UINT64_MAX instead of wrapping into the past.
    if (__builtin_mul_overflow(k + 1, p, &jump) || __builtin_add_overflow(deadline, jump, &deadline)) {
        deadline = UINT64_MAX;
    }
    return {deadline, true, k + 1};
}

uint64_t sleep_target(uint64_t deadline, uint64_t guard_ns) noexcept {
    return deadline > guard_ns ? deadline - guard_ns : 0;
}

bool worth_sleeping(uint64_t target, uint64_t now) noexcept { return target > now && target - now >= kMinSleepNs; }

uint64_t monotonic_now_ns() noexcept {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1'000'000'000 + static_cast<uint64_t>(ts.tv_nsec);
}

CyclicWait::CyclicWait(uint64_t period_ns, uint64_t guard_ns, WaitMode mode, uint64_t start_ns) noexcept
    : period_(std::max<uint64_t>(period_ns, 1)),
      guard_(guard_ns),
      mode_(mode),
      deadline_(start_ns),
      last_flush_(start_ns) {}

std::optional<uint64_t> CyclicWait::wait(const RunFlag* running) noexcept {
    // Saturates so the deadline never wraps to a small, long-past value.
    deadline_ = deadline_ > UINT64_MAX - period_ ? UINT64_MAX : deadline_ + period_;
    uint64_t now = monotonic_now_ns();
    const SlotStep step = step_to_future_slot(deadline_, period_, now);
    deadline_ = step.deadline;
    if (step.overrun) {
        counts_.overruns += 1;
        counts_.skipped += step.skipped;
    }
    // AbsoluteSleep and PortableSleep take the same path here.
    if (mode_ != WaitMode::Spin) {
        const uint64_t target = sleep_target(deadline_, guard_);
        // Loops because a wake can come early; it stops once under 10 us remain before the target,
        // leaving the rest to the spin.
        while (worth_sleeping(target, now)) {
            if (!sleep_until_ns(target, running)) return std::nullopt;
            now = monotonic_now_ns();
        }
    }
    // Taken after the sleep, so spin_ns measures only the busy part.
    const uint64_t spin_start = now;
    while (now < deadline_) {
        // Checked on each turn, so a stop ends even Spin mode at once.
        if (stopped(running)) return std::nullopt;
        cpu_relax();
        now = monotonic_now_ns();
    }
    // The spin loop leaves only with now >= deadline_, so this never wraps.
    lateness_ = now - deadline_;
    counts_.slots += 1;
    counts_.late_sum_ns += lateness_;
    counts_.late_max_ns = std::max(counts_.late_max_ns, lateness_);
    counts_.spin_ns += now - spin_start;
    if (now - last_flush_ >= kFlushIntervalNs) flush(now);
    return lateness_;
}

void CyclicWait::flush(uint64_t now_ns) noexcept {
    g_totals.slots.fetch_add(counts_.slots, std::memory_order_relaxed);
    g_totals.overruns.fetch_add(counts_.overruns, std::memory_order_relaxed);
    g_totals.skipped.fetch_add(counts_.skipped, std::memory_order_relaxed);
    g_totals.late_total.fetch_add(counts_.late_sum_ns, std::memory_order_relaxed);
    g_totals.spin_total.fetch_add(counts_.spin_ns, std::memory_order_relaxed);
    // compare_exchange_weak reloads seen on failure; the loop ends once the global maximum is at
    // least the local one.
    uint64_t seen = g_totals.late_max.load(std::memory_order_relaxed);
    while (seen < counts_.late_max_ns &&
           !g_totals.late_max.compare_exchange_weak(seen, counts_.late_max_ns, std::memory_order_relaxed)) {
    }
    // Keeps since_start() whole after counts_ is cleared.
    add_counts(flushed_, counts_);
    counts_ = {};
    last_flush_ = now_ns;
}

CyclicWaitCounts CyclicWait::since_start() const noexcept {
    CyclicWaitCounts all = flushed_;
    add_counts(all, counts_);
    return all;
}

CyclicWaitCounts rt_wait_totals() noexcept {
    // Each field is loaded separately, so a concurrent flush can show some fields with its counts
    // and others without.
    CyclicWaitCounts c;
    c.slots = g_totals.slots.load(std::memory_order_relaxed);
    c.overruns = g_totals.overruns.load(std::memory_order_relaxed);
    c.skipped = g_totals.skipped.load(std::memory_order_relaxed);
    c.late_sum_ns = g_totals.late_total.load(std::memory_order_relaxed);
    c.late_max_ns = g_totals.late_max.load(std::memory_order_relaxed);
    c.spin_ns = g_totals.spin_total.load(std::memory_order_relaxed);
    return c;
}

}  // namespace tavik
