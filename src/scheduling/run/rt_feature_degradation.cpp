/*
 * Turns the real-time feature and severity enums into display and debug text, maps each OS-layer
 * RtDegradation alternative to the feature it affects and a severity, and joins the High entries
 * into one message. from() visits the degradation's variant with a local functor holding one
 * overload per alternative, and takes the reason from the degradation's own to_string().
 */
#include "scheduling/run/rt_feature_degradation.hpp"

#include <fmt/format.h>

#include <variant>

namespace tavik {

std::string_view rt_feature_display(RtFeature f) noexcept {
    switch (f) {
        case RtFeature::RtPriority: return "RT Priority";
        case RtFeature::MemoryLocking: return "Memory Locking";
        case RtFeature::CpuAffinity: return "CPU Affinity";
        case RtFeature::NumaPinning: return "NUMA Pinning";
        case RtFeature::Watchdog: return "Watchdog";
        case RtFeature::SafetyMonitor: return "Safety Monitor";
    }
    // Reached only for a value outside the enumerators, which then gets an empty view.
    return "";
}

std::string_view rt_feature_debug(RtFeature f) noexcept {
    switch (f) {
        case RtFeature::RtPriority: return "RtPriority";
        case RtFeature::MemoryLocking: return "MemoryLocking";
        case RtFeature::CpuAffinity: return "CpuAffinity";
        case RtFeature::NumaPinning: return "NumaPinning";
        case RtFeature::Watchdog: return "Watchdog";
        case RtFeature::SafetyMonitor: return "SafetyMonitor";
    }
    return "";
}

std::string_view severity_debug(DegradationSeverity s) noexcept {
    switch (s) {
        case DegradationSeverity::High: return "High";
        case DegradationSeverity::Medium: return "Medium";
        case DegradationSeverity::Low: return "Low";
    }
    return "";
}

RtFeatureDegradation RtFeatureDegradation::from(const RtDegradation& d) {
    struct Map {
        RtFeature feature;
        DegradationSeverity severity;
        Map operator()(const RtDegradation::MemoryLockUnavailable&) const {
            return {RtFeature::MemoryLocking, DegradationSeverity::High};
        }
        Map operator()(const RtDegradation::PriorityClamped&) const {
            return {RtFeature::RtPriority, DegradationSeverity::Low};
        }
        Map operator()(const RtDegradation::SchedulerDegraded&) const {
            return {RtFeature::RtPriority, DegradationSeverity::High};
        }
        Map operator()(const RtDegradation::AffinityUnavailable&) const {
            return {RtFeature::CpuAffinity, DegradationSeverity::Medium};
        }
        Map operator()(const RtDegradation::NoPreemptRt&) const {
            return {RtFeature::RtPriority, DegradationSeverity::Medium};
        }
    };
    // std::visit needs an overload for every alternative of d.v, so an alternative added without
    // one fails to compile. RtPriority is reached three ways with different weights: a clamped
    // priority is Low, a missing PREEMPT_RT Medium, a degraded scheduler High.
    const Map m = std::visit(Map{}, d.v);
    return {m.feature, d.to_string(), m.severity};
}

std::string high_degradations(const std::vector<RtFeatureDegradation>& list) {
    std::vector<std::string> high;
    for (const auto& d : list) {
        if (d.severity == DegradationSeverity::High) high.push_back(fmt::format("{}: {}", rt_feature_display(d.feature), d.reason));
    }
    // Two High entries, MemoryLocking with reason A and RtPriority with reason B, give "Memory
    // Locking: A; RT Priority: B"; Medium and Low entries are dropped.
    return fmt::format("{}", fmt::join(high, "; "));
}

}  // namespace tavik
