// rt_diag: where threads that must not block on the console (real-time chain
// threads and the other executor threads) send their diagnostic lines - the
// process-wide RtDiagRing, printed by the "tavik-rt-diag" drain thread every
// 25 ms and by a final drain when the real-time executor stops.
//
// Also the per-node rate limit of repeating lines: at most one line of a kind
// per node per second, the next one after a quiet spell carrying a
// SuppressedSuffix with the number of lines held back meanwhile.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <functional>
#include <string_view>
#include <utility>

#include "scheduling/executors/rt_diag_ring.hpp"

namespace tavik {

// Appends one plain line. Never blocks, allocates nothing, never fails.
void rt_diag(std::string_view line) noexcept;

// Formats one line straight into a buffer on the stack (cut to a slot) and
// appends it; a formatting failure appends nothing.
template <class... Args>
void rt_diag(fmt::format_string<Args...> format, Args&&... args) noexcept {
    // Four bytes beyond a slot, so the cut can see the byte after the last
    // one kept.
    char buf[RtDiagRing::kTextBytes + 4];
    try {
        const auto r = fmt::format_to_n(buf, sizeof buf, format, std::forward<Args>(args)...);
        rt_diag(std::string_view(buf, std::min(r.size, sizeof buf)));
    } catch (...) {
    }
}

// The process-wide ring.
RtDiagRing& rt_diag_ring() noexcept;

// Drains the process-wide ring into `sink` (see RtDiagRing::drain).
void rt_diag_drain(const RtDiagRing::Sink& sink);
// Drains it to standard output.
void rt_diag_drain();

// Starts the "tavik-rt-diag" drain thread, once per process (a fork() child
// starts its own); later calls do nothing. A thread that cannot be created
// is reported and not retried. The thread ends, after a last drain, once the
// program's threads have all ended (sys/runtime_threads.hpp).
void start_rt_diag_drain() noexcept;
// Whether the drain thread is running.
bool rt_diag_drain_running() noexcept;

// Nanoseconds on the monotonic clock since this process first asked, at
// least 1 (0 stands for "never" in rate-limit states).
uint64_t monotonic_nanos() noexcept;

// " (+N more in the last second)", or nothing for N = 0.
struct SuppressedSuffix {
    uint32_t count = 0;
};

// One node's rate limit for one kind of line: the time of the last line
// emitted (0 = never) and the lines suppressed since.
struct RateLimitState {
    uint64_t& last_ns;
    uint32_t& suppressed;

    // True when a line may be emitted at `now_ns` (and takes the count of
    // lines suppressed before it into `suffix`); false when it is held back
    // and counted.
    bool admit(uint64_t now_ns, SuppressedSuffix& suffix) noexcept;
};

}  // namespace tavik

template <>
struct fmt::formatter<tavik::SuppressedSuffix> : fmt::formatter<std::string_view> {
    template <class Ctx>
    auto format(tavik::SuppressedSuffix s, Ctx& ctx) const {
        if (s.count == 0) return ctx.out();
        return fmt::format_to(ctx.out(), " (+{} more in the last second)", s.count);
    }
};
