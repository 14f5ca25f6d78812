// PageMap: which pages of a tensor pool's data area are reserved (hold memory
// of the file system), one bit per 4 KiB page of the file, kept in the pool
// file so that every process knows what an allocation still has to reserve.
//
// A bit is set only after its page was reserved and cleared before its page
// is given back, so a set bit never names a page that is not there; a bit
// left clear (a process died between the two steps) only costs one more
// reservation of a page that is there already. Bits change with atomic
// operations on their words, so processes need no lock for them.
#pragma once

#include <atomic>
#include <cstdint>

#include "sys/file_space.hpp"

namespace tavik {

class PageMap {
public:
    PageMap() = default;
    // `words` words of bits for the pages from the one holding file offset
    // `data_offset` on.
    PageMap(std::atomic<uint64_t>* words, uint64_t word_count, uint64_t data_offset) noexcept
        : words_(words), word_count_(word_count), first_page_(data_offset / kGranule) {}

    // All bits clear (before the pool's magic).
    void initialise() noexcept;

    // The part of the file span [offset, offset + len) from the first page not
    // known to be reserved to the last one, clipped to the span; length 0 when
    // every page is.
    sys::PageSpan unreserved(uint64_t offset, uint64_t len) const noexcept;
    // The pages that [offset, offset + len) touches are reserved.
    void mark_reserved(uint64_t offset, uint64_t len) noexcept;
    // The pages wholly inside [offset, offset + len) are about to be given back.
    void mark_released(uint64_t offset, uint64_t len) noexcept;
    // The bytes of the pages the map shows reserved (a snapshot: a pass over
    // its words).
    uint64_t reserved_bytes() const noexcept;
    // The bytes of the pages wholly inside [offset, offset + len) that the
    // map shows reserved (a snapshot).
    uint64_t reserved_inside(uint64_t offset, uint64_t len) const noexcept;
    // Of the pages wholly inside [offset, offset + len), the span from the
    // first the map shows reserved to the last (length 0: none is).
    sys::PageSpan reserved_span_inside(uint64_t offset, uint64_t len) const noexcept;

private:
    static constexpr uint64_t kGranule = 4096;
    // Bit index of the page holding file offset `offset`; word_count_ * 64
    // (out of range) for pages the map does not cover.
    uint64_t bit(uint64_t page) const noexcept;
    bool is_set(uint64_t page) const noexcept;
    // The bits [lo, hi) of the pages wholly inside [offset, offset + len)
    // that the map covers.
    struct Bits {
        uint64_t lo = 0;
        uint64_t hi = 0;
    };
    Bits bits_inside(uint64_t offset, uint64_t len) const noexcept;
    // Word `word` of the map, with the bits outside `bits` cleared.
    uint64_t masked(uint64_t word, Bits bits) const noexcept;

    std::atomic<uint64_t>* words_ = nullptr;
    uint64_t word_count_ = 0;
    uint64_t first_page_ = 0;
};

}  // namespace tavik
