#include "messages/diagnostics.hpp"

#include "messages/text_field.hpp"

namespace tavik::msg {

TAVIK_DEFINE_RECORD_OPS(Heartbeat)
TAVIK_DEFINE_RECORD_OPS(DiagnosticStatus)
TAVIK_DEFINE_RECORD_OPS(EmergencyStop)
TAVIK_DEFINE_RECORD_OPS(ResourceUsage)
TAVIK_DEFINE_RECORD_OPS(DiagnosticValue)
TAVIK_DEFINE_RECORD_OPS(DiagnosticReport)
TAVIK_DEFINE_RECORD_OPS(NodeHeartbeat)
TAVIK_DEFINE_RECORD_OPS(SafetyStatus)

std::string Heartbeat::name() const { return read_text_lossy(node_name); }

std::string DiagnosticStatus::component_str() const { return read_text_lossy(component); }

DiagnosticValue DiagnosticValue::from_int(std::string_view key, int64_t value) {
    DiagnosticValue v{};
    write_text(v.key, key);
    // std::to_string prints the most negative value as "-9223372036854775808"
    // (20 bytes), well within the 63 a text of 64 bytes can hold.
    write_text(v.value, std::to_string(value));
    v.value_type = kInteger;
    return v;
}

}  // namespace tavik::msg
