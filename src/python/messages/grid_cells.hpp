// World coordinates to grid cells, shared by OccupancyGrid and CostMap: a
// point maps to cell floor((x - origin.x) / r + 1e-6) in x and likewise in y,
// r = max(resolution, 1e-9) (a NaN resolution counts as 1e-9); the 1e-6 puts
// a point on a cell border, up to rounding, into the cell above it. Indices
// are computed in 64 bits.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>

#include "messages/occupancy_grid.hpp"

namespace tavik::py::grid {

struct Cell {
    std::uint32_t x;
    std::uint32_t y;
    std::uint64_t index;  // y * width + x
};

// Truncation toward minus infinity into i32, saturating; NaN gives 0.
inline std::int64_t to_cell(double v) {
    if (std::isnan(v)) return 0;
    double f = std::floor(v);
    if (f <= std::numeric_limits<std::int32_t>::min()) return std::numeric_limits<std::int32_t>::min();
    if (f >= std::numeric_limits<std::int32_t>::max()) return std::numeric_limits<std::int32_t>::max();
    return static_cast<std::int64_t>(f);
}

// The cell of world point (x, y), or nothing outside the grid.
inline std::optional<Cell> world_to_cell(const msg::OccupancyGrid& g, double x, double y) {
    double r = std::fmax(static_cast<double>(g.resolution), 1e-9);
    std::int64_t gx = to_cell((x - g.origin.x) / r + 1e-6);
    std::int64_t gy = to_cell((y - g.origin.y) / r + 1e-6);
    if (gx < 0 || gy < 0 || gx >= g.width || gy >= g.height) return std::nullopt;
    auto cx = static_cast<std::uint32_t>(gx);
    auto cy = static_cast<std::uint32_t>(gy);
    return Cell{cx, cy, std::uint64_t{cy} * g.width + cx};
}

// The index of cell (gx, gy) when it lies in the grid and in its data.
inline std::optional<std::uint64_t> stored_cell(const msg::OccupancyGrid& g, std::uint32_t gx, std::uint32_t gy) {
    if (gx >= g.width || gy >= g.height) return std::nullopt;
    std::uint64_t index = std::uint64_t{gy} * g.width + gx;
    if (index >= g.data.size()) return std::nullopt;
    return index;
}

}  // namespace tavik::py::grid
