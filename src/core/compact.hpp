// The compact binary encoding: schema-less, fixed-width, little-endian.
//
// Used by serialized topic rings, spilled messages, log-ring entries,
// descriptors inside messages, control commands and recordings. The bytes carry
// no names, tags or versions; both sides agree on the type. Integers and floats
// are fixed-width little-endian, bool is one byte, strings, byte strings,
// growable sequences and maps are prefixed by a u64 count, an optional value by
// a one-byte tag, an enumeration by a u32 variant index; fixed arrays, tuples
// and records are their members in order with no count. Nothing is padded.
//
// Writer appends to a caller-owned buffer and cannot fail. Reader decodes from
// the front of a byte span with a sticky error: after the first failure every
// read returns a zero value and the error stays, so a decoder reads all its
// fields and checks once. Bytes left over after a value are ignored.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/payload_bytes.hpp"

static_assert(std::endian::native == std::endian::little, "tavik assumes a little-endian host");

namespace tavik::compact {

__extension__ using uint128 = unsigned __int128;
__extension__ using int128 = __int128;

// A decoding failure; `text` is the display text.
struct DecodeError {
    std::string text;
};

// Display texts of decoding failures.
std::string early_end_text();                                   // "io error: failed to fill whole buffer"
std::string bad_bool_text(uint8_t byte);
std::string bad_tag_text(uint8_t tag);
std::string bad_utf8_text(size_t valid_up_to, std::optional<size_t> error_len);
std::string bad_char_text();
std::string bad_variant_text(uint32_t index, uint32_t variant_count);

// Byte length of a valid UTF-8 prefix of `s`, and the length of the invalid
// sequence after it (nullopt when the input ends inside a sequence).
struct Utf8Check {
    bool valid;
    size_t valid_up_to;
    std::optional<size_t> error_len;
};
Utf8Check check_utf8(std::string_view s) noexcept;

// Writer appends to a growable buffer, writes into a fixed span, or only
// counts: the same encode function measures a value, then writes it straight
// into its destination (a ring slot, a pool region).
class Writer {
public:
    // Appends to `out`.
    explicit Writer(std::vector<uint8_t>& out) : vec_(&out) {}
    // Writes into `dst`; bytes past its end are counted but not written.
    explicit Writer(std::span<uint8_t> dst) : p_(dst.data()), end_(dst.data() + dst.size()) {}
    // Counts the bytes of an encoding, writing nothing.
    static Writer counter() { return Writer(); }

    // Bytes encoded so far (also those a fixed span could not take).
    uint64_t written() const noexcept { return written_; }

    void boolean(bool v) { u8(v ? 1 : 0); }
    void u8(uint8_t v) { bytes_raw(&v, 1); }
    void i8(int8_t v) { u8(static_cast<uint8_t>(v)); }
    void u16(uint16_t v) { raw(v); }
    void i16(int16_t v) { raw(v); }
    void u32(uint32_t v) { raw(v); }
    void i32(int32_t v) { raw(v); }
    void u64(uint64_t v) { raw(v); }
    void i64(int64_t v) { raw(v); }
    void f32(float v) { raw(v); }
    void f64(double v) { raw(v); }
    void u128(uint128 v) { bytes_raw(&v, sizeof v); }
    void i128(int128 v) { bytes_raw(&v, sizeof v); }
    // A Unicode scalar value as its 1 to 4 UTF-8 bytes, no length. A value
    // that is not a scalar (a surrogate, above U+10FFFF) is written as U+FFFD.
    void character(char32_t c);
    // A count of a growable sequence, string or map.
    void count(uint64_t n) { u64(n); }
    void string(std::string_view s) { count(s.size()); bytes_raw(s.data(), s.size()); }
    void byte_string(std::span<const uint8_t> b) { count(b.size()); bytes_raw(b.data(), b.size()); }
    // Bytes with no count (a fixed-size array of u8).
    void bytes_raw(const void* p, size_t n) {
        const auto* b = static_cast<const uint8_t*>(p);
        if (vec_) {
            // g++ 12 wrongly reports an append to a known-empty vector as an overflow when optimising.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wstringop-overflow"
            vec_->insert(vec_->end(), b, b + n);
#pragma GCC diagnostic pop
        } else if (n <= static_cast<size_t>(end_ - p_)) {
            if (n != 0) std::memcpy(p_, b, n);
            p_ += n;
        } else {
            p_ = end_;  // a fixed span that is full takes nothing more
        }
        written_ += n;
    }
    // A sequence of arithmetic values with no count, as one block of their
    // little-endian bytes.
    template <class T>
        requires std::is_arithmetic_v<T>
    void array_raw(std::span<const T> values) { bytes_raw(values.data(), values.size_bytes()); }
    // Enumeration variant index; the members follow.
    void variant(uint32_t index) { u32(index); }
    // Optional tag; the value follows when present.
    void tag(bool present) { u8(present ? 1 : 0); }

