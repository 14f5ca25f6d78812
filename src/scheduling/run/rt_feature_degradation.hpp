// RtFeatureDegradation: a real-time feature that run preparation could not
// provide, with how much it matters. Recorded by the scheduler instead of
// failing; only require_rt turns a High one into a refusal to run.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/rt_config.hpp"

namespace tavik {

enum class RtFeature : uint8_t { RtPriority, MemoryLocking, CpuAffinity, NumaPinning, Watchdog, SafetyMonitor };

// Display texts: "RT Priority", "Memory Locking", "CPU Affinity", "NUMA
// Pinning", "Watchdog", "Safety Monitor"; debug texts: the variant names.
std::string_view rt_feature_display(RtFeature f) noexcept;
std::string_view rt_feature_debug(RtFeature f) noexcept;

enum class DegradationSeverity : uint8_t { High = 0, Medium = 1, Low = 2 };

std::string_view severity_debug(DegradationSeverity s) noexcept;

struct RtFeatureDegradation {
    RtFeature feature = RtFeature::RtPriority;
    std::string reason;
    DegradationSeverity severity = DegradationSeverity::Low;

    // The entry for an OS-layer degradation; the reason is its debug text.
    static RtFeatureDegradation from(const RtDegradation& d);

    bool operator==(const RtFeatureDegradation&) const = default;
};

// The High entries of `list` as "<feature>: <reason>" joined by "; ", empty
// when there is none: what require_rt reports when it refuses to run.
std::string high_degradations(const std::vector<RtFeatureDegradation>& list);

}  // namespace tavik
