#include "memory/pool_layout.hpp"

namespace tavik {

std::optional<PoolGeometry> pool_geometry(const TensorPoolConfig& config) noexcept {
    PoolGeometry g;
    uint64_t table = 0;
    uint64_t ranges = 0;
    uint64_t holders = 0;
    // One bit per 4 KiB page of the file that holds part of the data area,
    // wherever it starts: at most pool_size / 4096 + 2 pages.
    const uint64_t pages = config.pool_size / kPageMapGranule + 2;
    g.page_map_words = (pages + 63) / 64;
    if (__builtin_mul_overflow(config.max_slots, kSlotRecordBytes, &table) ||
        __builtin_add_overflow(table, kPoolHeaderBytes, &g.region_index) ||
        __builtin_mul_overflow(config.max_slots + 1, kFreeRangeBytes, &ranges) || config.max_slots == UINT64_MAX ||
        __builtin_add_overflow(g.region_index, kRegionIndexHeaderBytes, &g.free_ranges) ||
        __builtin_add_overflow(g.free_ranges, ranges, &g.guard_holders) ||
        __builtin_mul_overflow(config.max_slots, uint64_t{8}, &holders) ||
        __builtin_add_overflow(g.guard_holders, holders, &g.page_map) ||
        __builtin_add_overflow(g.page_map, g.page_map_words * 8, &g.data_offset))
        return std::nullopt;
    if (config.slot_alignment >= 2) {
        uint64_t bumped = 0;
        if (__builtin_add_overflow(g.data_offset, config.slot_alignment - 1, &bumped)) return std::nullopt;
        // Round up to a multiple (the alignment need not be a power of two here).
        g.data_offset = bumped - bumped % config.slot_alignment;
    }
    if (__builtin_add_overflow(g.data_offset, config.pool_size, &g.file_length)) return std::nullopt;
    return g;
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
