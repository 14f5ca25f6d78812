// TelemetrySink: the metrics a scheduler run exports (counters and gauges
// with optional labels) and the export itself.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tavik {

class TelemetrySink {
public:
    using Labels = std::map<std::string, std::string>;

    virtual ~TelemetrySink() = default;

    // A manager exporting to `endpoint` every `interval_ms`; nothing when
    // this build has no telemetry.
    static std::shared_ptr<TelemetrySink> create(std::string_view endpoint, uint64_t interval_ms,
                                                 std::string_view scheduler_name);

    virtual void record_counter(std::string_view name, uint64_t value, const Labels& labels = {}) = 0;
    virtual void record_gauge(std::string_view name, double value, const Labels& labels = {}) = 0;
    // True once the export interval has passed since the last export.
    virtual bool should_export() = 0;
    // Exports a snapshot now; the error text when it failed.
    virtual std::optional<std::string> export_now() = 0;
};

}  // namespace tavik
