// Telemetry values: a metric's value, a named metric with its labels, and the
// snapshot of every stored metric that an export sends.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <variant>
#include <vector>

#include "sys/result.hpp"

namespace tavik {

struct MetricValue {
    struct Counter { uint64_t value = 0; };
    struct Gauge { double value = 0.0; };
    struct Histogram { std::vector<double> values; };
    struct Text { std::string value; };

    std::variant<Counter, Gauge, Histogram, Text> v;

    static MetricValue counter(uint64_t x) { return {Counter{x}}; }
    static MetricValue gauge(double x) { return {Gauge{x}}; }
    static MetricValue histogram(std::vector<double> xs) { return {Histogram{std::move(xs)}}; }
    static MetricValue text(std::string s) { return {Text{std::move(s)}}; }
};

// Debug form as the console block prints it: Counter(42), Gauge(3.0),
// Gauge(NaN), Histogram([1.0, 2.5]), Text("idle").
std::string metric_value_debug(const MetricValue& value);

using MetricLabels = std::map<std::string, std::string>;

struct Metric {
    std::string name;
    MetricValue value;
    MetricLabels labels;
    uint64_t timestamp_secs = 0;  // wall-clock seconds when recorded
};

struct TelemetrySnapshot {
    uint64_t timestamp_secs = 0;  // wall-clock seconds at export
    std::string scheduler_name;
    double uptime_secs = 0.0;     // monotonic seconds since the manager was made
    std::vector<Metric> metrics;
};

// The snapshot as JSON: compact (datagram, HTTP body) or indented by two
// spaces per level (file), members in declaration order. Non-finite floats
// are null; text that is not UTF-8 has its bad bytes replaced by U+FFFD.
// The error is the writer's message.
Result<std::string, std::string> snapshot_json(const TelemetrySnapshot& snapshot, bool indented);

}  // namespace tavik
