// CostMap: an occupancy grid with one traversal cost per cell (same indexing):
// 0 free, rising towards obstacles, lethal_cost on obstacles, 255 unknown.
// Its topics carry its compact encoding: the encoded grid, costs (u64 count
// and bytes), inflation_radius, cost_scaling_factor, lethal_cost; 173 bytes
// plus both cell buffers. Copies own their buffers.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/compact.hpp"
#include "messages/occupancy_grid.hpp"

namespace tavik::msg {

struct CostMap {
    // Largest grid the cost computation takes: width x height below 2^32.
    static constexpr uint64_t kMaxCells = 0xFFFF'FFFFu;

    OccupancyGrid occupancy_grid;
    std::vector<uint8_t> costs;
    float inflation_radius{};     // m around obstacles that receives inflated cost
    float cost_scaling_factor{};  // exponent of the cost fall-off
    uint8_t lethal_cost{};        // cost of an occupied cell; cells at or above it are obstacles

    static constexpr MessageId kId = MessageId::CostMap;
    static constexpr std::string_view kTypePath = catalogue_entry(kId).type_path;
    static constexpr bool kSerialized = true;
    static constexpr uint32_t kRecordSize = catalogue_entry(kId).size;
    static constexpr uint32_t kRecordAlign = catalogue_entry(kId).align;

    // Takes the grid; scaling factor 10, lethal cost 253, then compute_costs().
    static CostMap from_occupancy_grid(OccupancyGrid grid, float inflation_radius);

    // Recomputes `costs` from the grid.
    //
    // Base cost per cell: unknown (-1) 255, 65 and above lethal_cost, else
    // twice the value (0 for other negative values); cells past the end of
    // `data` cost 0 and values past width x height are ignored. Then every
    // cell that is not an obstacle (base cost below lethal_cost) takes
    //   (lethal_cost - 1) * (1 - d / radius) ^ cost_scaling_factor
    // when larger, with d = resolution * sqrt(dx² + dy²) to the nearest
    // obstacle within ceil(radius / resolution) cells in x and in y (the window
    // is clipped to the grid), as long as d <= radius. Inflation reads the
    // base costs only. A radius that is not positive and a NaN resolution
    // leave the base costs. A grid of 2^32 cells or more gets no costs.
    void compute_costs();

    void encode(compact::Writer& w) const;
    // On failure the reader holds the error (early end, or a count larger than
    // the input left).
    static CostMap decode(compact::Reader& r);

    // Every field in order, both cell buffers included.
    std::string debug_text() const;

    bool operator==(const CostMap&) const = default;
};

}  // namespace tavik::msg
