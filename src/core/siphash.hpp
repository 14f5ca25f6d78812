// SipHash with 64-bit output over a byte string, in its 1-3 (one compression
// round, three finalisation rounds) and 2-4 forms. The tick context seeds its
// random state with SipHash-1-3 under the key (0, 0).
#pragma once

#include <cstdint>
#include <string_view>

namespace tavik {

// `prefix` followed by `suffix` hashed as one message.
uint64_t siphash13(uint64_t k0, uint64_t k1, std::string_view prefix, std::string_view suffix = {}) noexcept;
uint64_t siphash24(uint64_t k0, uint64_t k1, std::string_view prefix, std::string_view suffix = {}) noexcept;

}  // namespace tavik
