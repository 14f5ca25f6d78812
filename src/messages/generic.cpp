/*
 * Builds, reads back, encodes, decodes and summarises GenericMessage values. with_payload splits a
 * span across the inline and overflow arrays. data, metadata, encode and the summary all read
 * through the *_used clamps, never the raw stored lengths. decode fills a zeroed message part by
 * part, refusing any count above its array and any stored length that differs from the count just
 * read.
 */
#include "messages/generic.hpp"

#include <algorithm>
#include <cstring>
#include <string_view>

#include <fmt/format.h>

#include "messages/payload_render.hpp"
#include "messages/text_field.hpp"

namespace tavik::msg {

static_assert(dense_layout<GenericMessage>());
// Slot copies treat the value as raw bytes with memcpy, which these checks make valid for this
// type.
static_assert(std::is_trivially_copyable_v<GenericMessage> && std::is_standard_layout_v<GenericMessage>);

namespace {

constexpr size_t kSummaryCut = 200;
constexpr size_t kHexBytes = 32;

std::string capacity_text(std::string_view what, uint64_t count, size_t capacity) {
    return fmt::format("generic message: {} count {} exceeds its capacity of {} bytes", what, count, capacity);
}

// One byte sequence of the encoding into the start of `dst`; the rest stays
// zero. Returns the count read.
uint64_t read_part(compact::Reader& r, std::string_view what, uint8_t* dst, size_t capacity) {
    const uint64_t n = r.u64();
    if (!r.ok()) return 0;
    // Refused before copying, since for example a count of 300 for the 256-byte inline array would
    // overrun dst.
    if (n > capacity) {
        r.fail(capacity_text(what, n, capacity));
        return 0;
    }
    r.bytes_raw(dst, static_cast<size_t>(n));
    // Returns 0 after a failed read, so the later length checks and metadata_len see no bytes.
    return r.ok() ? n : 0;
}

void check_length(compact::Reader& r, std::string_view field, uint64_t stored, uint64_t count) {
    // Skipped once the reader has failed, so one failure does not also report a mismatch.
    if (r.ok() && stored != count)
        r.fail(fmt::format("generic message: {} {} disagrees with its byte count {}", field, stored, count));
}

}  // namespace

TResult<GenericMessage> GenericMessage::create(std::span<const uint8_t> payload) {
    // For example 5000 bytes is refused here, where with_payload alone would keep only the first
    // 4096.
    if (payload.size() > kMaxPayload) return err(payload_too_large(payload.size()));
    return with_payload(payload);
}

GenericMessage GenericMessage::with_payload(std::span<const uint8_t> payload) noexcept {
    GenericMessage m{};
    // A 300-byte payload puts 256 bytes inline and the remaining 44 in overflow_data, with lengths
    // 256 and 44.
    const size_t first = std::min(payload.size(), kInlineCapacity);
    if (first != 0) std::memcpy(m.inline_data, payload.data(), first);  // an empty span may hold no pointer
    m.inline_len = static_cast<uint16_t>(first);
    if (payload.size() > kInlineCapacity) {
        const size_t rest = std::min(payload.size() - kInlineCapacity, kOverflowCapacity);
        std::memcpy(m.overflow_data, payload.data() + kInlineCapacity, rest);
        m.overflow_len = static_cast<uint32_t>(rest);
    }
    return m;
}

TavikError GenericMessage::payload_too_large(size_t bytes) {
    return TavikError(
        ValidationError::OutOfRange{"data", "0", std::to_string(kMaxPayload), std::to_string(bytes)});
}

std::vector<uint8_t> GenericMessage::data() const {
    std::vector<uint8_t> out;
    out.reserve(inline_used() + overflow_used());
    out.insert(out.end(), inline_data, inline_data + inline_used());
    out.insert(out.end(), overflow_data, overflow_data + overflow_used());
    return out;
}

std::optional<std::string> GenericMessage::metadata() const {
    const size_t n = metadata_used();
    if (n == 0) return std::nullopt;
    const std::string_view text(reinterpret_cast<const char*>(metadata_bytes), n);
    // Invalid UTF-8 gives nothing, the same as empty metadata, so callers of metadata cannot tell
    // them apart.
    if (!compact::check_utf8(text).valid) return std::nullopt;
    return std::string(text);
}

void GenericMessage::encode(compact::Writer& w) const {
    // The written lengths are the bounded ones, so the encoding is always one
    // that decodes.
    w.byte_string({inline_data, inline_used()});
    // Each length follows its bytes, the order in which decode reads them back.
    w.u16(static_cast<uint16_t>(inline_used()));
    w.byte_string({overflow_data, overflow_used()});
    w.u32(static_cast<uint32_t>(overflow_used()));
    w.byte_string({metadata_bytes, metadata_used()});
}

GenericMessage GenericMessage::decode(compact::Reader& r) {
    GenericMessage m{};
    const uint64_t inline_count = read_part(r, "inline data", m.inline_data, kInlineCapacity);
    m.inline_len = r.u16();
    check_length(r, "inline_len", m.inline_len, inline_count);
    const uint64_t overflow_count = read_part(r, "overflow data", m.overflow_data, kOverflowCapacity);
    m.overflow_len = r.u32();
    check_length(r, "overflow_len", m.overflow_len, overflow_count);
    // No metadata length is encoded; metadata_len is taken from the byte count itself.
    m.metadata_len = static_cast<uint16_t>(read_part(r, "metadata", m.metadata_bytes, kMetadataCapacity));
    return m;
}

std::string GenericMessage::log_summary() const {
    const std::vector<uint8_t> payload = data();
    const size_t total = payload.size();

    if (std::optional<std::string> json = render_payload(payload)) {
        if (json->size() <= kSummaryCut) return std::move(*json);
        // Cut at the last character boundary at or before byte 200.
        size_t cut = kSummaryCut;
        while (cut > 0 && (static_cast<uint8_t>((*json)[cut]) & 0xC0) == 0x80) --cut;
        return fmt::format("{}... ({} bytes total)", std::string_view(*json).substr(0, cut), total);
    }

    std::string hex;
    // At most 32 bytes are shown: a 40-byte binary payload prints 32 hex pairs followed by " ...".
    const size_t shown = std::min(total, kHexBytes);
    for (size_t i = 0; i < shown; ++i) {
        if (i) hex += ' ';
        hex += fmt::format("{:02x}", payload[i]);
    }
    const std::optional<std::string> meta = metadata();
    const char* more = total > kHexBytes ? " ..." : "";
    if (meta) return fmt::format("<{} bytes: {}{}, meta: {}>", total, hex, more, *meta);
    return fmt::format("<{} bytes: {}{}>", total, hex, more);
}

}  // namespace tavik::msg
