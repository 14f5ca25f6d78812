// Residency: how much of a freshly mapped shared-memory span is made resident
// (locked and/or pre-faulted) before real-time code touches it.
//
// The process-wide policy is read once from the environment, at the first
// residency request:
//   TAVIK_SHM_PREFAULT_MAX_BYTES  bytes per mapping (default 64 MiB; 0 = none)
//   TAVIK_SHM_PREFAULT            pre-fault pages (default on)
//   TAVIK_SHM_MLOCK               mlock the span (default off)
// Residency never fails an operation: a refused mlock (low RLIMIT_MEMLOCK, no
// CAP_IPC_LOCK) falls back to pre-faulting and warns once per process through
// the diagnostics facade; a refused pre-fault falls back to a read-ahead hint.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tavik::sys {

enum class Residency {
    Resident,  // locked or populated
    Advised,   // only the read-ahead hint was accepted
    Skipped,
};

struct ResidencyPolicy {
    uint64_t max_bytes = 64ull << 20;
    bool prefault = true;
    bool mlock = false;

    // Parses the three variables through `getenv` (none: unset). Unrecognised
    // values give the default.
    static ResidencyPolicy from_env(
        const std::function<std::optional<std::string>(const char*)>& getenv);
};

// The policy of this process (read from the environment on first use).
const ResidencyPolicy& residency_policy();

// Applies the process policy to the mapped span [address, address + length).
Residency make_resident(void* address, size_t length) noexcept;
// Pre-faults the whole span (not capped by max_bytes) when the policy allows it.
Residency prefault_span(void* address, size_t length) noexcept;

// The same with an explicit policy (tests).
Residency make_resident_with(const ResidencyPolicy& policy, void* address, size_t length) noexcept;
Residency prefault_span_with(const ResidencyPolicy& policy, void* address, size_t length) noexcept;

// The decimal parse of TAVIK_SHM_PREFAULT_MAX_BYTES: trimmed, optional "+",
// digits only, within u64; none otherwise.
std::optional<uint64_t> parse_max_bytes(std::string_view text);

}  // namespace tavik::sys
