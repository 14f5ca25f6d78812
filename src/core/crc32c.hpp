// CRC-32C (Castagnoli, the polynomial 0x1EDC6F41 reflected, as iSCSI, ext4
// and SSE 4.2's crc32 instruction compute it): the check recording files
// carry over their bytes. Computed with the processor's crc32 instruction
// where it has one (x86-64 with SSE 4.2, asked once at run time), else eight
// bytes at a time through tables.
//
// A check extends: crc32c_extend(crc32c(a), b) == crc32c(a followed by b),
// so a check over bytes that arrive in pieces is the same as one over them
// whole. crc32c("123456789") is 0xE3069283.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace tavik {

// The check of what `crc` (a previous result, 0 for none) covered followed
// by the `n` bytes at `data`.
uint32_t crc32c_extend(uint32_t crc, const void* data, size_t n) noexcept;

inline uint32_t crc32c_extend(uint32_t crc, std::span<const uint8_t> bytes) noexcept {
    return crc32c_extend(crc, bytes.data(), bytes.size());
}

inline uint32_t crc32c(const void* data, size_t n) noexcept { return crc32c_extend(0, data, n); }

// crc32c_extend computed eight bytes at a time through tables, never with
// the processor's instruction: the same result (for tests).
uint32_t crc32c_extend_by_tables(uint32_t crc, const void* data, size_t n) noexcept;

// The check extended by the four bytes of `word`, little-endian.
inline uint32_t crc32c_extend_u32(uint32_t crc, uint32_t word) noexcept {
    return crc32c_extend(crc, &word, sizeof word);
}

}  // namespace tavik
