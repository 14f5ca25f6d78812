#include "core/run_flag.hpp"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "sys/current_pid.hpp"
#include "sys/process_wide.hpp"

namespace tavik {

namespace {

constexpr uint32_t kRunningBit = 1;
// Moves a word on to the next run's number (its running bit clear).
constexpr uint32_t kNextRun = 2;

uint32_t* futex_word(const std::atomic<uint32_t>& word) noexcept {
    static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t));
    return reinterpret_cast<uint32_t*>(const_cast<std::atomic<uint32_t>*>(&word));
}

void wake_all(const std::atomic<uint32_t>& word) noexcept {
    ::syscall(SYS_futex, futex_word(word), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

}  // namespace

RunFlag::RunFlag(std::shared_ptr<RunFlag> scheduler, uint32_t run_word) noexcept
    : word_(0), scheduler_(std::move(scheduler)), run_word_(run_word) {}

std::shared_ptr<RunFlag> RunFlag::for_current_run(const std::shared_ptr<RunFlag>& flag) {
    if (flag->scheduler_) return flag;  // a run's flag already
    // A flag clear now gives a word with the running bit clear, which no
    // word of the scheduler's ever equals while it reads set.
    const uint32_t now = flag->word_.load(std::memory_order_acquire);
    return std::shared_ptr<RunFlag>(new RunFlag(flag, now));
}

std::atomic<uint32_t>& RunFlag::shared_word() const noexcept {
    return scheduler_ ? scheduler_->word_ : const_cast<std::atomic<uint32_t>&>(word_);
}

bool RunFlag::reads_set(uint32_t w) const noexcept {
    if (scheduler_) return (run_word_ & kRunningBit) != 0 && w == run_word_;
    return (w & kRunningBit) != 0;
}

bool RunFlag::load(std::memory_order order) const noexcept { return reads_set(shared_word().load(order)); }

bool RunFlag::later_run_began() const noexcept {
    if (!scheduler_) return false;
    return (shared_word().load(std::memory_order_acquire) & ~kRunningBit) != (run_word_ & ~kRunningBit);
}

void RunFlag::store(bool running, std::memory_order order) noexcept {
    std::atomic<uint32_t>& word = shared_word();
    if (scheduler_) {
        // Ends this flag's run if it still lasts; a later run goes on.
        uint32_t expected = run_word_;
        if (running || (expected & kRunningBit) == 0) return;
        if (word.compare_exchange_strong(expected, run_word_ & ~kRunningBit, order, std::memory_order_relaxed)) {
            wake_all(word);
        }
        return;
    }
    if (!running) {
        (void)word.fetch_and(~kRunningBit, order);
        wake_all(word);
        return;
    }
    uint32_t w = word.load(std::memory_order_relaxed);
    while ((w & kRunningBit) == 0 &&
           !word.compare_exchange_weak(w, (w + kNextRun) | kRunningBit, order, std::memory_order_relaxed)) {
    }
}

namespace {
thread_local RunFlag* t_scope_run = nullptr;
}  // namespace

RunScope::RunScope(RunFlag* run) noexcept : previous_(t_scope_run) { t_scope_run = run; }

RunScope::~RunScope() { t_scope_run = previous_; }

RunFlag* RunScope::current() noexcept { return t_scope_run; }

namespace {
thread_local TickStopScope* t_tick_stop = nullptr;
}  // namespace

bool RunStop::due() const noexcept {
    if (run && !run->load(std::memory_order_acquire)) return true;
    if (!limit || !clock) return false;
    const std::chrono::nanoseconds elapsed = clock->elapsed();
    const std::chrono::nanoseconds ran = elapsed > clock_start ? elapsed - clock_start : std::chrono::nanoseconds(0);
    return ran >= *limit;
}

TickStopScope::TickStopScope(const RunStop* stop) noexcept
    : stop_(stop), previous_(t_tick_stop), process_(sys::process_token()) {
    t_tick_stop = this;
}

TickStopScope::~TickStopScope() { t_tick_stop = previous_; }

bool TickStopScope::run_told_to_stop() noexcept {
    if (!t_tick_stop) return false;
    const uint64_t here = sys::process_token();
    for (const TickStopScope* s = t_tick_stop; s; s = s->previous_) {
        if (s->process_ == here && s->stop_ && s->stop_->due()) return true;
    }
    return false;
}

RunFlag* RunScope::ended() {
    // The flag of a run that ended before it began: setting it does nothing.
    // Made once, kept for the process (a thread may use it during the exit).
    struct Ended {
        std::shared_ptr<RunFlag> flag = RunFlag::for_current_run(std::make_shared<RunFlag>(false));
    };
    static constinit sys::ProcessWide<Ended> made;
    return made.get().flag.get();
}

bool RunFlag::sleep_until(MonoInstant deadline) const noexcept {
    // steady_clock is CLOCK_MONOTONIC, the clock an absolute FUTEX_WAIT_BITSET
    // time-out is measured on.
    const int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline.time_since_epoch()).count();
    const timespec at{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
    const std::atomic<uint32_t>& word = shared_word();
    // Bounded: every pass ends at the deadline or with the flag cleared,
    // except after a signal or a spurious wake, which sleep again until the
    // same deadline. A new run's number changes the word too: a run's flag
    // then reads cleared.
    // The acquire loads pair with the store that clears the flag.
    for (uint32_t w = word.load(std::memory_order_acquire); reads_set(w); w = word.load(std::memory_order_acquire)) {
        if (ns <= 0 || mono_now() >= deadline) return true;
        const long r = ::syscall(SYS_futex, futex_word(word), FUTEX_WAIT_BITSET_PRIVATE, w, &at, nullptr,
                                 FUTEX_BITSET_MATCH_ANY);
        if (r == 0 || errno == EAGAIN || errno == EINTR) continue;
        if (errno == ETIMEDOUT) break;
        // No futex to sleep on: sleep out the deadline instead.
        while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {
        }
        break;
    }
    return load(std::memory_order_acquire);
}

}  // namespace tavik
