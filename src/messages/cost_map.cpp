#include "messages/cost_map.hpp"

#include <algorithm>
#include <cmath>

#include "core/diag.hpp"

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

// The obstacle columns of every row, so that the obstacle nearest to (or
// farthest from) a cell within a window of one row is found by a binary
// search instead of a scan of the window.
class ObstacleRows {
public:
    ObstacleRows(const std::vector<uint8_t>& base, uint64_t width, uint64_t height, uint8_t lethal) {
        starts_.reserve(height + 1);
        for (uint64_t y = 0; y < height; ++y) {
            starts_.push_back(cols_.size());
            const uint8_t* row = base.data() + y * width;
            for (uint64_t x = 0; x < width; ++x)
                if (row[x] >= lethal) cols_.push_back(static_cast<uint32_t>(x));
        }
        starts_.push_back(cols_.size());
    }

    bool empty() const noexcept { return cols_.empty(); }

    // Distance in columns from x to the nearest obstacle of row y within
    // [x - k, x + k]; -1 when there is none.
    int64_t nearest(uint64_t y, uint64_t x, uint64_t k) const noexcept {
        const auto [first, last] = row(y);
        if (first == last) return -1;
        const uint32_t* at = std::lower_bound(first, last, x);
        uint64_t best = UINT64_MAX;
        if (at != last) best = *at - x;
        if (at != first) best = std::min<uint64_t>(best, x - *(at - 1));
        return best <= k ? static_cast<int64_t>(best) : -1;
    }

    // Distance in columns from x to the farthest obstacle of row y within
    // [x - k, x + k] (the window clipped to [0, width)); -1 when there is none.
    int64_t farthest(uint64_t y, uint64_t x, uint64_t k, uint64_t width) const noexcept {
        const auto [first, last] = row(y);
        if (first == last) return -1;
        const uint64_t lo = x >= k ? x - k : 0;
        const uint64_t hi = std::min(width - 1, x + k);
        const uint32_t* left = std::lower_bound(first, last, lo);
        if (left == last || *left > hi) return -1;
        const uint32_t* right = std::upper_bound(first, last, hi) - 1;
        const uint64_t a = *left >= x ? *left - x : x - *left;
        const uint64_t b = *right >= x ? *right - x : x - *right;
        return static_cast<int64_t>(std::max(a, b));
    }

private:
    std::pair<const uint32_t*, const uint32_t*> row(uint64_t y) const noexcept {
        return {cols_.data() + starts_[y], cols_.data() + starts_[y + 1]};
    }

    std::vector<uint32_t> cols_;
    std::vector<size_t> starts_;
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
        const uint64_t y0 = y >= k ? y - k : 0;
        const uint64_t y1 = std::min(height - 1, y + k);
        for (uint64_t x = 0; x < width; ++x) {
            const uint64_t i = y * width + x;
            if (base[i] >= lethal_cost) continue;  // obstacles and unknown cells are not inflated
            bool found = false;
            compact::uint128 best = 0;
            auto consider = [&](uint64_t yy, uint64_t dy) {
                const int64_t dx = nearest ? obstacles.nearest(yy, x, k) : obstacles.farthest(yy, x, k, width);
                if (dx < 0) return;
                const compact::uint128 q =
                    compact::uint128(dx) * compact::uint128(dx) + compact::uint128(dy) * compact::uint128(dy);
                if (!found || (nearest ? q < best : q > best)) best = q;
                found = true;
            };
            if (nearest) {
                // Rows outward from the cell's own; none farther than the best
                // distance found can hold a nearer obstacle.
                for (uint64_t dy = 0; dy <= k; ++dy) {
                    if (found && compact::uint128(dy) * dy >= best) break;
                    if (dy <= y) consider(y - dy, dy);
                    if (dy != 0 && y + dy < height) consider(y + dy, dy);
                }
            } else {
                for (uint64_t yy = y0; yy <= y1; ++yy) consider(yy, yy > y ? yy - y : y - yy);
            }
            if (!found) continue;
            const float d = resolution * std::sqrt(static_cast<float>(best));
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
