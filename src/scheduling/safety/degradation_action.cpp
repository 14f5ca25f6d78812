/*
 * Renders a degradation action as struct-like debug text. The node name goes through debug_string
 * and any rate through debug_float.
 */
#include "scheduling/safety/degradation_action.hpp"

#include <fmt/format.h>

#include "core/format.hpp"

namespace tavik {

std::string DegradationAction::debug_text() const {
    const std::string n = debug_string(node);
    switch (kind) {
        case Kind::None: return "None";
        case Kind::Warn: return fmt::format("Warn({})", n);
        // The doubled braces are fmt escapes for a literal "{" and "}".
        case Kind::ReduceRate: return fmt::format("ReduceRate {{ node: {}, new_rate_hz: {} }}", n, debug_float(rate_hz));
        case Kind::Isolate: return fmt::format("Isolate({})", n);
        case Kind::Kill: return fmt::format("Kill({})", n);
        case Kind::RestoreRate:
            return fmt::format("RestoreRate {{ node: {}, original_rate_hz: {} }}", n, debug_float(rate_hz));
        case Kind::Deisolate: return fmt::format("Deisolate({})", n);
    }
    // Reached only for a kind value outside the enum's listed members.
    return {};
}

}  // namespace tavik