    // Any arithmetic value, little-endian.
    template <class T>
        requires std::is_arithmetic_v<T>
    void raw(T v) { bytes_raw(&v, sizeof v); }

private:
    Writer() = default;
    std::vector<uint8_t>* vec_ = nullptr;
    uint8_t* p_ = nullptr;
    uint8_t* end_ = nullptr;
    uint64_t written_ = 0;
};

class Reader {
public:
    explicit Reader(std::span<const uint8_t> in) : p_(in.data()), end_(in.data() + in.size()) {}
    Reader(const void* data, size_t n)
        : p_(static_cast<const uint8_t*>(data)), end_(static_cast<const uint8_t*>(data) + n) {}

    bool ok() const noexcept { return !error_; }
    explicit operator bool() const noexcept { return ok(); }
    const std::optional<DecodeError>& error() const noexcept { return error_; }
    size_t remaining() const noexcept { return static_cast<size_t>(end_ - p_); }
    size_t consumed_from(const uint8_t* start) const noexcept { return static_cast<size_t>(p_ - start); }
    const uint8_t* position() const noexcept { return p_; }

    // Record a failure (the first one wins) and stop reading.
    void fail(std::string text) {
        if (!error_) error_ = DecodeError{std::move(text)};
        p_ = end_;
    }

    bool boolean() {
        uint8_t b = u8();
        if (b > 1) { fail(bad_bool_text(b)); return false; }
        return b == 1;
    }
    uint8_t u8() { return raw<uint8_t>(); }
    int8_t i8() { return raw<int8_t>(); }
    uint16_t u16() { return raw<uint16_t>(); }
    int16_t i16() { return raw<int16_t>(); }
    uint32_t u32() { return raw<uint32_t>(); }
    int32_t i32() { return raw<int32_t>(); }
    uint64_t u64() { return raw<uint64_t>(); }
    int64_t i64() { return raw<int64_t>(); }
    float f32() { return raw<float>(); }
    double f64() { return raw<double>(); }
    uint128 u128() {
        uint128 v = 0;
        bytes_raw(&v, sizeof v);
        return v;
    }
    int128 i128() { return static_cast<int128>(u128()); }
    // A Unicode scalar value from its 1 to 4 UTF-8 bytes; anything else fails
    // with "char is not valid" (an input that ends inside it, with the
    // early-end error).
    char32_t character();

    // A u64 count of elements whose smallest encoding is `min_element_size`
    // bytes. A count that the remaining input cannot hold fails with the
    // early-end error before anything is reserved, and returns 0. Elements
    // that encode to nothing (min_element_size 0) are not checked: the caller
    // must not reserve or loop on such a count unbounded.
    uint64_t count(size_t min_element_size) {
        uint64_t n = u64();
        if (!ok()) return 0;
        if (min_element_size != 0 && n > remaining() / min_element_size) {
            fail(early_end_text());
            return 0;
        }
        return n;
    }
    // String: u64 length then UTF-8 bytes, checked.
    std::string string();
    // Byte string: u64 length then bytes.
    std::vector<uint8_t> byte_string();
    // `n` bytes with no count into `out` (replacing its contents), copied
    // once; the count must have been checked (count(1)).
    void bytes_into(std::vector<uint8_t>& out, uint64_t n) {
        if (!need(n)) {
            out.clear();
            return;
        }
        out.assign(p_, p_ + n);
        p_ += n;
    }
    void bytes_into(PayloadBytes& out, uint64_t n) {
        if (!need(n)) {
            out.clear();
            return;
        }
        out.assign(std::span(p_, static_cast<size_t>(n)));
        p_ += n;
    }
    // `n` arithmetic values with no count into `out` (replacing its
    // contents), copied as one block; the count must have been checked
    // (count(sizeof(T))).
    template <class T>
        requires std::is_arithmetic_v<T>
    void array_into(std::vector<T>& out, uint64_t n) {
        if (n > remaining() / sizeof(T)) {
            fail(early_end_text());
            out.clear();
            return;
        }
        if constexpr (sizeof(T) == 1) {
            out.assign(reinterpret_cast<const T*>(p_), reinterpret_cast<const T*>(p_) + n);  // no zero-fill first
            p_ += n;
        } else {
            out.resize(static_cast<size_t>(n));
            bytes_raw(out.data(), static_cast<size_t>(n) * sizeof(T));
        }
    }
    // `n` bytes with no count into `dst`.
    void bytes_raw(void* dst, size_t n) {
        if (!need(n)) { if (n) std::memset(dst, 0, n); return; }
        if (n) std::memcpy(dst, p_, n);
        p_ += n;
    }
    // Optional tag: true when a value follows.
    bool tag() {
        uint8_t t = u8();
        if (t > 1) { fail(bad_tag_text(t)); return false; }
        return t == 1;
    }
    // Enumeration variant index, checked against the variant count.
    uint32_t variant(uint32_t variant_count) {
        uint32_t i = u32();
        if (ok() && i >= variant_count) { fail(bad_variant_text(i, variant_count)); return 0; }
        return i;
    }

    template <class T>
        requires std::is_arithmetic_v<T>
    T raw() {
        T v{};
        if (!need(sizeof(T))) return v;
        std::memcpy(&v, p_, sizeof(T));
        p_ += sizeof(T);
        return v;
    }

private:
    bool need(size_t n) {
        if (error_) return false;
        if (remaining() < n) { fail(early_end_text()); return false; }
        return true;
    }

    const uint8_t* p_;
    const uint8_t* end_;
    std::optional<DecodeError> error_;
};

}  // namespace tavik::compact
