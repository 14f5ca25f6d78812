/*
 * Renders metric values as text for the console and snapshots as JSON for export. snapshot_json
 * builds an ordered_json document, so keys keep insertion order, and value_json tags each value
 * with its kind, as in {"Counter": 5}. metric_value_debug gives the text form printed by the
 * stdout export.
 */
#include "scheduling/telemetry/telemetry_snapshot.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "core/format.hpp"

namespace tavik {
namespace {

using Json = nlohmann::ordered_json;

// Merges several lambdas into one visitor so that std::visit sees one overload per MetricValue
// alternative.
template <class... F>
struct Overload : F... {
    using F::operator()...;
};

// Each alternative becomes a one-key object named by its kind; a histogram's values become a JSON
// array.
Json value_json(const MetricValue& value) {
    return std::visit(
        Overload{
            [](const MetricValue::Counter& c) { return Json{{"Counter", c.value}}; },
            [](const MetricValue::Gauge& g) { return Json{{"Gauge", g.value}}; },
            [](const MetricValue::Histogram& h) { return Json{{"Histogram", h.values}}; },
            [](const MetricValue::Text& t) { return Json{{"Text", t.value}}; },
        },
        value.v);
}

}  // namespace

std::string metric_value_debug(const MetricValue& value) {
    return std::visit(Overload{
                          [](const MetricValue::Counter& c) { return fmt::format("Counter({})", c.value); },
                          [](const MetricValue::Gauge& g) { return fmt::format("Gauge({})", debug_float(g.value)); },
                          [](const MetricValue::Histogram& h) {
                              // Values are joined by ", " inside the brackets, so three values
                              // print as "Histogram([a, b, c])", and an empty histogram prints as
                              // "Histogram([])".
                              std::string out = "Histogram([";
                              for (size_t i = 0; i < h.values.size(); ++i) {
                                  if (i) out += ", ";
                                  out += debug_float(h.values[i]);
                              }
                              return out + "])";
                          },
                          [](const MetricValue::Text& t) { return fmt::format("Text({})", debug_string(t.value)); },
                      },
                      value.v);
}

Result<std::string, std::string> snapshot_json(const TelemetrySnapshot& snapshot, bool indented) {
    try {
        Json metrics = Json::array();
        for (const auto& m : snapshot.metrics) {
            Json labels = Json::object();
            for (const auto& [k, val] : m.labels) labels[k] = val;
            metrics.push_back(Json{{"name", m.name},
                                   {"value", value_json(m.value)},
                                   {"labels", std::move(labels)},
                                   {"timestamp_secs", m.timestamp_secs}});
        }
        Json doc{{"timestamp_secs", snapshot.timestamp_secs},
                 {"scheduler_name", snapshot.scheduler_name},
                 {"uptime_secs", snapshot.uptime_secs},
                 {"metrics", std::move(metrics)}};
        // An indent of 2 is used for files and -1, compact, for network exports. ASCII escaping is
        // off, and invalid UTF-8 is replaced with U+FFFD instead of throwing.
        return doc.dump(indented ? 2 : -1, ' ', false, Json::error_handler_t::replace);
    } catch (const std::exception& e) {
        return err(std::string(e.what()));
    }
}

}  // namespace tavik
