/*
 * Maps each health state to its variant name; any value outside the four enumerators gives
 * "Healthy", as health_from_byte does for bytes above 3.
 */
#include "core/node_health.hpp"

namespace tavik {

std::string_view health_name(NodeHealthState h) noexcept {
    switch (h) {
        case NodeHealthState::Healthy: return "Healthy";
        case NodeHealthState::Warning: return "Warning";
        case NodeHealthState::Unhealthy: return "Unhealthy";
        case NodeHealthState::Isolated: return "Isolated";
    }
    return "Healthy";
}

}  // namespace tavik
