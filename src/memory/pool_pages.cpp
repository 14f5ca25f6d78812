// TensorPool: the pages behind the data area. An allocation reserves the
// pages of its region that the page map does not show reserved; a freed
// region keeps its pages (cleared) or gives them back (a large one, or one
// freed because /dev/shm has no room for a new allocation's pages), and the
// pages kept so go back where a new allocation finds no room in /dev/shm.
#include <fmt/format.h>

#include <algorithm>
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

uint64_t TensorPool::give_back_free_pages() noexcept {
    if (refusal_here(false)) return 0;
    const uint64_t me = processes_.self();
    const std::optional<uint32_t> slot = claim_usable(me);
    if (!slot) return 0;
    // Of a free range, the part from the first page the pool keeps to the
    // last (on the pool's alignment), worth the bytes of the pages it keeps
    // there: the rest of the range stays free for the allocations meanwhile.
    const RegionIndex::PartPick pick = [](const void* pool, uint64_t offset, uint64_t length) noexcept {
        const auto* p = static_cast<const TensorPool*>(pool);
        const sys::PageSpan kept = p->pages_.reserved_span_inside(p->data_offset_ + offset, length);
        if (kept.length == 0) return RegionIndex::Part{};
        const uint64_t a = p->slot_alignment_ < 2 ? 1 : p->slot_alignment_;
        const uint64_t start = std::max(offset, (kept.start - p->data_offset_) / a * a);
        const uint64_t end =
            std::min((offset + length) / a * a, (kept.start + kept.length - p->data_offset_ + a - 1) / a * a);
        if (end <= start) return RegionIndex::Part{};
        return RegionIndex::Part{p->pages_.reserved_inside(p->data_offset_ + start, end - start), start, end - start};
    };
    std::optional<FreeRange> range;
    {
        auto lock = regions_.lock(me, ProcessProbe(processes_, sys::PermissionDenied::CountsAlive));
        if (lock.passed_over()) say_passed_over(lock.holder());
        if (lock.held()) {
            range = regions_.assign_part(*slot, pick, this);
            // Taken over meanwhile (this process was stopped for a lease):
            // none of it took effect, and the slot owns nothing.
            if (range && !lock.commit()) range.reset();
        }
    }
    if (!range) {
        table_.slot(*slot).capacity.store(0, std::memory_order_relaxed);
        table_.unclaim(*slot);
        return 0;
    }
    // The range is the slot's alone now: its pages go, and it goes back.
    const uint64_t kept = pages_.reserved_inside(data_offset_ + range->offset, range->length);
    clear_region(range->offset, range->length, range->length, true);
    unclaim_slot(*slot);
    settle_orphans();
    return std::max<uint64_t>(kept, 1);
}

void TensorPool::clear_region(uint64_t offset, uint64_t size, uint64_t capacity, bool give_pages) noexcept {
    uint8_t* start = static_cast<uint8_t*>(mapping_.data()) + data_offset_ + offset;
    const uint64_t file_offset = data_offset_ + offset;
    const sys::PageSpan pages = sys::whole_pages_inside(file_offset, size);
    if ((capacity < kReleasePagesFrom && !give_pages) || pages.length == 0) {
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
