/*
 * Renders byte counts in binary units and a TensorPoolStats snapshot as one line, with slot and
 * data occupancy as whole percentages.
 */
#include "memory/pool_stats.hpp"

#include <fmt/format.h>

#include "core/format.hpp"

namespace tavik {

std::string format_bytes(uint64_t n) {
    const double v = static_cast<double>(n);
    if (n < 1024) return fmt::format("{}B", n);
    // Bounds are one below each power of 1024, so 1536 gives "1.5KB" and 1048576 already gives
    // "1.0MB".
    if (n <= 1048575) return fixed_float(v / 1024.0, 1) + "KB";
    if (n <= 1073741823) return fixed_float(v / 1048576.0, 1) + "MB";
    return fixed_float(v / 1073741824.0, 1) + "GB";
}

std::string TensorPoolStats::summary() const {
    // A pool with no slots or no size reports 0% instead of dividing by zero.
    const double slot_pct =
        max_slots == 0 ? 0.0 : 100.0 * static_cast<double>(allocated_slots) / static_cast<double>(max_slots);
    const double data_pct =
        pool_size == 0 ? 0.0 : 100.0 * static_cast<double>(used_bytes) / static_cast<double>(pool_size);
    return fmt::format("TensorPool(id={}, slots={}/{} ({}%), data={}/{} ({}%))", pool_id, allocated_slots,
                       max_slots, fixed_float(slot_pct, 0), format_bytes(used_bytes), format_bytes(pool_size),
                       fixed_float(data_pct, 0));
}

}  // namespace tavik
