// NodeHealthState: a node's health as the scheduler, its executors and the
// shared-memory registry see it. Stored in atomic bytes shared between
// threads; a stored value above 3 reads as Healthy.
#pragma once

#include <cstdint>
#include <string_view>

namespace tavik {

enum class NodeHealthState : uint8_t { Healthy = 0, Warning = 1, Unhealthy = 2, Isolated = 3 };

constexpr NodeHealthState health_from_byte(uint8_t b) noexcept {
    return b > 3 ? NodeHealthState::Healthy : static_cast<NodeHealthState>(b);
}

// The variant name: "Healthy", "Warning", "Unhealthy", "Isolated".
std::string_view health_name(NodeHealthState h) noexcept;

}  // namespace tavik
