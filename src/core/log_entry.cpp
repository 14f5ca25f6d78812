#include "core/log_entry.hpp"

#include <fmt/format.h>
#include <time.h>

#include <cstring>

namespace tavik {

namespace {
// Where cut_text cuts a text longer than `limit`.
size_t cut_point(std::string_view text, size_t limit) {
    // Steps back over continuation bytes (10xxxxxx) to a character start.
    size_t end = limit >= 3 ? limit - 3 : 0;
    while (end > 0 && (static_cast<uint8_t>(text[end]) & 0xC0) == 0x80) --end;
    return end;
}

// UTF-8 check with a fast path for ASCII, eight bytes at a time: log texts
// are nearly always ASCII and this runs on every push.
bool valid_utf8_text(std::string_view t) {
    size_t i = 0;
    for (; i + 8 <= t.size(); i += 8) {
        uint64_t word;
        std::memcpy(&word, t.data() + i, 8);
        if (word & 0x8080808080808080ull) return compact::check_utf8(t).valid;
    }
    for (; i < t.size(); ++i)
        if (static_cast<uint8_t>(t[i]) & 0x80) return compact::check_utf8(t).valid;
    return true;
}

}  // namespace

std::string local_timestamp() {
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    tm local{};
    ::localtime_r(&ts.tv_sec, &local);
    return fmt::format("{:02}:{:02}:{:02}.{:03}", local.tm_hour, local.tm_min, local.tm_sec, ts.tv_nsec / 1'000'000);
}

std::string cut_text(std::string_view text, size_t limit) {
    if (text.size() <= limit) return std::string(text);
    std::string out(text.substr(0, cut_point(text, limit)));
    out += "...";
    return out;
}

std::string valid_utf8(std::string_view text) {
    compact::Utf8Check check = compact::check_utf8(text);
    if (check.valid) return std::string(text);
    std::string out;
    out.reserve(text.size() + 2);
    while (!check.valid) {
        out.append(text.substr(0, check.valid_up_to));
        out.append("\xEF\xBF\xBD");  // U+FFFD
        size_t skip = check.error_len.value_or(text.size() - check.valid_up_to);
        text.remove_prefix(check.valid_up_to + skip);
        check = compact::check_utf8(text);
    }
    out.append(text);
    return out;
}

namespace {

// In place, and without allocating in the common cases (a valid text, short
// or cut): only the kept prefix needs to be valid UTF-8.
void shorten(std::string& s, size_t limit) {
    if (s.size() <= limit) {
        if (!valid_utf8_text(s)) s = cut_text(valid_utf8(s), limit);
        return;
    }
    size_t end = cut_point(s, limit);
    if (!valid_utf8_text(std::string_view(s).substr(0, end))) {
        s = cut_text(valid_utf8(s), limit);
        return;
    }
    s.resize(end);
    s.append("...");
}

}  // namespace

void shorten_for_ring(LogEntry& e) {
    shorten(e.node_name, kNodeNameLimit);
    shorten(e.timestamp, kTimestampLimit);
    if (e.topic) shorten(*e.topic, kTopicLimit);
    shorten(e.message, kMessageLimit);
}

void encode(const LogEntry& e, compact::Writer& w) {
    w.string(e.timestamp);
    w.u64(e.tick_number);
    w.string(e.node_name);
    w.variant(static_cast<uint32_t>(e.log_type));
    w.tag(e.topic.has_value());
    if (e.topic) w.string(*e.topic);
    w.string(e.message);
    w.u64(e.tick_us);
    w.u64(e.ipc_ns);
}

Result<LogEntry, compact::DecodeError> decode_log_entry(compact::Reader& r) {
    LogEntry e;
    e.timestamp = r.string();
    e.tick_number = r.u64();
    e.node_name = r.string();
    e.log_type = static_cast<LogType>(r.variant(kLogTypeCount));
    if (r.tag()) e.topic = r.string();
    e.message = r.string();
    e.tick_us = r.u64();
    e.ipc_ns = r.u64();
    if (!r.ok()) return err(*r.error());
    return e;
}

}  // namespace tavik
