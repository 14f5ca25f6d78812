#include "memory/mmap_backend.hpp"

#include <fmt/format.h>

#include <cstring>

namespace tavik {

Result<BackendAllocation, std::string> MmapBackend::alloc(uint64_t size) noexcept {
    auto corrupt = [this](uint64_t c) {
        return fmt::format(
            "mmap pool bump cursor is {} but the data region is only {} bytes — the shared PoolHeader is "
            "corrupt; refusing to allocate",
            c, pool_size_);
    };
    auto misaligned = [this](uint64_t c) {
        return fmt::format("cannot align bump cursor {} to {} bytes (alignment must be a power of two)", c,
                           alignment_);
    };
    uint64_t c = cursor_->load(std::memory_order_acquire);
    if (c > pool_size_) return err(corrupt(c));
    if (alignment_ == 0 || (alignment_ & (alignment_ - 1)) != 0) return err(misaligned(c));
    // Bounded by contention: a failed exchange means another allocation moved
    // the cursor forward, and it can move at most pool_size bytes.
    while (true) {
        uint64_t bumped = 0;
        if (__builtin_add_overflow(c, alignment_ - 1, &bumped)) return err(misaligned(c));
        const uint64_t start = bumped & ~(alignment_ - 1);
        uint64_t end = 0;
        if (__builtin_add_overflow(start, size, &end)) return err(std::string("allocation offset overflow"));
        if (end > pool_size_)
            return err(fmt::format("mmap pool out of memory: need {} bytes, only {} available", size,
                                   pool_size_ - c));
        if (cursor_->compare_exchange_weak(c, end, std::memory_order_acq_rel, std::memory_order_acquire))
            return BackendAllocation{data_start_ + start, 0, size};
        if (c > pool_size_) return err(corrupt(c));
    }
}

void MmapBackend::zero(const BackendAllocation& a) noexcept {
    if (a.ptr != nullptr && a.len != 0) std::memset(a.ptr, 0, a.len);
}

std::string MmapBackend::debug() const {
    return fmt::format("MmapBackend {{ pool_size: {}, alignment: {} }}", pool_size_, alignment_);
}

}  // namespace tavik
