// Capturing a failure thrown by node code.
//
// Node code (a tick, an init, a safing call) fails by throwing. The runtime
// calls it through catch_panic, which never lets the exception escape: it
// returns the failure's payload instead. A payload is text when the thrown
// value carries one (any std::exception, whose what() is the text) and
// opaque otherwise.
#pragma once

#include <optional>
#include <string>
#include <utility>

namespace tavik {

struct PanicPayload {
    std::optional<std::string> text;  // empty for a thrown value without text

    // "Node panicked: <text>" or "Node panicked with unknown error".
    std::string node_message() const;
};

// The payload of the exception being handled; call only inside a catch block.
PanicPayload current_panic_payload() noexcept;

// Calls `fn`; returns nothing when it returned, the payload when it threw.
// A result of `fn` is discarded: capture it in the callable when it matters.
template <class F>
std::optional<PanicPayload> catch_panic(F&& fn) noexcept {
    try {
        std::forward<F>(fn)();
        return std::nullopt;
    } catch (...) {
        return current_panic_payload();
    }
}

}  // namespace tavik
