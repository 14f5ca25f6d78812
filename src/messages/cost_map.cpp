#include "messages/cost_map.hpp"

#include <algorithm>
#include <cmath>
#include <optional>

#include "sys/diag.hpp"

namespace tavik::msg {
namespace {

constexpr float kDefaultScalingFactor = 10.0f;
constexpr uint8_t kDefaultLethalCost = 253;
constexpr uint8_t kUnknownCost = 255;
constexpr int8_t kOccupied = 65;

uint8_t base_cost(int8_t v, uint8_t lethal) {
    if (v == OccupancyGrid::kUnknown) return kUnknownCost;
    if (v >= kOccupied) return lethal;
    return v >= 0 ? static_cast<uint8_t>(2 * v) : 0;
}

// The obstacles of the snapshot, row by row: the sorted obstacle columns of
// every row and the sorted list of rows holding any. The obstacle nearest to
// (or farthest from) a cell within its window is found by walking the
// non-empty rows in order of their distance and searching each row's columns,
// instead of testing every cell of the window.
class ObstacleRows {
public:
    using Q = compact::uint128;  // a squared distance dx² + dy² in cells

    ObstacleRows(const std::vector<uint8_t>& base, uint64_t width, uint64_t height, uint8_t lethal) {
        starts_.reserve(height + 1);
        for (uint64_t y = 0; y < height; ++y) {
            starts_.push_back(cols_.size());
            const uint8_t* row = base.data() + y * width;
            for (uint64_t x = 0; x < width; ++x)
                if (row[x] >= lethal) cols_.push_back(static_cast<uint32_t>(x));
            if (cols_.size() != starts_.back()) rows_.push_back(static_cast<uint32_t>(y));
        }
        starts_.push_back(cols_.size());
    }

    bool empty() const noexcept { return rows_.empty(); }

    // The smallest dx² + dy² of an obstacle with |dx|, |dy| <= k from (x, y).
    std::optional<Q> nearest(uint64_t x, uint64_t y, uint64_t k) const noexcept {
        std::optional<Q> best;
        // Rows at or after y going down, rows before y going up, nearest first.
        size_t after = static_cast<size_t>(std::lower_bound(rows_.begin(), rows_.end(), y) - rows_.begin());
        size_t before = after;  // rows_[before - 1] is the nearest row above y
        while (after < rows_.size() || before > 0) {
            const uint64_t down = after < rows_.size() ? rows_[after] - y : UINT64_MAX;
            const uint64_t up = before > 0 ? y - rows_[before - 1] : UINT64_MAX;
            const bool take_down = down <= up;
            const uint64_t dy = take_down ? down : up;
            if (dy > k || (best && Q(dy) * dy >= *best)) break;  // no nearer obstacle further out
            const uint64_t row = take_down ? rows_[after++] : rows_[--before];
            if (const auto dx = nearest_in_row(row, x, k)) {
                const Q q = Q(*dx) * *dx + Q(dy) * dy;
                if (!best || q < *best) best = q;
            }
        }
        return best;
    }

    // The largest dx² + dy² of an obstacle with |dx|, |dy| <= k from (x, y).
    std::optional<Q> farthest(uint64_t x, uint64_t y, uint64_t k, uint64_t width) const noexcept {
        std::optional<Q> best;
        const uint64_t lo_row = y >= k ? y - k : 0;
        const uint64_t hi_row = y + k;  // k is at most 2^32 - 1: no overflow
        size_t lo = static_cast<size_t>(std::lower_bound(rows_.begin(), rows_.end(), lo_row) - rows_.begin());
        size_t hi = static_cast<size_t>(std::upper_bound(rows_.begin(), rows_.end(), hi_row) - rows_.begin());
        const uint64_t widest = std::min(k, std::max(x, width - 1 - x));
        // Farthest rows first.
        while (lo < hi) {
            const uint64_t top_dy = rows_[lo] >= y ? rows_[lo] - y : y - rows_[lo];
            const uint64_t bottom_dy = rows_[hi - 1] >= y ? rows_[hi - 1] - y : y - rows_[hi - 1];
            const bool take_top = top_dy >= bottom_dy;
            const uint64_t dy = take_top ? top_dy : bottom_dy;
            if (best && Q(dy) * dy + Q(widest) * widest <= *best) break;  // no farther obstacle nearer in
            const uint64_t row = take_top ? rows_[lo++] : rows_[--hi];
            if (const auto dx = farthest_in_row(row, x, k, width)) {
                const Q q = Q(*dx) * *dx + Q(dy) * dy;
                if (!best || q > *best) best = q;
            }
        }
        return best;
    }

private:
    std::pair<const uint32_t*, const uint32_t*> columns(uint64_t row) const noexcept {
        return {cols_.data() + starts_[row], cols_.data() + starts_[row + 1]};
    }

    // |dx| of the nearest obstacle of `row` within [x - k, x + k].
    std::optional<uint64_t> nearest_in_row(uint64_t row, uint64_t x, uint64_t k) const noexcept {
        const auto [first, last] = columns(row);
        const uint32_t* at = std::lower_bound(first, last, x);
        uint64_t dx = UINT64_MAX;
        if (at != last) dx = *at - x;
        if (at != first) dx = std::min<uint64_t>(dx, x - *(at - 1));
        if (dx > k) return std::nullopt;
        return dx;
    }

