// BlackBoxRecord: one event of a scheduler run as the black box stores it,
// and its JSON form (one compact line in "blackbox.wal", an element of the
// "events" array in "blackbox.json").
//
// JSON of a record: {"timestamp_us":..,"tick":..,"event":{"<Kind>":{<fields>}}}
// with the fields in declaration order under the names below; a kind with a
// single field still has its inner object.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "core/error.hpp"

namespace tavik {

namespace bbe {
struct SchedulerStart { std::string name; uint64_t node_count = 0; std::string config; };
struct SchedulerStop { std::string reason; uint64_t total_ticks = 0; };
struct NodeAdded { std::string name; uint32_t order = 0; };
struct NodeTick { std::string name; uint64_t duration_us = 0; bool success = false; };
struct NodeError { std::string name; std::string error; Severity severity = Severity::Permanent; };
struct DeadlineMiss { std::string name; uint64_t deadline_us = 0; uint64_t actual_us = 0; };
struct BudgetViolation { std::string name; uint64_t budget_us = 0; uint64_t actual_us = 0; };
struct LearningComplete { uint64_t duration_ms = 0; std::string tier_summary; };
struct EmergencyStop { std::string reason; };
struct NetPeerDiscovered { std::string peer_addr; uint64_t topic_count = 0; };
struct NetPeerLost { std::string peer_addr; std::string reason; };
struct NetReplicationStarted { uint64_t peer_count = 0; };
struct NetImportRejected { std::string topic; std::string peer_addr; };
struct Custom { std::string category; std::string message; };
}  // namespace bbe

using BlackBoxEvent =
    std::variant<bbe::SchedulerStart, bbe::SchedulerStop, bbe::NodeAdded, bbe::NodeTick, bbe::NodeError,
                 bbe::DeadlineMiss, bbe::BudgetViolation, bbe::LearningComplete, bbe::EmergencyStop,
                 bbe::NetPeerDiscovered, bbe::NetPeerLost, bbe::NetReplicationStarted, bbe::NetImportRejected,
                 bbe::Custom>;

// The kind's name as the JSON key ("SchedulerStart", ...).
std::string_view black_box_event_kind(const BlackBoxEvent& event);

struct BlackBoxRecord {
    uint64_t timestamp_us = 0;  // wall clock, 0 before the epoch
    uint64_t tick = 0;          // the black box's tick counter when recorded
    BlackBoxEvent event;
};

// The record as JSON: compact (indent < 0) or indented by `indent` spaces per
// level. Text that is not UTF-8 has its bad bytes replaced by U+FFFD.
std::string black_box_record_json(const BlackBoxRecord& record, int indent = -1);

}  // namespace tavik
