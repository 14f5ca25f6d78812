#include "topic/thread_identity.hpp"

#include <atomic>
#include <bit>
#include <cstring>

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

}  // namespace

template <int C, int D>
uint64_t siphash(uint64_t k0, uint64_t k1, const void* data, size_t len) noexcept {
    SipState s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
               k1 ^ 0x7465646279746573ULL};
    const auto* p = static_cast<const uint8_t*>(data);
    size_t full = len & ~size_t{7};
    for (size_t i = 0; i < full; i += 8) {
        uint64_t m;
        std::memcpy(&m, p + i, 8);  // little-endian host
        s.v3 ^= m;
        for (int r = 0; r < C; ++r) s.round();
        s.v0 ^= m;
    }
    uint64_t last = static_cast<uint64_t>(len & 0xff) << 56;
    for (size_t i = 0; i < (len & 7); ++i) last |= static_cast<uint64_t>(p[full + i]) << (8 * i);
    s.v3 ^= last;
    for (int r = 0; r < C; ++r) s.round();
    s.v0 ^= last;
    s.v2 ^= 0xff;
    for (int r = 0; r < D; ++r) s.round();
    return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

template uint64_t siphash<1, 3>(uint64_t, uint64_t, const void*, size_t) noexcept;
template uint64_t siphash<2, 4>(uint64_t, uint64_t, const void*, size_t) noexcept;

uint64_t siphash13(uint64_t k0, uint64_t k1, const void* data, size_t len) noexcept {
    return siphash<1, 3>(k0, k1, data, len);
}
uint64_t siphash24(uint64_t k0, uint64_t k1, const void* data, size_t len) noexcept {
    return siphash<2, 4>(k0, k1, data, len);
}

uint64_t current_thread_id() noexcept {
    static std::atomic<uint64_t> next{1};
    // Identities only need to be unique, not ordered with anything else.
    thread_local const uint64_t id = next.fetch_add(1, std::memory_order_relaxed);
    return id;
}

uint64_t current_thread_hash() noexcept {
    thread_local const uint64_t hash = [] {
        uint64_t id = current_thread_id();
        return siphash13(0, 0, &id, sizeof id);
    }();
    return hash;
}

}  // namespace tavik
