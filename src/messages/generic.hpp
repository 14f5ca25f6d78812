// GenericMessage: a fixed-size container for payloads without a message type
// of their own (up to 4096 payload bytes and 256 metadata bytes), so that any
// payload uses the one-copy fixed-layout topic path.
//
// The payload is the used part of inline_data followed by the used part of
// overflow_data. The stored lengths come from shared memory and may have been
// written by another program: every reader here clamps them to their arrays'
// capacities, and decoding refuses counts above them.
//
// Compact encoding, five items: inline bytes (u64 count + bytes), inline_len
// (u16), overflow bytes (u64 count + bytes), overflow_len (u32), metadata
// bytes (u64 count + bytes); 30 bytes plus the three used lengths.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "messages/record.hpp"

namespace tavik::msg {

struct GenericMessage {
    static constexpr size_t kInlineCapacity = 256;
    static constexpr size_t kOverflowCapacity = 3840;
    static constexpr size_t kMaxPayload = kInlineCapacity + kOverflowCapacity;  // 4096
    static constexpr size_t kMetadataCapacity = 256;

    uint8_t inline_data[kInlineCapacity]{};
    uint16_t inline_len{};
    uint8_t overflow_data[kOverflowCapacity]{};
    uint8_t pad0_[2]{};
    uint32_t overflow_len{};
    uint8_t metadata_bytes[kMetadataCapacity]{};  // UTF-8, no terminator
    uint16_t metadata_len{};
    uint8_t pad1_[2]{};

    using Self = GenericMessage;
    static constexpr MessageId kId = MessageId::GenericMessage;
    static constexpr std::string_view kTypePath = catalogue_entry(kId).type_path;

    // A message holding `payload` (no metadata); a payload above 4096 bytes
    // is refused with an out-of-range error for the field "data".
    static TResult<GenericMessage> create(std::span<const uint8_t> payload);
    // The error of a payload of `bytes` bytes, above 4096.
    static TavikError payload_too_large(size_t bytes);
    // A message holding `payload`, which the caller has checked is at most
    // 4096 bytes (no metadata).
    static GenericMessage with_payload(std::span<const uint8_t> payload) noexcept;

    // The payload: the used inline bytes, then the used overflow bytes.
    std::vector<uint8_t> data() const;
    // The metadata text; nothing when empty or not valid UTF-8.
    std::optional<std::string> metadata() const;

    // Stored lengths bounded by their arrays' capacities.
    size_t inline_used() const noexcept { return inline_len < kInlineCapacity ? inline_len : kInlineCapacity; }
    size_t overflow_used() const noexcept {
        return overflow_len < kOverflowCapacity ? overflow_len : kOverflowCapacity;
    }
    size_t metadata_used() const noexcept {
        return metadata_len < kMetadataCapacity ? metadata_len : kMetadataCapacity;
    }

    // The copy of a value into and out of a plain ring slot (the slot holds
    // the value's memory image): only the three lengths and the used parts of
    // the areas travel, so a small payload moves a few cache lines instead of
    // 4364 bytes. A reader bounds the stored lengths by the areas' capacities
    // (they come from shared memory); the bytes beyond them read as zeros.
    static void write_to_slot(uint8_t* dst, const GenericMessage& v) noexcept;
    // Into `v`, a value whose areas are all zero.
    static void read_from_slot(const uint8_t* src, GenericMessage& v) noexcept;

    void encode(compact::Writer& w) const;
    // On failure the reader holds the error (early end, a count above its
    // array's capacity, a length that disagrees with its count).
    static GenericMessage decode(compact::Reader& r);

    // The payload as compact JSON when it is JSON text or starts with a
    // MessagePack value (cut to 200 bytes), else a hex dump with the metadata.
    std::string log_summary() const;

    bool operator==(const GenericMessage&) const = default;

    static constexpr auto fields() {
        return std::tuple{TAVIK_FIELD(inline_data),    TAVIK_FIELD(inline_len), TAVIK_FIELD(overflow_data),
                          TAVIK_PAD(pad0_),            TAVIK_FIELD(overflow_len), TAVIK_FIELD(metadata_bytes),
                          TAVIK_FIELD(metadata_len),   TAVIK_PAD(pad1_)};
    }
};

static_assert(offsetof(GenericMessage, inline_len) == 256 && offsetof(GenericMessage, overflow_data) == 258 &&
              offsetof(GenericMessage, overflow_len) == 4100 && offsetof(GenericMessage, metadata_bytes) == 4104 &&
              offsetof(GenericMessage, metadata_len) == 4360);
static_assert(sizeof(GenericMessage) == 4364 && alignof(GenericMessage) == 4);

namespace detail {
// Writes the length `v` at `at` unless the slot already holds it. The three
// lengths lie in cache lines of their own, far from the bytes, and seldom
// change between messages: a line that is not written stays shared with the
// readers instead of moving to the writer's core and back with each message.
template <class L>
inline void store_length_if_changed(uint8_t* at, L v) noexcept {
    L held;
    std::memcpy(&held, at, sizeof held);
    if (held != v) std::memcpy(at, &v, sizeof v);
}
}  // namespace detail

inline void GenericMessage::write_to_slot(uint8_t* dst, const GenericMessage& v) noexcept {
    std::memcpy(dst + offsetof(GenericMessage, inline_data), v.inline_data, v.inline_used());
    detail::store_length_if_changed(dst + offsetof(GenericMessage, inline_len), v.inline_len);
    std::memcpy(dst + offsetof(GenericMessage, overflow_data), v.overflow_data, v.overflow_used());
    detail::store_length_if_changed(dst + offsetof(GenericMessage, overflow_len), v.overflow_len);
    std::memcpy(dst + offsetof(GenericMessage, metadata_bytes), v.metadata_bytes, v.metadata_used());
    detail::store_length_if_changed(dst + offsetof(GenericMessage, metadata_len), v.metadata_len);
}

inline void GenericMessage::read_from_slot(const uint8_t* src, GenericMessage& v) noexcept {
    std::memcpy(&v.inline_len, src + offsetof(GenericMessage, inline_len), sizeof v.inline_len);
    std::memcpy(&v.overflow_len, src + offsetof(GenericMessage, overflow_len), sizeof v.overflow_len);
    std::memcpy(&v.metadata_len, src + offsetof(GenericMessage, metadata_len), sizeof v.metadata_len);
    std::memcpy(v.inline_data, src + offsetof(GenericMessage, inline_data), v.inline_used());
    std::memcpy(v.overflow_data, src + offsetof(GenericMessage, overflow_data), v.overflow_used());
    std::memcpy(v.metadata_bytes, src + offsetof(GenericMessage, metadata_bytes), v.metadata_used());
}

}  // namespace tavik::msg
