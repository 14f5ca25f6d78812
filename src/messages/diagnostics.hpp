// Diagnostics and safety records: heartbeats, status lines, the emergency
// stop, resource figures, key-value reports and the safety system's state.
// Flags are u8 (1 set, 0 clear; any non-zero byte reads as set); text fields
// hold UTF-8 up to the first zero byte. Padding bytes are declared members
// (pad*_), zero in every record built here, never encoded or printed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "messages/record.hpp"

namespace tavik::msg {

struct Heartbeat {
    uint8_t node_name[32]{};  // text field
    uint32_t node_id{};
    uint8_t pad0_[4]{};
    uint64_t sequence{};
    uint8_t alive{};  // flag
    uint8_t pad1_[7]{};
    double uptime{};  // seconds since the sender started
    uint64_t timestamp_ns{};

    // node_name by the lossy reading.
    std::string name() const;

    TAVIK_RECORD(Heartbeat)
    static constexpr auto fields() {
        return std::tuple{TAVIK_FIELD(node_name), TAVIK_FIELD(node_id), TAVIK_PAD(pad0_),  TAVIK_FIELD(sequence),
                          TAVIK_FIELD(alive),     TAVIK_PAD(pad1_),     TAVIK_FIELD(uptime), TAVIK_FIELD(timestamp_ns)};
    }
};

struct DiagnosticStatus {
    static constexpr uint8_t kOk = 0;
    static constexpr uint8_t kWarn = 1;
    static constexpr uint8_t kError = 2;
    static constexpr uint8_t kFatal = 3;

    uint8_t level{};
    uint8_t pad0_[3]{};
    uint32_t code{};
    uint8_t message[128]{};   // text field
    uint8_t component[32]{};  // text field
    uint64_t timestamp_ns{};

    // component by the lossy reading.
    std::string component_str() const;

    TAVIK_RECORD(DiagnosticStatus)
    static constexpr auto fields() {
        return std::tuple{TAVIK_FIELD(level),     TAVIK_PAD(pad0_),          TAVIK_FIELD(code), TAVIK_FIELD(message),
                          TAVIK_FIELD(component), TAVIK_FIELD(timestamp_ns)};
    }
};

struct EmergencyStop {
    uint8_t engaged{};     // flag: 1 engage, 0 release
    uint8_t reason[64]{};  // text field
    uint8_t source[32]{};  // text field
    uint8_t auto_reset{};  // flag
    uint8_t pad0_[6]{};
    uint64_t timestamp_ns{};

    TAVIK_RECORD(EmergencyStop)
    static constexpr auto fields() {
        return std::tuple{TAVIK_FIELD(engaged),    TAVIK_FIELD(reason), TAVIK_FIELD(source),
                          TAVIK_FIELD(auto_reset), TAVIK_PAD(pad0_),    TAVIK_FIELD(timestamp_ns)};
    }
};

struct ResourceUsage {
    float cpu_percent{};
    uint8_t pad0_[4]{};
    uint64_t memory_bytes{};
    float memory_percent{};
    uint8_t pad1_[4]{};
    uint64_t disk_bytes{};
    float disk_percent{};
    uint8_t pad2_[4]{};
    uint64_t network_tx_bytes{};
    uint64_t network_rx_bytes{};
    float temperature{};
    uint32_t thread_count{};
    uint64_t timestamp_ns{};

    TAVIK_RECORD(ResourceUsage)
    static constexpr auto fields() {
        return std::tuple{TAVIK_FIELD(cpu_percent),      TAVIK_PAD(pad0_),
                          TAVIK_FIELD(memory_bytes),     TAVIK_FIELD(memory_percent),
                          TAVIK_PAD(pad1_),              TAVIK_FIELD(disk_bytes),
                          TAVIK_FIELD(disk_percent),     TAVIK_PAD(pad2_),
                          TAVIK_FIELD(network_tx_bytes), TAVIK_FIELD(network_rx_bytes),
                          TAVIK_FIELD(temperature),      TAVIK_FIELD(thread_count),
                          TAVIK_FIELD(timestamp_ns)};
    }
};

// One key-value pair; bytes only, so it may lie at any address.
struct DiagnosticValue {
    static constexpr uint8_t kText = 0;
    static constexpr uint8_t kInteger = 1;
    static constexpr uint8_t kFloat = 2;
    static constexpr uint8_t kBoolean = 3;

    uint8_t key[32]{};    // text field
    uint8_t value[64]{};  // text field: the value as text
    uint8_t value_type{};  // 0 text, 1 integer, 2 floating-point, 3 boolean

    // An integer value: the key cut to 31 bytes, the value in decimal.
    static DiagnosticValue from_int(std::string_view key, int64_t value);

    TAVIK_RECORD(DiagnosticValue)
    static constexpr auto fields() {
        return std::tuple{TAVIK_FIELD(key), TAVIK_FIELD(value), TAVIK_FIELD(value_type)};
    }
};

struct DiagnosticReport {
    static constexpr size_t kMaxValues = 16;

    uint8_t component[32]{};  // text field
    DiagnosticValue values[kMaxValues]{};
    uint8_t value_count{};  // entries of `values` in use; not checked, bound it by 16
    uint8_t level{};
    uint8_t pad0_[6]{};
    uint64_t timestamp_ns{};

