/*
 * Keeps one reservation bit per 4096-byte page in shared atomic words, with bit 0 standing for the
 * page holding the data offset. Pages outside the map read as not reserved and are skipped when
 * marking. unreserved trims reserved pages from both ends of a span, and mark_reserved sets the
 * bit of every page the span touches. mark_released and the inside queries work only on pages
 * wholly inside the span, with bits_inside and masked limiting word scans to that range of bits.
 */
#include "memory/page_map.hpp"

#include <algorithm>
#include <bit>

namespace tavik {

void PageMap::initialise() noexcept {
    for (uint64_t i = 0; i < word_count_; ++i) words_[i].store(0, std::memory_order_relaxed);
}

uint64_t PageMap::bit(uint64_t page) const noexcept {
    // Comparing page with first_page_ before subtracting keeps the difference from wrapping; with
    // first_page_ 2 and one word, page 70 gives 68 >= 64, so it returns 64, out of range.
    if (page < first_page_ || page - first_page_ >= word_count_ * 64) return word_count_ * 64;
    return page - first_page_;
}

bool PageMap::is_set(uint64_t page) const noexcept {
    const uint64_t b = bit(page);
    if (b >= word_count_ * 64) return false;
    // Pairs with the release of mark_reserved: the page's reservation is done.
    return (words_[b / 64].load(std::memory_order_acquire) >> (b % 64)) & 1;
}

sys::PageSpan PageMap::unreserved(uint64_t offset, uint64_t len) const noexcept {
    if (len == 0) return {};
    const uint64_t first = offset / kGranule;
    // Offset 4000 with length 200 ends at byte 4199, so pages 0 and 1 are involved.
    const uint64_t last = (offset + len - 1) / kGranule;
    uint64_t lo = first;
    while (lo <= last && is_set(lo)) ++lo;
    if (lo > last) return {};
    uint64_t hi = last;
    while (hi > lo && is_set(hi)) --hi;
    // Offset 4000, length 8000, page 0 reserved, pages 1 and 2 not: lo 1, hi 2, giving {4096,
    // 7904}; reserved pages between lo and hi stay inside.
    const uint64_t start = std::max(offset, lo * kGranule);
    const uint64_t end = std::min(offset + len, (hi + 1) * kGranule);
    return {start, end - start};
}

void PageMap::mark_reserved(uint64_t offset, uint64_t len) noexcept {
    if (len == 0) return;
    const uint64_t last = (offset + len - 1) / kGranule;
    for (uint64_t page = offset / kGranule; page <= last; ++page) {
        const uint64_t b = bit(page);
        if (b >= word_count_ * 64) continue;
        // Pairs with the acquire load of is_set.
        words_[b / 64].fetch_or(uint64_t{1} << (b % 64), std::memory_order_release);
    }
}

void PageMap::mark_released(uint64_t offset, uint64_t len) noexcept {
    // The start rounds up and the end rounds down: offset 100 with length 8192 clears only page 1,
    // because page 0 and page 2 each hold bytes outside the span.
    const uint64_t first = (offset + kGranule - 1) / kGranule;
    const uint64_t end = (offset + len) / kGranule;  // the first page not wholly inside
    for (uint64_t page = first; page < end; ++page) {
        const uint64_t b = bit(page);
        if (b >= word_count_ * 64) continue;
        // Cleared before the page goes, so no reader skips reserving it.
        words_[b / 64].fetch_and(~(uint64_t{1} << (b % 64)), std::memory_order_acq_rel);
    }
}

uint64_t PageMap::reserved_bytes() const noexcept {
    uint64_t pages = 0;
    for (uint64_t i = 0; i < word_count_; ++i)
        pages += static_cast<uint64_t>(std::popcount(words_[i].load(std::memory_order_relaxed)));
    return pages * kGranule;
}

PageMap::Bits PageMap::bits_inside(uint64_t offset, uint64_t len) const noexcept {
    const uint64_t first = (offset + kGranule - 1) / kGranule;
    const uint64_t end = (offset + len) / kGranule;  // the first page not wholly inside
    // An empty result (lo == hi == 0) makes both callers find nothing.
    if (end <= first || end <= first_page_) return {};
    return {std::max(first, first_page_) - first_page_, std::min(end - first_page_, word_count_ * 64)};
}

uint64_t PageMap::masked(uint64_t word, Bits bits) const noexcept {
    // The bit range clipped to this word: for word 1 and bits {70, 100}, from 6 and to 36.
    const uint64_t from = word * 64 < bits.lo ? bits.lo - word * 64 : 0;
    const uint64_t to = std::min<uint64_t>(64, bits.hi - word * 64);
    // to == 64 needs its own case, since shifting a 64-bit value by 64 is undefined.
    const uint64_t mask = (to == 64 ? ~uint64_t{0} : (uint64_t{1} << to) - 1) & (~uint64_t{0} << from);
    return words_[word].load(std::memory_order_relaxed) & mask;
}

uint64_t PageMap::reserved_inside(uint64_t offset, uint64_t len) const noexcept {
    const Bits bits = bits_inside(offset, len);
    uint64_t pages = 0;
    for (uint64_t word = bits.lo / 64; word * 64 < bits.hi; ++word)
        pages += static_cast<uint64_t>(std::popcount(masked(word, bits)));
    return pages * kGranule;
}

sys::PageSpan PageMap::reserved_span_inside(uint64_t offset, uint64_t len) const noexcept {
    const Bits bits = bits_inside(offset, len);
    if (bits.lo >= bits.hi) return {};
    uint64_t first = bits.hi;
    for (uint64_t word = bits.lo / 64; word * 64 < bits.hi; ++word) {
        if (const uint64_t set = masked(word, bits); set != 0) {
            // The lowest set bit in range is the first reserved page.
            first = word * 64 + static_cast<uint64_t>(std::countr_zero(set));
            break;
        }
    }
    if (first == bits.hi) return {};
    uint64_t last = first;
    // Scans downward from the word holding the last bit; the word holding first has a set bit, so
    // a match is found by then, and the break stops word from wrapping below 0.
    for (uint64_t word = (bits.hi - 1) / 64;; --word) {
        if (const uint64_t set = masked(word, bits); set != 0) {
            last = word * 64 + 63 - static_cast<uint64_t>(std::countl_zero(set));
            break;
        }
        if (word * 64 <= first) break;
    }
    // Bit indexes go back to file offsets through first_page_.
    return {(first_page_ + first) * kGranule, (last - first + 1) * kGranule};
}

}  // namespace tavik
