// TensorPool: the pages behind the data area. An allocation reserves the
// pages of its region that the page map does not show reserved; a freed
// region keeps its pages (cleared) or gives them back.
#include <fmt/format.h>

#include <cerrno>
#include <cstring>

#include "memory/tensor_pool.hpp"
#include "sys/file_space.hpp"

namespace tavik {

namespace {
// Regions below this size are cleared in place and keep their pages: a pool
// hands the same bytes out again and again (spilled messages, camera frames,
// point clouds), and clearing hot memory costs a fraction of reserving and
// faulting in fresh zero pages on its next use (the kernel clears each of
// those pages too). Larger regions, which a program rarely allocates over and
// over, give their whole pages back.
constexpr uint64_t kReleasePagesFrom = uint64_t{64} << 20;
}  // namespace

TResult<void> TensorPool::reserve_region(uint64_t offset, uint64_t bytes) {
    // Pages that freed regions kept, or that neighbours share, are known
    // reserved: only the span from the first unknown one to the last is.
    const sys::PageSpan span = pages_.unreserved(data_offset_ + offset, bytes);
    if (span.length == 0) return {};
    // Pages the file system has no room for are refused before any is taken:
    // a reservation that fails takes all the room there is for a moment.
    auto r = sys::file_system_room(file_.get()).value_or(UINT64_MAX) < span.length
                 ? sys::SysResult<void>(err(sys::SysError::from_os(sys::OsError{ENOSPC})))
                 : sys::reserve_file_space(file_.get(), span.start, span.length);
    if (!r)
        return err(MemoryError::AllocationFailed{fmt::format(
            "cannot reserve {} bytes of shared memory for tensor pool {}: {}", span.length, pool_id_,
            r.error().to_string()), r.error().code()});
    pages_.mark_reserved(span.start, span.length);
    return {};
}

void TensorPool::clear_region(uint64_t offset, uint64_t size, uint64_t capacity) noexcept {
    uint8_t* start = static_cast<uint8_t*>(mapping_.data()) + data_offset_ + offset;
    const uint64_t file_offset = data_offset_ + offset;
    const sys::PageSpan pages = sys::whole_pages_inside(file_offset, size);
    if (capacity < kReleasePagesFrom || pages.length == 0) {
        std::memset(start, 0, size);
        return;
    }
    // Unmarked before they go, so no allocation takes them for reserved.
    pages_.mark_released(pages.start, pages.length);
    if (!sys::release_file_pages(file_.get(), pages.start, pages.length)) {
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
