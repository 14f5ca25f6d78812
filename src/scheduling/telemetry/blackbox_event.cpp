/*
 * Turns black box records into JSON. EventJson is visited over the event variant and gives each
 * kind its key name plus an object of its fields, in the order they are declared, which
 * ordered_json keeps as inserted. black_box_event_kind keeps only the name from that pair.
 * black_box_record_json nests the fields under the name inside an event object, sets the timestamp
 * and tick beside it, and dumps the result compact or indented.
 */
#include "scheduling/telemetry/blackbox_event.hpp"

#include <nlohmann/json.hpp>

namespace tavik {
namespace {

using Json = nlohmann::ordered_json;

// Kind name and the fields as one JSON object, per kind.
struct EventJson {
    std::pair<std::string_view, Json> operator()(const bbe::SchedulerStart& e) const {
        return {"SchedulerStart", {{"name", e.name}, {"node_count", e.node_count}, {"config", e.config}}};
    }
    std::pair<std::string_view, Json> operator()(const bbe::SchedulerStop& e) const {
        return {"SchedulerStop", {{"reason", e.reason}, {"total_ticks", e.total_ticks}}};
    }
    std::pair<std::string_view, Json> operator()(const bbe::NodeAdded& e) const {
        return {"NodeAdded", {{"name", e.name}, {"order", e.order}}};
    }
    std::pair<std::string_view, Json> operator()(const bbe::NodeTick& e) const {
        return {"NodeTick", {{"name", e.name}, {"duration_us", e.duration_us}, {"success", e.success}}};
    }
    std::pair<std::string_view, Json> operator()(const bbe::NodeError& e) const {
        // Severity is written as its name string, not as its numeric value.
        return {"NodeError",
                {{"name", e.name}, {"error", e.error}, {"severity", std::string(severity_name(e.severity))}}};
    }
    std::pair<std::string_view, Json> operator()(const bbe::DeadlineMiss& e) const {
        return {"DeadlineMiss", {{"name", e.name}, {"deadline_us", e.deadline_us}, {"actual_us", e.actual_us}}};
    }
    std::pair<std::string_view, Json> operator()(const bbe::BudgetViolation& e) const {
        return {"BudgetViolation", {{"name", e.name}, {"budget_us", e.budget_us}, {"actual_us", e.actual_us}}};
    }
    std::pair<std::string_view, Json> operator()(const bbe::LearningComplete& e) const {
        return {"LearningComplete", {{"duration_ms", e.duration_ms}, {"tier_summary", e.tier_summary}}};
    }
    std::pair<std::string_view, Json> operator()(const bbe::EmergencyStop& e) const {
        // Filled key by key so that a kind with one field still yields an object, as the header
        // promises, without relying on how a one-pair braced list is read.
        Json j = Json::object();
        j["reason"] = e.reason;
        return {"EmergencyStop", std::move(j)};
    }
    std::pair<std::string_view, Json> operator()(const bbe::NetPeerDiscovered& e) const {
        return {"NetPeerDiscovered", {{"peer_addr", e.peer_addr}, {"topic_count", e.topic_count}}};
    }
    std::pair<std::string_view, Json> operator()(const bbe::NetPeerLost& e) const {
        return {"NetPeerLost", {{"peer_addr", e.peer_addr}, {"reason", e.reason}}};
    }
    std::pair<std::string_view, Json> operator()(const bbe::NetReplicationStarted& e) const {
        Json j = Json::object();
        j["peer_count"] = e.peer_count;
        return {"NetReplicationStarted", std::move(j)};
    }
    std::pair<std::string_view, Json> operator()(const bbe::NetImportRejected& e) const {
        return {"NetImportRejected", {{"topic", e.topic}, {"peer_addr", e.peer_addr}}};
    }
    std::pair<std::string_view, Json> operator()(const bbe::Custom& e) const {
        return {"Custom", {{"category", e.category}, {"message", e.message}}};
    }
};

}  // namespace

// Builds the field object too, then keeps only the kind name.
std::string_view black_box_event_kind(const BlackBoxEvent& event) { return std::visit(EventJson{}, event).first; }

std::string black_box_record_json(const BlackBoxRecord& record, int indent) {
    auto [kind, fields] = std::visit(EventJson{}, record.event);
    Json event = Json::object();
    // A NodeTick for "cam" lasting 1500 us that succeeded, recorded at tick 7, becomes
    // {"timestamp_us":…,"tick":7,"event":{"NodeTick":{"name":"cam","duration_us":1500,"success":true}}}.
    event[std::string(kind)] = std::move(fields);
    Json j = Json::object();
    j["timestamp_us"] = record.timestamp_us;
    j["tick"] = record.tick;
    j["event"] = std::move(event);
    // An indent of -1 gives one compact line for the log; 2 gives the indented element for the
    // dump. Because ensure_ascii is false, non-ASCII text is kept as it is, and the replace
    // handler swaps invalid UTF-8 bytes for U+FFFD instead of throwing.
    return j.dump(indent, ' ', false, Json::error_handler_t::replace);
}

}  // namespace tavik
