/*
 * Computes SipHash over the concatenation of two strings without copying them into one buffer. One
 * template, taking compression rounds C and finalisation rounds D, serves both public forms.
 */
#include "core/siphash.hpp"

#include <bit>

namespace tavik {

namespace {

struct SipState {
    uint64_t v0, v1, v2, v3;

    void round() noexcept {
        v0 += v1; v1 = std::rotl(v1, 13); v1 ^= v0; v0 = std::rotl(v0, 32);
        v2 += v3; v3 = std::rotl(v3, 16); v3 ^= v2;
        v0 += v3; v3 = std::rotl(v3, 21); v3 ^= v0;
        v2 += v1; v1 = std::rotl(v1, 17); v1 ^= v2; v2 = std::rotl(v2, 32);
    }
};

template <int C, int D>
uint64_t siphash(uint64_t k0, uint64_t k1, std::string_view a, std::string_view b) noexcept {
    SipState s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
               k1 ^ 0x7465646279746573ULL};
    const size_t total = a.size() + b.size();
    // Reads the two views as one message: indices past `a` continue into `b`.
    auto byte_at = [&](size_t i) -> uint64_t {
        return static_cast<unsigned char>(i < a.size() ? a[i] : b[i - a.size()]);
    };
    auto compress = [&](uint64_t m) {
        s.v3 ^= m;
        for (int r = 0; r < C; ++r) s.round();
        s.v0 ^= m;
    };
    size_t i = 0;
    for (; i + 8 <= total; i += 8) {
        uint64_t m = 0;
        // Packs each full 8-byte word little-endian, with byte k in bits 8k..8k+7.
        for (size_t k = 0; k < 8; ++k) m |= byte_at(i + k) << (8 * k);
        compress(m);
    }
    // The final word carries the total length mod 256 in its top byte, plus the 0-7 leftover
    // bytes. Example: 11 bytes puts 3 bytes low and 11 on top.
    uint64_t last = static_cast<uint64_t>(total & 0xff) << 56;
    for (size_t k = 0; i + k < total; ++k) last |= byte_at(i + k) << (8 * k);
    compress(last);
    // Xoring 0xff into v2 starts finalisation before the D rounds.
    s.v2 ^= 0xff;
    for (int r = 0; r < D; ++r) s.round();
    return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

}  // namespace

uint64_t siphash13(uint64_t k0, uint64_t k1, std::string_view prefix, std::string_view suffix) noexcept {
    return siphash<1, 3>(k0, k1, prefix, suffix);
}

uint64_t siphash24(uint64_t k0, uint64_t k1, std::string_view prefix, std::string_view suffix) noexcept {
    return siphash<2, 4>(k0, k1, prefix, suffix);
}

}  // namespace tavik
