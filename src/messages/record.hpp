// Field lists of fixed-layout records and the operations derived from them.
//
// A record is a plain struct whose memory image is its exchange format. It
// lists its fields once, in encoding order, with
//     static constexpr auto fields() { return std::tuple{TAVIK_FIELD(x), ...}; }
// and names its padding bytes as explicit members listed with TAVIK_PAD, so the
// struct has no implicit padding (checked by `dense_layout`). Every member has
// a `{}` initialiser: a record built in any way starts as all-zero bytes, and
// no uninitialised byte is ever copied into shared memory.
//
// From the list come the compact encoding (fields in order, each at its own
// width, arrays element by element without a count, nested records by the same
// rules, padding not written), its decoding, the encoded length and the debug
// text ("Name { field: value, ... }", arrays as "[a, b]", text fields as their
// byte values, floats in their debug form).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "core/compact.hpp"
#include "core/format.hpp"
#include "messages/catalogue.hpp"
#include "sys/result.hpp"

namespace tavik::msg {

template <class T, class M>
struct Field {
    using Member = M;
    std::string_view name;
    M T::*member;
};

// Padding bytes made explicit: zero, never encoded, never printed.
template <class T, class M>
struct Pad {
    using Member = M;
    M T::*member;
};

template <class T, class M>
constexpr Field<T, M> make_field(std::string_view name, M T::*member) {
    return {name, member};
}
template <class T, class M>
constexpr Pad<T, M> make_pad(M T::*member) {
    return {member};
}

#define TAVIK_FIELD(name) ::tavik::msg::make_field(#name, &Self::name)
#define TAVIK_PAD(name) ::tavik::msg::make_pad(&Self::name)

template <class T>
concept Record = requires { T::fields(); };

template <class D>
inline constexpr bool is_pad_v = false;
template <class T, class M>
inline constexpr bool is_pad_v<Pad<T, M>> = true;

// ---- encoded length --------------------------------------------------------

template <class V>
constexpr size_t wire_size() {
    if constexpr (std::is_array_v<V>) {
        return std::extent_v<V> * wire_size<std::remove_extent_t<V>>();
    } else if constexpr (Record<V>) {
        return std::apply([](auto... d) { return ((is_pad_v<decltype(d)> ? 0 : wire_size<typename decltype(d)::Member>()) + ... + 0); },
                          V::fields());
    } else {
        static_assert(std::is_arithmetic_v<V>);
        return sizeof(V);
    }
}

// The encoded length of a record: the sum of its field widths.
template <Record T>
inline constexpr size_t kEncodedSize = wire_size<T>();

// True when the listed fields and pads cover every byte of the record.
template <Record T>
constexpr bool dense_layout() {
    size_t total = std::apply([](auto... d) { return (sizeof(typename decltype(d)::Member) + ... + 0); }, T::fields());
    return total == sizeof(T);
}

// ---- encoding --------------------------------------------------------------

template <class V>
void encode_value(compact::Writer& w, const V& v) {
    if constexpr (std::is_array_v<V>) {
        using E = std::remove_extent_t<V>;
        if constexpr (std::is_same_v<E, uint8_t>) {
            w.bytes_raw(v, sizeof(V));
        } else {
            for (const auto& e : v) encode_value(w, e);
        }
    } else if constexpr (Record<V>) {
        std::apply([&](auto... d) { (encode_field(w, v, d), ...); }, V::fields());
    } else if constexpr (std::is_same_v<V, bool>) {
        w.boolean(v);
    } else {
        w.raw(v);
    }
}

template <class T, class D>
void encode_field(compact::Writer& w, const T& rec, const D& d) {
    if constexpr (!is_pad_v<D>) encode_value(w, rec.*(d.member));
}

template <class V>
void decode_value(compact::Reader& r, V& v) {
    if constexpr (std::is_array_v<V>) {
        using E = std::remove_extent_t<V>;
        if constexpr (std::is_same_v<E, uint8_t>) {
            r.bytes_raw(v, sizeof(V));
        } else {
            for (auto& e : v) decode_value(r, e);
        }
    } else if constexpr (Record<V>) {
        std::apply([&](auto... d) { (decode_field(r, v, d), ...); }, V::fields());
    } else if constexpr (std::is_same_v<V, bool>) {
        v = r.boolean();  // a true boolean: any byte other than 0 or 1 is refused
    } else {
        v = r.raw<V>();
    }
}

template <class T, class D>
void decode_field(compact::Reader& r, T& rec, const D& d) {
    if constexpr (!is_pad_v<D>) decode_value(r, rec.*(d.member));
}

// ---- debug text ------------------------------------------------------------

template <class V>
void debug_value(std::string& out, const V& v);

template <class T, class D>
void debug_field(std::string& out, const T& rec, const D& d, bool& first) {
    if constexpr (!is_pad_v<D>) {
        out += first ? " " : ", ";
        first = false;
        out += d.name;
        out += ": ";
        debug_value(out, rec.*(d.member));
    }
}

template <class V>
void debug_value(std::string& out, const V& v) {
    if constexpr (std::is_array_v<V>) {
        out += '[';
        bool first = true;
        for (const auto& e : v) {
            if (!first) out += ", ";
            first = false;
            debug_value(out, e);
        }
        out += ']';
    } else if constexpr (Record<V>) {
        out += catalogue_entry(V::kId).name;
        out += " {";
        bool first = true;
        std::apply([&](auto... d) { (debug_field(out, v, d, first), ...); }, V::fields());
        out += " }";
    } else if constexpr (std::is_same_v<V, bool>) {
        out += v ? "true" : "false";
    } else if constexpr (std::is_floating_point_v<V>) {
        out += debug_float(v);
    } else {
        out += std::to_string(v);
    }
}

// ---- whole-buffer helpers --------------------------------------------------

// The compact encoding of a message as a new buffer.
template <class M>
std::vector<uint8_t> encode_to_bytes(const M& m) {
    std::vector<uint8_t> out;
    compact::Writer w(out);
    m.encode(w);
    return out;
}

// Decodes one message from the front of `bytes`; bytes after it are ignored.
template <class M>
Result<M, compact::DecodeError> decode_from_bytes(std::span<const uint8_t> bytes) {
    compact::Reader r(bytes);
    M m = M::decode(r);
    if (!r.ok()) return err(*r.error());
    return m;
}

// Members shared by every fixed-layout record: identity, encoding, decoding,
// debug text and equality (byte-exact for integers, IEEE for floats). The
// operation bodies come from TAVIK_DEFINE_RECORD_OPS in the record's .cpp.
#define TAVIK_RECORD(Name)                                                              \
    using Self = Name;                                                                  \
    static constexpr ::tavik::msg::MessageId kId = ::tavik::msg::MessageId::Name;       \
    static constexpr std::string_view kTypePath = ::tavik::msg::catalogue_entry(kId).type_path; \
    void encode(::tavik::compact::Writer& w) const;                                     \
    static Name decode(::tavik::compact::Reader& r);                                    \
    std::string debug_text() const;                                                     \
    bool operator==(const Name&) const = default;

#define TAVIK_DEFINE_RECORD_OPS(Name)                                                           \
    static_assert(::tavik::msg::dense_layout<Name>(), #Name " has padding that is not declared"); \
    static_assert(std::is_trivially_copyable_v<Name> && std::is_standard_layout_v<Name>);        \
    void Name::encode(::tavik::compact::Writer& w) const { ::tavik::msg::encode_value(w, *this); } \
    Name Name::decode(::tavik::compact::Reader& r) {                                            \
        Name v{};                                                                               \
        ::tavik::msg::decode_value(r, v);                                                       \
        return v;                                                                               \
    }                                                                                           \
    std::string Name::debug_text() const {                                                      \
        std::string out;                                                                        \
        ::tavik::msg::debug_value(out, *this);                                                  \
        return out;                                                                             \
    }

}  // namespace tavik::msg
