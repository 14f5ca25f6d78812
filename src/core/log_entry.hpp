// LogEntry: one entry of the shared log rings, and its compact encoding.
//
// Entries come from the core logger (Info, Warning, Error, Debug) and from the
// content logging of topics (Publish, Subscribe with the topic name and the
// transfer time). The field order and the encoding (compact encoding: texts as
// u64 count and UTF-8 bytes, the topic as a one-byte tag then the text, the
// log type as its u32 value) are an external format read by outside tools.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/compact.hpp"
#include "sys/result.hpp"

namespace tavik {

enum class LogType : uint32_t { Publish = 0, Subscribe = 1, Info = 2, Warning = 3, Error = 4, Debug = 5 };
inline constexpr uint32_t kLogTypeCount = 6;

struct LogEntry {
    std::string timestamp;  // local time, "%H:%M:%S%.3f"
    uint64_t tick_number = 0;
    std::string node_name;
    LogType log_type = LogType::Info;
    std::optional<std::string> topic;
    std::string message;
    uint64_t tick_us = 0;  // microseconds since the node's tick started, 0 outside a tick
    uint64_t ipc_ns = 0;   // transfer time of a publish or subscribe, 0 otherwise

    bool operator==(const LogEntry&) const = default;
};

// Byte limits applied before an entry is stored in a ring slot. With them the
// largest encoding is 501 bytes, inside the 504-byte slot payload.
inline constexpr size_t kTimestampLimit = 32;
inline constexpr size_t kNodeNameLimit = 64;
inline constexpr size_t kTopicLimit = 64;
inline constexpr size_t kMessageLimit = 280;

// The local time of day now, "HH:MM:SS.mmm" (for example 14:03:27.123).
std::string local_timestamp();

// `text` when it is at most `limit` bytes; otherwise its longest prefix that
// ends on a character boundary at or before limit - 3, followed by "...".
std::string cut_text(std::string_view text, size_t limit);

// `text` with every invalid UTF-8 sequence replaced by U+FFFD, so that the
// stored entry always decodes.
std::string valid_utf8(std::string_view text);

// Makes every text valid UTF-8 and cuts it to its limit.
void shorten_for_ring(LogEntry& entry);

void encode(const LogEntry& entry, compact::Writer& w);
[[nodiscard]] Result<LogEntry, compact::DecodeError> decode_log_entry(compact::Reader& r);

}  // namespace tavik
