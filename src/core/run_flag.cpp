#include "core/run_flag.hpp"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

namespace tavik {

namespace {

uint32_t* futex_word(const std::atomic<uint32_t>& word) noexcept {
    static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t));
    return reinterpret_cast<uint32_t*>(const_cast<std::atomic<uint32_t>*>(&word));
}

}  // namespace

void RunFlag::store(bool running, std::memory_order order) noexcept {
    word_.store(running ? 1 : 0, order);
    if (running) return;
    ::syscall(SYS_futex, futex_word(word_), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

bool RunFlag::sleep_until(MonoInstant deadline) const noexcept {
    // steady_clock is CLOCK_MONOTONIC, the clock an absolute FUTEX_WAIT_BITSET
    // time-out is measured on.
    const int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline.time_since_epoch()).count();
    const timespec at{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
    // Bounded: every pass ends at the deadline or with the flag cleared,
    // except after a signal or a spurious wake, which sleep again until the
    // same deadline.
    // The acquire loads pair with the store that clears the flag.
    while (word_.load(std::memory_order_acquire) != 0) {
        if (ns <= 0 || mono_now() >= deadline) return true;
        const long r = ::syscall(SYS_futex, futex_word(word_), FUTEX_WAIT_BITSET_PRIVATE, 1u, &at, nullptr,
                                 FUTEX_BITSET_MATCH_ANY);
        if (r == 0 || errno == EAGAIN || errno == EINTR) continue;
        if (errno == ETIMEDOUT) break;
        // No futex to sleep on: sleep out the deadline instead.
        while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {
        }
        break;
    }
    return word_.load(std::memory_order_acquire) != 0;
}

}  // namespace tavik
