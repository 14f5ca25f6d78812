#include "memory/pool_layout.hpp"

namespace tavik {

std::optional<uint64_t> pool_data_offset(uint64_t max_slots, uint64_t slot_alignment) noexcept {
    uint64_t table = 0;
    uint64_t end = 0;
    if (__builtin_mul_overflow(max_slots, kSlotRecordBytes, &table) ||
        __builtin_add_overflow(table, kPoolHeaderBytes, &end))
        return std::nullopt;
    if (slot_alignment >= 2) {
        uint64_t bumped = 0;
        if (__builtin_add_overflow(end, slot_alignment - 1, &bumped)) return std::nullopt;
        // Round up to a multiple (the alignment need not be a power of two here).
        end = bumped - bumped % slot_alignment;
    }
    return end;
}

std::optional<uint64_t> pool_file_length(const TensorPoolConfig& config) noexcept {
    auto data = pool_data_offset(config.max_slots, config.slot_alignment);
    uint64_t total = 0;
    if (!data || __builtin_add_overflow(*data, config.pool_size, &total)) return std::nullopt;
    return total;
}

}  // namespace tavik
