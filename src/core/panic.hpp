// Capturing a failure thrown by node code.
//
// Node code (a tick, an init, a safing call) fails by throwing. The runtime
// calls it through catch_panic, which never lets the exception escape: it
// returns the failure's payload instead. A payload is text when the thrown
// value carries one (any std::exception, whose what() is the text) and
// opaque otherwise.
//
// Every capture is also shown to the process's panic observer, when one is
// set (the scheduler's crash reporter), on the failing thread, before
// catch_panic returns.
#pragma once

#include <optional>
#include <source_location>
#include <stdexcept>
#include <string>
#include <utility>

namespace tavik {

// A failure of node code that knows where in that code it happened (a node
// written in Python: the file and line its exception came from). A capture
// then carries that place instead of only the place of the capture.
class NodeCodeFailure : public std::runtime_error {
public:
    NodeCodeFailure(const std::string& text, std::string location)
        : std::runtime_error(text), location_(std::move(location)) {}
    const std::string& location() const noexcept { return location_; }

private:
    std::string location_;
};

struct PanicPayload {
    std::optional<std::string> text;      // empty for a thrown value without text
    std::optional<std::string> location;  // where in node code, for a NodeCodeFailure

    // "Node panicked: <text>" or "Node panicked with unknown error".
    std::string node_message() const;
};

// Sees every captured failure: its payload and where it was captured. It runs
// on the failing thread and must neither throw nor block.
using PanicObserver = void (*)(const PanicPayload& payload, const std::source_location& where) noexcept;

// Replaces the observer (nullptr: none); returns the previous one.
PanicObserver set_panic_observer(PanicObserver observer) noexcept;

// The payload of the exception being handled, shown to the observer as
// captured at `where`; call only inside a catch block.
PanicPayload current_panic_payload(const std::source_location& where = std::source_location::current()) noexcept;

// Calls `fn`; returns nothing when it returned, the payload when it threw.
// A result of `fn` is discarded: capture it in the callable when it matters.
template <class F>
std::optional<PanicPayload> catch_panic(F&& fn, const std::source_location& where = std::source_location::current()) noexcept {
    try {
        std::forward<F>(fn)();
        return std::nullopt;
    } catch (...) {
        return current_panic_payload(where);
    }
}

}  // namespace tavik