    // |dx| of the farthest obstacle of `row` within [x - k, x + k].
    std::optional<uint64_t> farthest_in_row(uint64_t row, uint64_t x, uint64_t k, uint64_t width) const noexcept {
        const auto [first, last] = columns(row);
        const uint64_t lo = x >= k ? x - k : 0;
        const uint64_t hi = std::min(width - 1, x + k);
        const uint32_t* left = std::lower_bound(first, last, lo);
        if (left == last || *left > hi) return std::nullopt;
        const uint32_t* right = std::upper_bound(first, last, hi) - 1;
        const uint64_t a = *left >= x ? *left - x : x - *left;
        const uint64_t b = *right >= x ? *right - x : x - *right;
        return std::max(a, b);
    }

    std::vector<uint32_t> cols_;    // obstacle columns, row after row
    std::vector<size_t> starts_;    // where each row's columns start in cols_
    std::vector<uint32_t> rows_;    // rows holding at least one obstacle
};

}  // namespace

CostMap CostMap::from_occupancy_grid(OccupancyGrid grid, float inflation_radius) {
    CostMap m{};
    m.occupancy_grid = std::move(grid);
    m.inflation_radius = inflation_radius;
    m.cost_scaling_factor = kDefaultScalingFactor;
    m.lethal_cost = kDefaultLethalCost;
    m.compute_costs();
    return m;
}

void CostMap::compute_costs() {
    const OccupancyGrid& g = occupancy_grid;
    const uint64_t width = g.width;
    const uint64_t height = g.height;
    const uint64_t cells = width * height;  // both below 2^32: exact in 64 bits
    costs.clear();
    if (cells > kMaxCells) {
        // Such a grid is beyond what a cost map holds (and its cost buffer
        // alone would take 4 GiB or more): it gets no costs.
        diag::log(diag::Level::Warning, "tavik::messages::navigation",
                  "cost map of {}x{} cells exceeds the limit of {} cells; no costs computed", width, height,
                  kMaxCells);
        return;
    }
    costs.assign(static_cast<size_t>(cells), 0);

    // Base costs; cells past the end of `data` keep 0, values past the grid
    // are ignored.
    const size_t known = static_cast<size_t>(std::min<uint64_t>(cells, g.data.size()));
    for (size_t i = 0; i < known; ++i) costs[i] = base_cost(g.data[i], lethal_cost);

    const float radius = inflation_radius;
    if (!(radius > 0.0f) || cells == 0) return;
    // With a NaN resolution every distance is NaN, and no distance is within
    // the radius.
    const float resolution = g.resolution;
    if (std::isnan(resolution)) return;

    // Window half-width: ceil(radius / resolution) cells, at least 1e-9 m per
    // cell, and never wider than the grid (cells beyond it are not neighbours
    // of any cell).
    const uint64_t span = std::max(width, height);
    const float k_float = std::ceil(radius / std::fmax(resolution, 1e-9f));
    const uint64_t k = !(k_float > 0.0f)                       ? 0
                       : k_float >= static_cast<float>(span) ? span
                                                              : static_cast<uint64_t>(k_float);
    if (k == 0) return;

    // Inflation reads the base costs only, never inflated ones.
    const std::vector<uint8_t> base = costs;
    const ObstacleRows obstacles(base, width, height, lethal_cost);
    if (obstacles.empty()) return;

    // d = resolution * sqrt(dx² + dy²) is monotone in dx² + dy²: with a
    // positive (or zero) resolution the nearest obstacle gives the smallest
    // d, with a negative one the farthest does.
    const bool nearest = !std::signbit(resolution);
    const float top = static_cast<float>(lethal_cost) - 1.0f;
    const float radius_divisor = std::fmax(radius, 1e-9f);

    for (uint64_t y = 0; y < height; ++y) {
        for (uint64_t x = 0; x < width; ++x) {
            const uint64_t i = y * width + x;
            if (base[i] >= lethal_cost) continue;  // obstacles and unknown cells are not inflated
            const std::optional<ObstacleRows::Q> best =
                nearest ? obstacles.nearest(x, y, k) : obstacles.farthest(x, y, k, width);
            if (!best) continue;
            const float d = resolution * std::sqrt(static_cast<float>(*best));
            if (!(d <= radius)) continue;
            float c = top * std::pow(1.0f - d / radius_divisor, cost_scaling_factor);
            if (!(c <= top)) c = top;  // larger, or NaN
            const uint8_t inflated = c > 0.0f ? static_cast<uint8_t>(c) : 0;
            costs[i] = std::max(costs[i], inflated);
        }
    }
}

void CostMap::encode(compact::Writer& w) const {
    occupancy_grid.encode(w);
    w.byte_string(costs);
    w.f32(inflation_radius);
    w.f32(cost_scaling_factor);
    w.u8(lethal_cost);
}

CostMap CostMap::decode(compact::Reader& r) {
    CostMap m{};
    m.occupancy_grid = OccupancyGrid::decode(r);
    m.costs = r.byte_string();  // the count is checked against the input before anything is allocated
    m.inflation_radius = r.f32();
    m.cost_scaling_factor = r.f32();
    m.lethal_cost = r.u8();
    if (!r.ok()) return {};
    return m;
}

std::string CostMap::debug_text() const {
    std::string out = "CostMap { occupancy_grid: ";
    out += occupancy_grid.debug_text();
    out += ", costs: ";
    debug_sequence(out, costs);
    out += ", inflation_radius: ";
    debug_value(out, inflation_radius);
    out += ", cost_scaling_factor: ";
    debug_value(out, cost_scaling_factor);
    out += ", lethal_cost: ";
    debug_value(out, lethal_cost);
    out += " }";
    return out;
}

}  // namespace tavik::msg
