/*
 * Renders a state as its kind's name; Error and Crashed add ": " and their text, e.g.
 * Error("timeout") gives "Error: timeout".
 */
#include "core/node_state.hpp"

namespace tavik {

std::string NodeState::to_string() const {
    switch (kind_) {
        case Kind::Uninitialized: return "Uninitialized";
        case Kind::Initializing: return "Initializing";
        case Kind::Running: return "Running";
        case Kind::Stopping: return "Stopping";
        case Kind::Stopped: return "Stopped";
        case Kind::Error: return "Error: " + text_;
        case Kind::Crashed: return "Crashed: " + text_;
    }
    return {};
}

}  // namespace tavik
