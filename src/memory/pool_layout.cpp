#include "memory/pool_layout.hpp"

#include <type_traits>

namespace tavik {

std::optional<PoolGeometry> pool_geometry(const TensorPoolConfig& config) noexcept {
    PoolGeometry g;
    if (config.max_slots >= (uint64_t{1} << 40)) return std::nullopt;
    const uint64_t n = config.max_slots;
    // One bit per 4 KiB page of the file that holds part of the data area,
    // wherever it starts: at most pool_size / 4096 + 2 pages.
    const uint64_t pages = config.pool_size / kPageMapGranule + 2;
    g.page_map_words = (pages + 63) / 64;
    g.slot_words = (n + 63) / 64;
    // A copy of the free space: its header, one bit per slot, n + 1 ranges,
    // rounded up to whole cache lines.
    const uint64_t copy = kFreeSpaceCopyHeaderBytes + g.slot_words * 8 + (n + 1) * kFreeRangeBytes;
    g.copy_stride = (copy + 63) / 64 * 64;
    g.guard_holders = kPoolHeaderBytes + n * kSlotRecordBytes;
    g.life_table = g.guard_holders + n * 8;
    g.region_index = g.life_table + uint64_t{kPoolLives} * 4;
    g.copies = g.region_index + kRegionIndexHeaderBytes;
    g.free_hints = g.copies + g.copy_stride * kFreeSpaceCopies;
    g.page_map = g.free_hints + g.slot_words * 8;
    if (__builtin_add_overflow(g.page_map, g.page_map_words * 8, &g.data_offset)) return std::nullopt;
    if (config.slot_alignment >= 2) {
        uint64_t bumped = 0;
        if (__builtin_add_overflow(g.data_offset, config.slot_alignment - 1, &bumped)) return std::nullopt;
        // Round up to a multiple (the alignment need not be a power of two here).
        g.data_offset = bumped - bumped % config.slot_alignment;
    }
    if (__builtin_add_overflow(g.data_offset, config.pool_size, &g.file_length)) return std::nullopt;
    return g;
}

PoolHeaderWords PoolHeaderWords::read(const PoolHeader& h) noexcept {
    auto once = [](const auto& word) {
        using T = std::remove_cvref_t<decltype(word)>;
        return std::atomic_ref<T>(const_cast<T&>(word)).load(std::memory_order_relaxed);
    };
    PoolHeaderWords w;
    w.version = once(h.version);
    w.pool_id = once(h.pool_id);
    w.pool_size = once(h.pool_size);
    w.max_slots = once(h.max_slots);
    w.slot_alignment = once(h.slot_alignment);
    return w;
}

std::optional<PoolLayoutFault> pool_layout_fault(const PoolHeaderWords& words, uint64_t file_size) noexcept {
    using Kind = PoolLayoutFault::Kind;
    if (words.version != kPoolVersion) return PoolLayoutFault{Kind::Version};
    const uint32_t a = words.slot_alignment;
    if (a == 0 || (a & (a - 1)) != 0) return PoolLayoutFault{Kind::Alignment};
    const auto g = pool_geometry(words.config());
    if (!g) return PoolLayoutFault{Kind::Overflow};
    if (g->file_length > file_size) return PoolLayoutFault{Kind::Exceeds, g->file_length};
    if (g->file_length != file_size) return PoolLayoutFault{Kind::Length, g->file_length};
    return std::nullopt;
}

std::optional<uint64_t> pool_data_offset(const TensorPoolConfig& config) noexcept {
    auto g = pool_geometry(config);
    if (!g) return std::nullopt;
    return g->data_offset;
}

std::optional<uint64_t> pool_file_length(const TensorPoolConfig& config) noexcept {
    auto g = pool_geometry(config);
    if (!g) return std::nullopt;
    return g->file_length;
}

}  // namespace tavik
