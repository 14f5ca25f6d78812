// PayloadBytes: the std::vector<uint8_t> operations messages use, with block
// copies, and the reuse of freed large buffers (resident pages for the next
// payload of a stream).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "core/payload_bytes.hpp"

namespace tavik {
namespace {

std::vector<uint8_t> bytes_of(const PayloadBytes& b) { return {b.begin(), b.end()}; }

std::vector<uint8_t> pattern(std::size_t n) {
    std::vector<uint8_t> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 7 + 1);
    return v;
}

// Each size on both sides of the large-buffer threshold.
class PayloadBytesSizes : public ::testing::TestWithParam<std::size_t> {};

TEST_P(PayloadBytesSizes, BehavesAsAByteVector) {
    const std::size_t n = GetParam();
    const std::vector<uint8_t> src = pattern(n);
    PayloadBytes b;
    b.assign(std::span(src));
    EXPECT_EQ(bytes_of(b), src);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(b.data()) % 64, 0u);

    PayloadBytes copy = b;
    EXPECT_EQ(copy, b);
    EXPECT_NE(copy.data(), b.data());
    copy[n - 1] ^= 0xFF;
    EXPECT_FALSE(copy == b);

    PayloadBytes moved = std::move(copy);
    EXPECT_TRUE(copy.empty());  // NOLINT(bugprone-use-after-move): a moved-from buffer is empty
    EXPECT_EQ(moved.size(), n);

    // Growing fills with zeros and keeps the bytes; shrinking keeps the front.
    b.resize(n + 100);
    EXPECT_EQ(std::vector<uint8_t>(b.begin(), b.begin() + n), src);
    for (std::size_t i = n; i < n + 100; ++i) ASSERT_EQ(b[i], 0) << i;
    b.resize(3);
    EXPECT_EQ(bytes_of(b), std::vector<uint8_t>(src.begin(), src.begin() + 3));

    // A copy of its own bytes, from inside the buffer.
    b.assign(std::span(src));
    b.assign(std::span(b.data() + 1, n - 1));
    EXPECT_EQ(bytes_of(b), std::vector<uint8_t>(src.begin() + 1, src.end()));

    b.assign(n, 0xA5);
    EXPECT_EQ(bytes_of(b), std::vector<uint8_t>(n, 0xA5));
    b.clear();
    EXPECT_TRUE(b.empty());
    b.push_back(9);
    EXPECT_EQ(bytes_of(b), std::vector<uint8_t>{9});
}

INSTANTIATE_TEST_SUITE_P(Sizes, PayloadBytesSizes,
                         ::testing::Values(std::size_t{5}, kPayloadBlockFrom - 1, kPayloadBlockFrom,
                                           std::size_t{1} << 20));

TEST(PayloadBytes, ListsAndPushBackGrowth) {
    PayloadBytes b{1, 2, 3};
    EXPECT_EQ(bytes_of(b), (std::vector<uint8_t>{1, 2, 3}));
    b = {4, 5};
    EXPECT_EQ(bytes_of(b), (std::vector<uint8_t>{4, 5}));
    PayloadBytes grown;
    for (int i = 0; i < 100000; ++i) grown.push_back(static_cast<uint8_t>(i));
    ASSERT_EQ(grown.size(), 100000u);
    for (int i = 0; i < 100000; i += 997) ASSERT_EQ(grown[i], static_cast<uint8_t>(i));
    EXPECT_EQ(PayloadBytes(), PayloadBytes{});
}

// A stream of large payloads reuses the buffers freed before it: the next
// buffer of a similar size is a kept one, so its pages are already there.
TEST(PayloadBytes, FreedLargeBuffersAreReusedAndBounded) {
    constexpr std::size_t kSize = std::size_t{8} << 20;  // no other test keeps a buffer this large
    const std::size_t kept_before = payload_kept_buffers();
    void* first = payload_allocate(kSize);
    std::memset(first, 1, kSize);
    payload_free(first, kSize);
    EXPECT_EQ(payload_kept_buffers(), kept_before + (kept_before < kPayloadKeptBuffers ? 1 : 0));
    void* again = payload_allocate(kSize - 100);
    EXPECT_EQ(again, first);
    payload_free(again, kSize - 100);

    // A much smaller request does not take a large kept buffer.
    void* small = payload_allocate(kSize / 4);
    EXPECT_NE(small, first);
    payload_free(small, kSize / 4);

    // No more than the bound is kept, and no buffer above the kept size.
    std::vector<void*> many;
    for (std::size_t i = 0; i < kPayloadKeptBuffers + 3; ++i) many.push_back(payload_allocate(kSize));
    for (void* p : many) payload_free(p, kSize);
    EXPECT_EQ(payload_kept_buffers(), kPayloadKeptBuffers);
    void* huge = payload_allocate(kPayloadKeptBytes + 1);
    payload_free(huge, kPayloadKeptBytes + 1);
    EXPECT_EQ(payload_kept_buffers(), kPayloadKeptBuffers);
}

}  // namespace
}  // namespace tavik
