// What the page map of a pool says of the pages it shows reserved inside a
// span of the file: how many, and from the first to the last, counting only
// the pages wholly inside the span, across the words of the map and at its
// ends.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>

#include "memory/page_map.hpp"

namespace tavik {
namespace {

constexpr uint64_t kPage = 4096;

TEST(PageMap, ReservedPagesInsideASpanAreCountedFromTheFirstToTheLast) {
    // 192 pages from file offset 8 KiB; reserved: page 3, pages 60 to 70
    // (across the first two words), page 190 (in the last word).
    std::atomic<uint64_t> words[3] = {};
    PageMap map(words, 3, 2 * kPage);
    const auto at = [](uint64_t page) { return (2 + page) * kPage; };
    map.mark_reserved(at(3), kPage);
    map.mark_reserved(at(60), 11 * kPage);
    map.mark_reserved(at(190), 1);
    struct Case {
        const char* name;
        uint64_t offset, len;
        uint64_t bytes;             // reserved_inside
        uint64_t start, length;     // reserved_span_inside
    };
    const Case cases[] = {
        {"the whole map", at(0), 192 * kPage, 13 * kPage, at(3), 188 * kPage},
        {"past its end too", 0, 400 * kPage, 13 * kPage, at(3), 188 * kPage},
        {"across two words", at(50), 30 * kPage, 11 * kPage, at(60), 11 * kPage},
        {"inside the run", at(62), 3 * kPage, 3 * kPage, at(62), 3 * kPage},
        {"edges cut into pages", at(60) + 1, 11 * kPage - 2, 9 * kPage, at(61), 9 * kPage},
        {"nothing reserved", at(100), 80 * kPage, 0, 0, 0},
        {"no whole page", at(3) + 1, kPage, 0, 0, 0},
        {"before the map", 0, 2 * kPage, 0, 0, 0},
        {"the last word", at(128), 64 * kPage, kPage, at(190), kPage},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(map.reserved_inside(c.offset, c.len), c.bytes);
        const sys::PageSpan span = map.reserved_span_inside(c.offset, c.len);
        EXPECT_EQ(span.length, c.length);
        if (c.length != 0) EXPECT_EQ(span.start, c.start);
    }
}

}  // namespace
}  // namespace tavik