    TAVIK_RECORD(DiagnosticReport)
    static constexpr auto fields() {
        return std::tuple{TAVIK_FIELD(component), TAVIK_FIELD(values), TAVIK_FIELD(value_count),
                          TAVIK_FIELD(level),     TAVIK_PAD(pad0_),    TAVIK_FIELD(timestamp_ns)};
    }
};

// A node's execution figures; no timestamp_ns.
struct NodeHeartbeat {
    uint8_t state{};
    uint8_t health{};
    uint8_t pad0_[6]{};
    uint64_t tick_count{};
    uint32_t target_rate_hz{};
    uint32_t actual_rate_hz{};
    uint32_t error_count{};
    uint8_t pad1_[4]{};
    uint64_t last_tick_timestamp{};
    uint64_t heartbeat_timestamp{};  // whole seconds since the UNIX epoch

    TAVIK_RECORD(NodeHeartbeat)
    static constexpr auto fields() {
        return std::tuple{TAVIK_FIELD(state),          TAVIK_FIELD(health),         TAVIK_PAD(pad0_),
                          TAVIK_FIELD(tick_count),     TAVIK_FIELD(target_rate_hz), TAVIK_FIELD(actual_rate_hz),
                          TAVIK_FIELD(error_count),    TAVIK_PAD(pad1_),            TAVIK_FIELD(last_tick_timestamp),
                          TAVIK_FIELD(heartbeat_timestamp)};
    }
};

struct SafetyStatus {
    uint8_t enabled{};        // flag
    uint8_t estop_engaged{};  // flag
    uint8_t watchdog_ok{};    // flag
    uint8_t limits_ok{};      // flag
    uint8_t comms_ok{};       // flag
    uint8_t mode{};
    uint8_t pad0_[2]{};
    uint32_t fault_code{};  // 0 none
    uint8_t pad1_[4]{};
    uint64_t timestamp_ns{};

    // Enabled, watchdogs, limits and communication fine, no emergency stop
    // and no fault.
    bool is_safe() const noexcept {
        return enabled && watchdog_ok && limits_ok && comms_ok && !estop_engaged && fault_code == 0;
    }

    TAVIK_RECORD(SafetyStatus)
    static constexpr auto fields() {
        return std::tuple{TAVIK_FIELD(enabled),   TAVIK_FIELD(estop_engaged), TAVIK_FIELD(watchdog_ok),
                          TAVIK_FIELD(limits_ok), TAVIK_FIELD(comms_ok),      TAVIK_FIELD(mode),
                          TAVIK_PAD(pad0_),       TAVIK_FIELD(fault_code),    TAVIK_PAD(pad1_),
                          TAVIK_FIELD(timestamp_ns)};
    }
};

static_assert(offsetof(Heartbeat, node_id) == 32 && offsetof(Heartbeat, sequence) == 40 &&
              offsetof(Heartbeat, alive) == 48 && offsetof(Heartbeat, uptime) == 56 &&
              offsetof(Heartbeat, timestamp_ns) == 64);
static_assert(offsetof(DiagnosticStatus, code) == 4 && offsetof(DiagnosticStatus, message) == 8 &&
              offsetof(DiagnosticStatus, component) == 136 && offsetof(DiagnosticStatus, timestamp_ns) == 168);
static_assert(offsetof(EmergencyStop, reason) == 1 && offsetof(EmergencyStop, source) == 65 &&
              offsetof(EmergencyStop, auto_reset) == 97 && offsetof(EmergencyStop, timestamp_ns) == 104);
static_assert(offsetof(ResourceUsage, memory_bytes) == 8 && offsetof(ResourceUsage, memory_percent) == 16 &&
              offsetof(ResourceUsage, disk_bytes) == 24 && offsetof(ResourceUsage, disk_percent) == 32 &&
              offsetof(ResourceUsage, network_tx_bytes) == 40 && offsetof(ResourceUsage, network_rx_bytes) == 48 &&
              offsetof(ResourceUsage, temperature) == 56 && offsetof(ResourceUsage, thread_count) == 60 &&
              offsetof(ResourceUsage, timestamp_ns) == 64);
static_assert(offsetof(DiagnosticValue, value) == 32 && offsetof(DiagnosticValue, value_type) == 96);
static_assert(offsetof(DiagnosticReport, values) == 32 && offsetof(DiagnosticReport, value_count) == 1584 &&
              offsetof(DiagnosticReport, level) == 1585 && offsetof(DiagnosticReport, timestamp_ns) == 1592);
static_assert(offsetof(NodeHeartbeat, tick_count) == 8 && offsetof(NodeHeartbeat, target_rate_hz) == 16 &&
              offsetof(NodeHeartbeat, actual_rate_hz) == 20 && offsetof(NodeHeartbeat, error_count) == 24 &&
              offsetof(NodeHeartbeat, last_tick_timestamp) == 32 && offsetof(NodeHeartbeat, heartbeat_timestamp) == 40);
static_assert(offsetof(SafetyStatus, mode) == 5 && offsetof(SafetyStatus, fault_code) == 8 &&
              offsetof(SafetyStatus, timestamp_ns) == 16);

}  // namespace tavik::msg
