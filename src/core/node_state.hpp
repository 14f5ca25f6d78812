// NodeState: the lifecycle of one node.
//
// Uninitialized -> Initializing -> Running -> Stopping -> Stopped, or Error /
// Crashed carrying a text. Two states are equal when their kinds are equal
// and, for Error and Crashed, their texts too.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tavik {

class NodeState {
public:
    enum class Kind : uint8_t { Uninitialized, Initializing, Running, Stopping, Stopped, Error, Crashed };

    NodeState(Kind kind = Kind::Uninitialized) : kind_(kind) {}  // NOLINT: a kind is a state
    static NodeState error(std::string text) { return NodeState(Kind::Error, std::move(text)); }
    static NodeState crashed(std::string text) { return NodeState(Kind::Crashed, std::move(text)); }

    Kind kind() const noexcept { return kind_; }
    // The text of Error and Crashed; empty for the other kinds.
    const std::string& text() const noexcept { return text_; }

    // "Uninitialized", ..., "Error: <text>", "Crashed: <text>".
    std::string to_string() const;

    bool operator==(const NodeState& o) const noexcept { return kind_ == o.kind_ && text_ == o.text_; }

private:
    NodeState(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

    Kind kind_;
    std::string text_;
};

}  // namespace tavik
