// DegradationAction: what the safety monitor asks the owner of a node to do
// to it. Produced by the degradation ladder, carried out by the scheduler (for
// its own nodes) or by the executor that owns the node.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tavik {

struct DegradationAction {
    enum class Kind : uint8_t { None = 0, Warn, ReduceRate, Isolate, Kill, RestoreRate, Deisolate };

    Kind kind = Kind::None;
    std::string node;
    double rate_hz = 0.0;  // new_rate_hz (ReduceRate) or original_rate_hz (RestoreRate)

    static DegradationAction none() { return {}; }
    static DegradationAction warn(std::string n) { return {Kind::Warn, std::move(n), 0.0}; }
    static DegradationAction reduce_rate(std::string n, double new_rate_hz) {
        return {Kind::ReduceRate, std::move(n), new_rate_hz};
    }
    static DegradationAction isolate(std::string n) { return {Kind::Isolate, std::move(n), 0.0}; }
    static DegradationAction kill(std::string n) { return {Kind::Kill, std::move(n), 0.0}; }
    static DegradationAction restore_rate(std::string n, double original_rate_hz) {
        return {Kind::RestoreRate, std::move(n), original_rate_hz};
    }
    static DegradationAction deisolate(std::string n) { return {Kind::Deisolate, std::move(n), 0.0}; }

    // None, Warn("cam"), ReduceRate { node: "cam", new_rate_hz: 50.0 },
    // RestoreRate { node: "cam", original_rate_hz: 100.0 }, ...
    std::string debug_text() const;

    bool operator==(const DegradationAction&) const = default;
};

// The state text of a node that Kill took out of the run.
inline constexpr std::string_view kKilledState = "killed by the safety monitor after sustained deadline misses";

}  // namespace tavik
