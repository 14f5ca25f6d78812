#include "core/panic.hpp"

#include <exception>

namespace tavik {

std::string PanicPayload::node_message() const {
    return text ? "Node panicked: " + *text : std::string("Node panicked with unknown error");
}

PanicPayload current_panic_payload() noexcept {
    try {
        throw;
    } catch (const std::exception& e) {
        try {
            return PanicPayload{std::string(e.what())};
        } catch (...) {
            return PanicPayload{};
        }
    } catch (...) {
        return PanicPayload{};
    }
}

}  // namespace tavik
