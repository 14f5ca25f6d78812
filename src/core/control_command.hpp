// ControlCommand: the payload of a scheduler's control topic "tavik.ctl.<name>".
//
// Anyone who can open the topic may publish commands; the scheduler drains it
// once per cycle. The variants, in encoding order: Pause(node), Resume(node),
// SetNodeRate(name, rate_hz), Stop, Reserved.
//
// Compact encoding: u32 variant index; Pause/Resume add the node name (u64
// length + UTF-8 bytes); SetNodeRate adds the name and rate_hz as an f64;
// Stop/Reserved are the index alone. Bytes after a complete value are ignored.
//
// On a topic it is a serialized type whose record is declared as 32 bytes with
// alignment 8 (the values written into a topic header's type size and
// alignment), short type name "ControlCommand".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "core/compact.hpp"

namespace tavik {

struct ControlCommand {
    struct Pause {
        std::string node;
        bool operator==(const Pause&) const = default;
    };
    struct Resume {
        std::string node;
        bool operator==(const Resume&) const = default;
    };
    struct SetNodeRate {
        std::string name;
        double rate_hz = 0.0;
        bool operator==(const SetNodeRate&) const = default;
    };
    struct Stop {
        bool operator==(const Stop&) const = default;
    };
    struct Reserved {
        bool operator==(const Reserved&) const = default;
    };

    using Value = std::variant<Pause, Resume, SetNodeRate, Stop, Reserved>;
    Value value;

    // Per-type constants of a topic payload.
    static constexpr std::string_view kTypePath = "tavik::scheduling::ControlCommand";
    static constexpr bool kSerialized = true;
    static constexpr uint32_t kRecordSize = 32;
    static constexpr uint32_t kRecordAlign = 8;
    static constexpr uint32_t kVariantCount = 5;

    static ControlCommand pause(std::string node) { return {Pause{std::move(node)}}; }
    static ControlCommand resume(std::string node) { return {Resume{std::move(node)}}; }
    static ControlCommand set_node_rate(std::string name, double rate_hz) {
        return {SetNodeRate{std::move(name), rate_hz}};
    }
    static ControlCommand stop() { return {Stop{}}; }
    static ControlCommand reserved() { return {Reserved{}}; }

    // Appends the compact encoding.
    void encode(compact::Writer& w) const;
    // Reads one value; on failure the reader holds the error (index out of
    // range, early end, invalid UTF-8) and the result is meaningless.
    static ControlCommand decode(compact::Reader& r);

    bool operator==(const ControlCommand&) const = default;
};

}  // namespace tavik
