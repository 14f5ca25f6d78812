#include "scheduling/telemetry_sink.hpp"

namespace tavik {

// Telemetry export is not part of this build yet: a run exports nothing.
std::shared_ptr<TelemetrySink> TelemetrySink::create(std::string_view, uint64_t, std::string_view) { return nullptr; }

}  // namespace tavik
