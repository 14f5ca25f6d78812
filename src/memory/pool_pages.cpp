// TensorPool: the pages behind the data area. Regions are reserved when an
// allocation hands them out and given back when a slot is freed.
#include <fmt/format.h>

#include <cstring>

#include "memory/tensor_pool.hpp"
#include "sys/file_space.hpp"

namespace tavik {

TResult<void> TensorPool::reserve_region(uint64_t offset, uint64_t bytes) const {
    auto r = sys::reserve_file_space(file_.get(), data_offset_ + offset, bytes);
    if (r) return {};
    return err(MemoryError::AllocationFailed{fmt::format(
        "cannot reserve {} bytes of shared memory for tensor pool {}: {}", bytes, pool_id_, r.error().to_string())});
}

namespace {
// Regions below this size are cleared in place and keep their pages: a pool
// hands the same regions out again and again (spilled messages, camera
// frames, point clouds), and clearing a hot region costs a fraction of
// reserving and faulting in fresh zero pages on its next use (the kernel
// clears each of those pages too). Larger regions, which a program rarely
// allocates over and over, give their whole pages back.
constexpr uint64_t kReleasePagesFrom = uint64_t{64} << 20;
}  // namespace

bool TensorPool::keeps_pages(uint64_t capacity) noexcept { return capacity < kReleasePagesFrom; }

void TensorPool::release_region(uint64_t offset, uint64_t capacity) const noexcept {
    // The slot record is shared memory: a region outside the data area is
    // left alone.
    uint64_t end = 0;
    if (__builtin_add_overflow(offset, capacity, &end) || end > pool_size_) return;
    const sys::PageSpan pages = sys::whole_pages_inside(data_offset_ + offset, capacity);
    if (pages.length != 0) (void)sys::release_file_pages(file_.get(), pages.start, pages.length);
}

void TensorPool::clear_region(uint64_t offset, uint64_t size, uint64_t capacity) const noexcept {
    uint8_t* start = static_cast<uint8_t*>(mapping_.data()) + data_offset_ + offset;
    const uint64_t file_offset = data_offset_ + offset;
    const sys::PageSpan pages = sys::whole_pages_inside(file_offset, size);
    if (keeps_pages(capacity) || pages.length == 0 ||
        !sys::release_file_pages(file_.get(), pages.start, pages.length)) {
        std::memset(start, 0, size);
        return;
    }
    // The bytes before and after the whole pages share their pages with
    // neighbouring regions: those are cleared in place.
    std::memset(start, 0, pages.start - file_offset);
    const uint64_t tail = pages.start + pages.length;
    std::memset(start + (tail - file_offset), 0, file_offset + size - tail);
}

}  // namespace tavik
