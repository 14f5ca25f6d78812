// CRC-32C: the check values of RFC 3720 and the usual test string, the same
// from the processor's instruction and from the tables, and a check that
// extends over bytes given in pieces as over them whole.
#include <gtest/gtest.h>

#include <cstdint>
#include <numeric>
#include <string_view>
#include <vector>

#include "core/crc32c.hpp"

namespace tavik {
namespace {

struct Known {
    const char* name;
    std::vector<uint8_t> bytes;
    uint32_t check;
};

std::vector<uint8_t> counting(size_t n, uint8_t from, int step) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(from + step * static_cast<int>(i));
    return v;
}

class Crc32cKnown : public ::testing::TestWithParam<Known> {};

TEST_P(Crc32cKnown, GivesTheCheckValue) {
    const Known& k = GetParam();
    EXPECT_EQ(crc32c(k.bytes.data(), k.bytes.size()), k.check);
    EXPECT_EQ(crc32c_extend_by_tables(0, k.bytes.data(), k.bytes.size()), k.check);
}

INSTANTIATE_TEST_SUITE_P(
    Values, Crc32cKnown,
    ::testing::Values(Known{"empty", {}, 0},
                      Known{"digits", {'1', '2', '3', '4', '5', '6', '7', '8', '9'}, 0xE3069283},
                      Known{"zeros_32", std::vector<uint8_t>(32, 0x00), 0x8A9136AA},
                      Known{"ones_32", std::vector<uint8_t>(32, 0xFF), 0x62A8AB43},
                      Known{"rising_32", counting(32, 0, 1), 0x46DD794E},
                      Known{"falling_32", counting(32, 31, -1), 0x113FDB5C}),
    [](const auto& info) { return std::string(info.param.name); });

// Every split of 100 bytes, each piece at any alignment: one check.
TEST(Crc32c, ExtendsOverPiecesAsOverTheWhole) {
    std::vector<uint8_t> bytes(100);
    std::iota(bytes.begin(), bytes.end(), uint8_t{7});
    const uint32_t whole = crc32c(bytes.data(), bytes.size());
    for (size_t cut = 0; cut <= bytes.size(); ++cut) {
        const uint32_t first = crc32c(bytes.data(), cut);
        EXPECT_EQ(crc32c_extend(first, bytes.data() + cut, bytes.size() - cut), whole) << cut;
        EXPECT_EQ(crc32c_extend_by_tables(crc32c_extend_by_tables(0, bytes.data(), cut), bytes.data() + cut,
                                          bytes.size() - cut),
                  whole)
            << cut;
    }
    EXPECT_EQ(crc32c_extend_u32(crc32c(bytes.data(), 10), 0x04030201u),
              crc32c_extend(crc32c(bytes.data(), 10), std::vector<uint8_t>{1, 2, 3, 4}));
}

// Lengths about the sizes checked three blocks at a time (3 x 256 and
// 3 x 8192 bytes), at every alignment: the same check as through the tables.
TEST(Crc32c, LongBuffersGiveTheSameCheckAsTheTables) {
    std::vector<uint8_t> bytes(70'000);
    uint32_t x = 12345;
    for (uint8_t& b : bytes) {
        x = x * 1103515245u + 12345u;
        b = static_cast<uint8_t>(x >> 16);
    }
    for (const size_t n : {size_t{767}, size_t{768}, size_t{769}, size_t{1537}, size_t{24'575}, size_t{24'576},
                           size_t{24'577}, size_t{49'160}, size_t{69'990}}) {
        for (size_t at = 0; at < 8; ++at) {
            EXPECT_EQ(crc32c_extend(0x1234u, bytes.data() + at, n), crc32c_extend_by_tables(0x1234u, bytes.data() + at, n))
                << n << " at " << at;
        }
    }
}

}  // namespace
}  // namespace tavik
