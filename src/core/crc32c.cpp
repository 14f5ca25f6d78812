#include "core/crc32c.hpp"

#include <array>
#include <cstring>

#if defined(__x86_64__)
#include <nmmintrin.h>
#endif

namespace tavik {
namespace {

constexpr uint32_t kPolynomial = 0x82F63B78;  // 0x1EDC6F41 reflected

// Table k gives the check of a byte followed by k zero bytes (slicing by 8).
using Tables = std::array<std::array<uint32_t, 256>, 8>;

constexpr Tables make_tables() {
    Tables t{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        for (int bit = 0; bit < 8; ++bit) c = (c & 1) != 0 ? (c >> 1) ^ kPolynomial : c >> 1;
        t[0][i] = c;
    }
    for (size_t k = 1; k < t.size(); ++k)
        for (uint32_t i = 0; i < 256; ++i) t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xFF];
    return t;
}

constexpr Tables kTables = make_tables();

// On the inverted register, as both forms below work.
uint32_t by_tables(uint32_t c, const uint8_t* p, size_t n) noexcept {
    while (n >= 8) {
        uint64_t word;
        std::memcpy(&word, p, sizeof word);  // little-endian host
        word ^= c;
        c = kTables[7][word & 0xFF] ^ kTables[6][(word >> 8) & 0xFF] ^ kTables[5][(word >> 16) & 0xFF] ^
            kTables[4][(word >> 24) & 0xFF] ^ kTables[3][(word >> 32) & 0xFF] ^ kTables[2][(word >> 40) & 0xFF] ^
            kTables[1][(word >> 48) & 0xFF] ^ kTables[0][word >> 56];
        p += 8;
        n -= 8;
    }
    while (n-- > 0) c = (c >> 8) ^ kTables[0][(c ^ *p++) & 0xFF];
    return c;
}

#if defined(__x86_64__)
// The crc32 instruction takes three cycles but starts one each cycle: three
// blocks are checked side by side, each from a register of 0, and joined
// after. Appending n zero bytes to a register is linear over GF(2): the
// register of a then b is that of a moved past |b| zero bytes, xor that of b
// alone. The move past a block's length is tabulated per byte of the
// register.
constexpr size_t kLongBlock = 8192;
constexpr size_t kShortBlock = 256;

using Matrix = std::array<uint32_t, 32>;  // column k: the image of bit k

constexpr uint32_t times(const Matrix& m, uint32_t v) {
    uint32_t sum = 0;
    for (size_t k = 0; v != 0; ++k, v >>= 1)
        if ((v & 1) != 0) sum ^= m[k];
    return sum;
}

constexpr Matrix squared(const Matrix& m) {
    Matrix out{};
    for (size_t k = 0; k < 32; ++k) out[k] = times(m, m[k]);
    return out;
}

// The move of a register past `bytes` zero bytes, `bytes` a power of two.
constexpr Matrix zeros_operator(size_t bytes) {
    Matrix op{};  // one zero bit
    op[0] = kPolynomial;
    for (size_t k = 1; k < 32; ++k) op[k] = uint32_t{1} << (k - 1);
    for (size_t bits = 1; bits < bytes * 8; bits *= 2) op = squared(op);
    return op;
}

using ShiftTables = std::array<std::array<uint32_t, 256>, 4>;

constexpr ShiftTables shift_tables(size_t bytes) {
    const Matrix op = zeros_operator(bytes);
    ShiftTables t{};
    for (uint32_t i = 0; i < 256; ++i)
        for (size_t b = 0; b < 4; ++b) t[b][i] = times(op, i << (8 * b));
    return t;
}

constexpr ShiftTables kLongShift = shift_tables(kLongBlock);
constexpr ShiftTables kShortShift = shift_tables(kShortBlock);

uint32_t shift(const ShiftTables& t, uint32_t c) noexcept {
    return t[0][c & 0xFF] ^ t[1][(c >> 8) & 0xFF] ^ t[2][(c >> 16) & 0xFF] ^ t[3][c >> 24];
}

__attribute__((target("sse4.2"))) uint64_t word_at(const uint8_t* p) noexcept {
    uint64_t word;
    std::memcpy(&word, p, sizeof word);
    return word;
}

// Three blocks of `block` bytes from `p`, the first continuing `c`.
__attribute__((target("sse4.2"))) uint32_t three_blocks(uint32_t c, const uint8_t* p, size_t block,
                                                        const ShiftTables& t) noexcept {
    uint64_t c0 = c, c1 = 0, c2 = 0;
    for (const uint8_t* end = p + block; p < end; p += 8) {
        c0 = _mm_crc32_u64(c0, word_at(p));
        c1 = _mm_crc32_u64(c1, word_at(p + block));
        c2 = _mm_crc32_u64(c2, word_at(p + 2 * block));
    }
    const uint32_t joined = shift(t, static_cast<uint32_t>(c0)) ^ static_cast<uint32_t>(c1);
    return shift(t, joined) ^ static_cast<uint32_t>(c2);
}

__attribute__((target("sse4.2"))) uint32_t by_instruction(uint32_t c, const uint8_t* p, size_t n) noexcept {
    while (n >= 3 * kLongBlock) {
        c = three_blocks(c, p, kLongBlock, kLongShift);
        p += 3 * kLongBlock;
        n -= 3 * kLongBlock;
    }
    while (n >= 3 * kShortBlock) {
        c = three_blocks(c, p, kShortBlock, kShortShift);
        p += 3 * kShortBlock;
        n -= 3 * kShortBlock;
    }
    uint64_t c64 = c;
    for (; n >= 8; p += 8, n -= 8) c64 = _mm_crc32_u64(c64, word_at(p));
    c = static_cast<uint32_t>(c64);
    while (n-- > 0) c = _mm_crc32_u8(c, *p++);
    return c;
}

// Asked once, before main: no thread races on it. The processor model is
// filled in first, as a check made from a static initialiser must.
const bool kHasInstruction = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("sse4.2") != 0;
}();
#endif

}  // namespace

uint32_t crc32c_extend(uint32_t crc, const void* data, size_t n) noexcept {
    const auto* p = static_cast<const uint8_t*>(data);
    uint32_t c = ~crc;
#if defined(__x86_64__)
    if (kHasInstruction) return ~by_instruction(c, p, n);
#endif
    return ~by_tables(c, p, n);
}

uint32_t crc32c_extend_by_tables(uint32_t crc, const void* data, size_t n) noexcept {
    return ~by_tables(~crc, static_cast<const uint8_t*>(data), n);
}

}  // namespace tavik
