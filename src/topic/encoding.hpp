// Encoding: a serialized value measured before it is written.
//
// The size comes from a counting pass of the value's compact encoder; the
// encoding is then written straight into its destination (a ring slot, a
// pool region) by a second pass, so no intermediate buffer holds it.
#pragma once

#include <cstdint>
#include <cstring>
#include <span>

#include "core/compact.hpp"

namespace tavik {

struct Encoding {
    uint64_t size = 0;
    const void* value = nullptr;
    // Writes the encoding into `dst`, which holds exactly `size` bytes.
    void (*write)(const void* value, std::span<uint8_t> dst) = nullptr;

    void write_into(std::span<uint8_t> dst) const { write(value, dst); }

    // The encoding of `v`, which must outlive the Encoding.
    template <class T>
    static Encoding of(const T& v) {
        compact::Writer counter = compact::Writer::counter();
        v.encode(counter);
        return {counter.written(), &v, [](const void* p, std::span<uint8_t> dst) {
                    compact::Writer w(dst);
                    static_cast<const T*>(p)->encode(w);
                }};
    }

    // Bytes already encoded, which must outlive the Encoding.
    static Encoding of_bytes(std::span<const uint8_t> bytes) {
        return {bytes.size(), bytes.data(), [](const void* p, std::span<uint8_t> dst) {
                    if (!dst.empty()) std::memcpy(dst.data(), p, dst.size());
                }};
    }
};

}  // namespace tavik
