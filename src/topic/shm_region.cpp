#include "topic/shm_region.hpp"

namespace tavik {

namespace {
// The OS-layer message with the OS error that caused it (what a caller's
// advice is chosen by), and that error's number.
TavikError allocation_failed(const sys::SysError& e) {
    return MemoryError::AllocationFailed{e.to_string(), e.code()};
}
}  // namespace

ShmRegion::ShmRegion(sys::ShmRegion inner)
    : inner_(std::move(inner)), base_(inner_.data()), len_(inner_.size()), created_(inner_.created()) {}

TResult<std::shared_ptr<ShmRegion>> ShmRegion::open(std::string_view name, uint64_t size, uint64_t reserved,
                                                   uint64_t mapped) {
    auto inner = sys::ShmRegion::create(name, size, reserved, mapped);
    if (!inner.ok()) return err(allocation_failed(inner.error()));
    return std::make_shared<ShmRegion>(std::move(inner).value());
}

TResult<void> ShmRegion::grow(uint64_t min_len, uint64_t max_len) { return remap(min_len, max_len, true); }

TResult<void> ShmRegion::follow(uint64_t min_len) { return remap(min_len, UINT64_MAX, false); }

TResult<void> ShmRegion::remap(uint64_t min_len, uint64_t max_len, bool lengthen) {
    std::lock_guard lock(grow_mutex_);
    uint64_t len = len_.load(std::memory_order_relaxed);
    if (len >= min_len) return {};
    uint64_t doubled = len >= (uint64_t{1} << 63) ? UINT64_MAX : len * 2;
    auto grown = lengthen ? inner_.grow_unchecked(std::max(min_len, std::min(doubled, max_len)))
                          : inner_.map_grown(min_len, doubled);
    if (!grown.ok()) return err(allocation_failed(grown.error()));
    // Pairs with the acquire load in base(): the new mapping first, then its
    // length (a reader that sees the new length and reloads base() sees it).
    base_.store(inner_.data(), std::memory_order_release);
    len_.store(inner_.size(), std::memory_order_release);
    return {};
}

}  // namespace tavik
