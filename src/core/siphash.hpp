// SipHash with 64-bit output over a byte string, in its 1-3 (one compression
// round, three finalisation rounds) and 2-4 forms. The tick context seeds its
// random state with SipHash-1-3 under the key (0, 0); topic headers name
// threads by the SipHash-1-3 of their identity.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tavik {

// `prefix` followed by `suffix` hashed as one message.
uint64_t siphash13(uint64_t k0, uint64_t k1, std::string_view prefix, std::string_view suffix = {}) noexcept;
uint64_t siphash24(uint64_t k0, uint64_t k1, std::string_view prefix, std::string_view suffix = {}) noexcept;

// Over `len` bytes at `data`.
inline uint64_t siphash13(uint64_t k0, uint64_t k1, const void* data, size_t len) noexcept {
    return siphash13(k0, k1, std::string_view(static_cast<const char*>(data), len));
}
inline uint64_t siphash24(uint64_t k0, uint64_t k1, const void* data, size_t len) noexcept {
    return siphash24(k0, k1, std::string_view(static_cast<const char*>(data), len));
}

}  // namespace tavik
