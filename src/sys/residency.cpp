/*
 * Makes freshly mapped memory resident according to a policy read once from the environment.
 * from_env parses three variables through an injected getenv, and residency_policy keeps the
 * result in a ProcessWide so the first request reads it. make_resident_with caps the length at
 * max_bytes, tries mlock when asked, and otherwise or on failure pre-faults through
 * prefault_span_with. page_span rounds each span out to whole pages before any call.
 */
#include "sys/residency.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <limits>

#include "sys/diag.hpp"
#include "sys/process_wide.hpp"
#include "sys/shm_util.hpp"
#include "sys/sys_error.hpp"

#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23
#endif

namespace tavik::sys {
namespace {

std::atomic<bool> g_mlock_warned{false};

struct PageSpan {
    uintptr_t start;
    size_t len;
};

// The span rounded out to whole pages; none when the page size is unusable or
// the arithmetic overflows.
std::optional<PageSpan> page_span(void* address, size_t length) {
    const long page = ::sysconf(_SC_PAGESIZE);
    // The masks below use page - 1, which rounds correctly only for a power of two.
    if (page <= 0 || (page & (page - 1)) != 0) return std::nullopt;
    const auto p = static_cast<uintptr_t>(page);
    const auto addr = reinterpret_cast<uintptr_t>(address);
    // With 4096-byte pages, address 0x1010 and length 100 give start 0x1000, extra 0x10, len 116,
    // rounded to 4096: the one page holding the span.
    const uintptr_t start = addr & ~(p - 1);
    const uintptr_t extra = addr - start;
    size_t len = 0;
    if (__builtin_add_overflow(length, extra, &len)) return std::nullopt;
    size_t rounded = 0;
    if (__builtin_add_overflow(len, p - 1, &rounded)) return std::nullopt;
    rounded &= ~(p - 1);
    return PageSpan{start, rounded};
}

}  // namespace

std::optional<uint64_t> parse_max_bytes(std::string_view text) {
    constexpr std::string_view ws = " \t\n\r\f\v";
    auto first = text.find_first_not_of(ws);
    if (first == std::string_view::npos) return std::nullopt;
    text = text.substr(first, text.find_last_not_of(ws) - first + 1);
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        // Both steps are overflow-checked, so a number above 2^64 - 1 gives nothing instead of
        // wrapping.
        if (__builtin_mul_overflow(v, 10u, &v) || __builtin_add_overflow(v, static_cast<uint64_t>(c - '0'), &v))
            return std::nullopt;
    }
    return v;
}

ResidencyPolicy ResidencyPolicy::from_env(
    const std::function<std::optional<std::string>(const char*)>& getenv) {
    ResidencyPolicy p;
    // A value that is not valid UTF-8 or does not parse is skipped, and the default already in `p`
    // stays.
    if (auto v = getenv("TAVIK_SHM_PREFAULT_MAX_BYTES"); v && is_valid_utf8(*v))
        if (auto n = parse_max_bytes(*v)) p.max_bytes = *n;
    if (auto v = getenv("TAVIK_SHM_PREFAULT"); v && is_valid_utf8(*v))
        if (auto b = parse_bool_flag(*v)) p.prefault = *b;
    if (auto v = getenv("TAVIK_SHM_MLOCK"); v && is_valid_utf8(*v))
        if (auto b = parse_bool_flag(*v)) p.mlock = *b;
    return p;
}

const ResidencyPolicy& residency_policy() {
    struct FromEnv {
        // The wrapper struct lets ProcessWide make the policy with `new FromEnv`, so from_env runs
        // inside its once.
        ResidencyPolicy policy = ResidencyPolicy::from_env([](const char* name) {
            const char* v = std::getenv(name);
            return v ? std::optional<std::string>(v) : std::nullopt;
        });
    };
    static constinit ProcessWide<FromEnv> made;
    return made.get().policy;
}

Residency prefault_span_with(const ResidencyPolicy& policy, void* address, size_t length) noexcept {
    if (length == 0 || !policy.prefault) return Residency::Skipped;
    auto span = page_span(address, length);
    if (!span) return Residency::Skipped;
    auto* start = reinterpret_cast<void*>(span->start);
    // Up to four tries, repeated only on EINTR; any other error goes on to the MADV_WILLNEED hint.
    for (int attempt = 0; attempt < 4; ++attempt) {
        if (::madvise(start, span->len, MADV_POPULATE_WRITE) == 0) return Residency::Resident;
        if (errno != EINTR) break;
    }
    return ::madvise(start, span->len, MADV_WILLNEED) == 0 ? Residency::Advised : Residency::Skipped;
}

Residency make_resident_with(const ResidencyPolicy& policy, void* address, size_t length) noexcept {
    // The cap applies to the requested length: with max_bytes at 64 MiB, a 100 MiB mapping has its
    // first 64 MiB made resident, and max_bytes 0 skips everything.
    const size_t span = length < policy.max_bytes ? length : static_cast<size_t>(policy.max_bytes);
    if (span == 0) return Residency::Skipped;
    if (policy.mlock) {
        if (auto pages = page_span(address, span)) {
            if (::mlock(reinterpret_cast<void*>(pages->start), pages->len) == 0) return Residency::Resident;
            const OsError e = OsError::last();
            // Relaxed: the flag only keeps the warning to one per process.
            if (!g_mlock_warned.exchange(true, std::memory_order_relaxed)) {
                // The function is noexcept, so anything the logging throws is swallowed here.
                try {
                    diag::log(diag::Level::Warning, "tavik_sys::shm",
                              "TAVIK_SHM_MLOCK is set but mlock() of {} bytes of shared memory failed: {}. "
                              "Shared memory stays swappable, so a page can still fault in the middle of a "
                              "control loop. Raise RLIMIT_MEMLOCK (`memlock unlimited` in /etc/security/limits.d, "
                              "or `ulimit -l unlimited` in the shell that starts the program) or grant "
                              "CAP_IPC_LOCK.",
                              pages->len, e.to_string());
                } catch (...) {
                }
            }
        }
    }
    // Reached when mlock is off, the span cannot be rounded, or mlock failed.
    return policy.prefault ? prefault_span_with(policy, address, span) : Residency::Skipped;
}

Residency make_resident(void* address, size_t length) noexcept {
    return make_resident_with(residency_policy(), address, length);
}

Residency prefault_span(void* address, size_t length) noexcept {
    return prefault_span_with(residency_policy(), address, length);
}

}  // namespace tavik::sys
