// LogSummary: the one-line text of a message that the Python topic layer hands
// to a node's log for every message it sends or receives on the node's behalf.
//
// A message type defines its own text with a member
//     std::string log_summary() const;
// otherwise the summary is its debug text, a member
//     std::string debug_text() const;
// The summary cannot fail.
#pragma once

#include <concepts>
#include <string>

namespace tavik {

template <class M>
concept HasOwnLogSummary = requires(const M& m) {
    { m.log_summary() } -> std::convertible_to<std::string>;
};

template <class M>
concept HasDebugText = requires(const M& m) {
    { m.debug_text() } -> std::convertible_to<std::string>;
};

template <class M>
    requires HasOwnLogSummary<M> || HasDebugText<M>
std::string log_summary(const M& message) {
    if constexpr (HasOwnLogSummary<M>) {
        return message.log_summary();
    } else {
        return message.debug_text();
    }
}

}  // namespace tavik
