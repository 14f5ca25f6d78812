// Occupancy grids and cost maps: the constructors, the base costs, the
// inflation examples, agreement with a literal window search on many grids,
// hostile grids (wrapping size, surplus data, degenerate resolutions) and the
// encodings.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "core/log_summary.hpp"
#include "messages/all.hpp"
#include "messages/text_field.hpp"
#include "support/test_env.hpp"

namespace tavik::msg {
namespace {

// Shared by the degenerate cases: NaN and infinite resolutions, radii and factors go through both
// the cost map and reference_costs.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// OccupancyGrid::create leaves every cell at -1 (see UnknownCells), so the fill turns the grid
// into free cells with base cost 0 before a test places obstacles.
OccupancyGrid free_grid(uint32_t width, uint32_t height, float resolution) {
    OccupancyGrid g = OccupancyGrid::create(width, height, resolution, Pose2D{});
    std::fill(g.data.begin(), g.data.end(), int8_t{0});
    return g;
}

// Cells are row-major at y * width + x. Widening y to size_t keeps the product from wrapping in 32
// bits. Nothing checks bounds, so callers keep x < width and y < height.
void set_cell(OccupancyGrid& g, uint32_t x, uint32_t y, int8_t v) { g.data[size_t{y} * g.width + x] = v; }
// Indexes with the width of the grid the map holds, so it matches costs only while costs has width
// * height entries.
uint8_t cost_at(const CostMap& m, uint32_t x, uint32_t y) {
    return m.costs[size_t{y} * m.occupancy_grid.width + x];
}

// The cost computation exactly as documented: every cell searches its whole
// square window (clipped to the grid, which changes nothing) and keeps the
// first smallest distance. For grids whose data matches their size.
std::vector<uint8_t> reference_costs(const CostMap& m) {
    const OccupancyGrid& g = m.occupancy_grid;
    const int64_t w = g.width, h = g.height;
    // Costs are sized from width × height whatever the length of data.
    std::vector<uint8_t> costs(static_cast<size_t>(w * h), 0);
    // Base pass: -1 costs 255, 65 and above cost lethal_cost, 0 to 64 cost twice the value, and
    // other negatives cost 0. Cells past the end of data stay 0, so a short grid reads as free
    // there.
    for (size_t i = 0; i < costs.size() && i < g.data.size(); ++i) {
        const int8_t v = g.data[i];
        costs[i] = v == -1 ? 255 : v >= 65 ? m.lethal_cost : v >= 0 ? static_cast<uint8_t>(2 * v) : 0;
    }
    // The negated test sends NaN radii, as well as zero and negative ones, to the base costs
    // alone.
    if (!(m.inflation_radius > 0.0f) || w == 0 || h == 0) return costs;
    // Sources are judged on this frozen base copy, so a cell raised by inflation never becomes a
    // source for its neighbours.
    const std::vector<uint8_t> s = costs;
    // fmax turns a zero, negative or NaN resolution into 1e-9 for the window size only, so the
    // half-width becomes huge instead of dividing by zero.
    const float kf = std::ceil(m.inflation_radius / std::fmax(g.resolution, 1e-9f));
    // A NaN or non-positive half-width, such as inf/inf from an infinite radius over an infinite
    // resolution, searches only the cell itself. The cap at the longer side keeps an infinite
    // quotient castable and loses nothing, because a wider window reaches only cells outside the
    // grid.
    const int64_t k = !(kf > 0.0f) ? 0 : static_cast<int64_t>(std::min<double>(kf, double(std::max(w, h))));
    for (int64_t y = 0; y < h; ++y) {
        for (int64_t x = 0; x < w; ++x) {
            // Cells already at or above the lethal cost keep their base value and are never
            // inflated.
            if (s[y * w + x] >= m.lethal_cost) continue;
            bool found = false;
            float best = 0;
            for (int64_t dy = -k; dy <= k; ++dy) {
                for (int64_t dx = -k; dx <= k; ++dx) {
                    const int64_t nx = x + dx, ny = y + dy;
                    // Any cell whose base reaches the lethal cost is a source, so unknown cells
                    // (255) count whenever lethal_cost is at most 255.
                    if (nx < 0 || ny < 0 || nx >= w || ny >= h || s[ny * w + nx] < m.lethal_cost) continue;
                    // Distance uses the real resolution: zero gives 0 everywhere, a negative one
                    // gives negative distances whose smallest belongs to the farthest source, and
                    // NaN gives NaN.
                    const float d = g.resolution * std::sqrt(static_cast<float>(dx * dx + dy * dy));
                    // With NaN distances the first one sticks, since no later d < NaN holds.
                    if (!found || d < best) best = d;
                    found = true;
                }
            }
            // The negated test also drops a NaN best, and nothing happens when no source lies in
            // the window.
            if (!found || !(best <= m.inflation_radius)) continue;
            const float top = float(m.lethal_cost) - 1.0f;
            // Example with radius 0.2, resolution 0.05, factor 10 and lethal 253: a direct
            // neighbour has best 0.05, and 252 × 0.75^10 ≈ 14.2 gives 14. A diagonal one at 0.0707
            // gives about 3.2, so 3. Two cells away, 252 × 0.5^10 ≈ 0.25 gives 0.
            float c = top * std::pow(1.0f - best / std::fmax(m.inflation_radius, 1e-9f), m.cost_scaling_factor);
            // A negative best or a negative factor pushes the power above 1, and a NaN factor
            // makes it NaN. This line caps both cases at lethal_cost - 1.
            if (!(c <= top)) c = top;
            // The cast truncates, and non-positive values become 0 first.
            const uint8_t v = c > 0 ? static_cast<uint8_t>(c) : 0;
            // Inflation only raises a cell: the larger of the base and inflated costs is kept.
            costs[y * w + x] = std::max(costs[y * w + x], v);
        }
    }
    return costs;
}

// A fresh grid has every cell unknown, keeps the origin's own stamp, has an empty frame_id and
// zero metadata, and gets a nonzero timestamp of its own.
TEST(OccupancyGridCreate, UnknownCells) {
    const OccupancyGrid g = OccupancyGrid::create(3, 2, 0.05f, Pose2D{1, 2, 0.5, 9});
    EXPECT_EQ(g.data, std::vector<int8_t>(6, -1));
    EXPECT_EQ(g.origin.timestamp_ns, 9u);
    EXPECT_EQ(text_bytes(g.frame_id), "");
    for (uint8_t b : g.metadata) EXPECT_EQ(b, 0);
    EXPECT_NE(g.timestamp_ns, 0u);
    // Six cells encode to 162 bytes, one byte per cell over a fixed 156, matching the 156 + 12 of
    // the encoding test for twelve cells.
    EXPECT_EQ(encode_to_bytes(g).size(), 162u);
    // A zero width gives empty data whatever the height.
    EXPECT_TRUE(OccupancyGrid::create(0, 5, 1.0f, Pose2D{}).data.empty());
}

struct BaseCase {
    int8_t value;
    uint8_t cost;
};

TEST(CostMapBase, CostsPerOccupancyValue) {
    // Each pair is an occupancy value and its base cost: 10 gives 20 and 64 gives 128 by doubling,
    // 65 to 127 are lethal at 253, -1 is 255, and every other negative is 0.
    const BaseCase cases[] = {{-1, 255}, {0, 0}, {10, 20}, {64, 128}, {65, 253},
                              {100, 253}, {127, 253}, {-2, 0}, {-128, 0}};
    // One row with one cell per case, so cell i holds case i.
    OccupancyGrid g = free_grid(std::size(cases), 1, 0.05f);
    for (size_t i = 0; i < std::size(cases); ++i) g.data[i] = cases[i].value;
    const CostMap m = CostMap::from_occupancy_grid(g, 0.0f);  // no inflation
    // These are the defaults that from_occupancy_grid sets.
    EXPECT_EQ(m.cost_scaling_factor, 10.0f);
    EXPECT_EQ(m.lethal_cost, 253);
    for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(m.costs[i], cases[i].cost) << int(cases[i].value);

    // Negative, NaN and zero radii must all skip inflation and match the zero-radius costs
    // exactly.
    for (float radius : {-1.0f, kNaN, 0.0f}) {
        const CostMap n = CostMap::from_occupancy_grid(g, radius);
        EXPECT_EQ(n.costs, m.costs) << radius;
    }
}

TEST(CostMapInflation, OneObstacleRadiusTwentyCentimetres) {
    OccupancyGrid g = free_grid(11, 11, 0.05f);
    set_cell(g, 5, 5, 100);
    const CostMap m = CostMap::from_occupancy_grid(g, 0.2f);
    EXPECT_EQ(cost_at(m, 5, 5), 253);
    // Direct neighbours at 0.05 m give 252 × (1 - 0.05/0.2)^10 ≈ 14.2, truncated to 14.
    for (auto [x, y] : {std::pair{4, 5}, {6, 5}, {5, 4}, {5, 6}}) EXPECT_EQ(cost_at(m, x, y), 14) << x << "," << y;
    // Diagonal neighbours at about 0.0707 m give 252 × 0.646^10 ≈ 3.2, so 3.
    for (auto [x, y] : {std::pair{4, 4}, {6, 4}, {4, 6}, {6, 6}}) EXPECT_EQ(cost_at(m, x, y), 3) << x << "," << y;
    // Two or more cells away on either axis, the nearest distance is at least 0.1 m, and 252 ×
    // 0.5^10 ≈ 0.25 truncates to 0.
    for (uint32_t y = 0; y < 11; ++y)
        for (uint32_t x = 0; x < 11; ++x)
            if (std::max(std::abs(int(x) - 5), std::abs(int(y) - 5)) >= 2) {
                EXPECT_EQ(cost_at(m, x, y), 0) << x << "," << y;
            }
}

TEST(CostMapInflation, LinearFallOff) {
    OccupancyGrid g = free_grid(15, 1, 0.05f);
    set_cell(g, 0, 0, 100);
    CostMap m = CostMap::from_occupancy_grid(g, 0.2f);
    // New parameters on an existing map take effect only through the compute_costs call that
    // follows.
    m.cost_scaling_factor = 1.0f;
    m.inflation_radius = 0.5f;
    m.compute_costs();
    // Factor 1 makes the fall-off linear: x = 1 gives 252 × (1 - 0.05/0.5) = 226.8, so 226. Each
    // further cell drops 25.2, giving 201, 176, 151 and 126.
    const uint8_t expected[] = {253, 226, 201, 176, 151, 126};
    for (uint32_t x = 0; x < 6; ++x) EXPECT_EQ(cost_at(m, x, 0), expected[x]) << x;
    // Cell 10 lies exactly at the radius, so its factor is 0, and cell 14 lies beyond the radius.
    EXPECT_EQ(cost_at(m, 10, 0), 0);
    EXPECT_EQ(cost_at(m, 14, 0), 0);
}

TEST(CostMapInflation, UnknownActsAsObstacleAndBaseCanWin) {
    OccupancyGrid g = free_grid(5, 1, 0.05f);
    // The unknown cell is the only source: its 255 passes lethal 253, while 60 only doubles to
    // 120.
    g.data = {-1, 0, 60, 0, 0};
    const CostMap m = CostMap::from_occupancy_grid(g, 0.2f);
    EXPECT_EQ(m.costs[0], 255);  // unknown keeps 255
    EXPECT_EQ(m.costs[1], 14);   // inflated from the unknown cell
    EXPECT_EQ(m.costs[2], 120);  // base 120 is above the inflated 3
    EXPECT_EQ(m.costs[3], 0);

    // Results stay equal after two more calls only if compute_costs rebuilds from the grid rather
    // than from earlier costs.
    CostMap twice = m;
    twice.compute_costs();
    twice.compute_costs();
    EXPECT_EQ(twice.costs, m.costs);
}

// One parameter set for the randomized comparison. obstacle_share is the chance that a cell
// becomes 100.
struct RandomCase {
    uint32_t width, height;
    float resolution, radius, factor;
    uint8_t lethal;
    double obstacle_share;
};

// The fast search agrees with the literal window search, degenerate
// resolutions included.
TEST(CostMapInflation, AgreesWithTheWindowSearch) {
    // The cases mix ordinary grids with lethal costs of 100, 255 and 1, negative and NaN factors,
    // a one-column grid, and zero, negative, infinite, NaN and tiny resolutions and radii.
    const RandomCase cases[] = {
        {40, 30, 0.05f, 0.55f, 10.0f, 253, 0.02},  {40, 30, 0.05f, 0.2f, 10.0f, 253, 0.2},
        {33, 17, 0.1f, 0.35f, 1.0f, 253, 0.05},    {25, 25, 0.013f, 0.1f, 2.5f, 100, 0.03},
        {20, 20, 0.05f, 0.3f, 10.0f, 255, 0.1},    {20, 20, 0.05f, 0.3f, -1.0f, 253, 0.05},
        {20, 20, 0.05f, 0.3f, 0.5f, 1, 0.05},      {1, 40, 0.05f, 0.5f, 3.0f, 253, 0.1},
        {18, 12, 0.0f, 0.3f, 10.0f, 253, 0.05},    {18, 12, -0.05f, 0.3f, 10.0f, 253, 0.05},
        {18, 12, -0.05f, 0.3f, -2.0f, 253, 0.05},  {18, 12, -0.0f, 0.3f, 10.0f, 253, 0.05},
        {18, 12, kInf, 0.3f, 10.0f, 253, 0.05},    {18, 12, -kInf, 0.3f, 10.0f, 253, 0.05},
        {18, 12, 0.05f, kInf, 10.0f, 253, 0.05},   {18, 12, kInf, kInf, 10.0f, 253, 0.05},
        {18, 12, kNaN, 0.3f, 10.0f, 253, 0.05},    {18, 12, 1e-12f, 1.0f, 10.0f, 253, 0.05},
        {18, 12, 0.05f, 0.3f, kNaN, 253, 0.05},    {18, 12, 0.05f, 1e-12f, 10.0f, 253, 0.05},
    };
    // A fixed seed makes every failing grid reproducible.
    std::mt19937 rng(12);
    for (const auto& c : cases) {
        for (int round = 0; round < 4; ++round) {
            OccupancyGrid g = free_grid(c.width, c.height, c.resolution);
            std::uniform_real_distribution<double> u(0, 1);
            std::uniform_int_distribution<int> v(-1, 100);
            // Other cells take v / 4 with integer division, so -1 becomes 0 and values span 0 to
            // 25 (base 0 to 50). No cell is ever unknown.
            for (auto& cell : g.data) cell = u(rng) < c.obstacle_share ? int8_t{100} : static_cast<int8_t>(v(rng) / 4);
            CostMap m = CostMap::from_occupancy_grid(g, c.radius);
            m.cost_scaling_factor = c.factor;
            // Overriding lethal_cost changes which cells are sources: with lethal 1, every nonzero
            // base is an obstacle.
            m.lethal_cost = c.lethal;
            m.compute_costs();
            // The reference reads the same map after the overrides, so both sides use identical
            // parameters.
            EXPECT_EQ(m.costs, reference_costs(m))
                << c.width << "x" << c.height << " res " << c.resolution << " radius " << c.radius << " factor "
                << c.factor << " lethal " << int(c.lethal);
        }
    }
}

// Grids from a topic are not trusted: none of these may write out of bounds,
// crash or run without end.
TEST(CostMapHostile, DataLongerThanTheGrid) {
    OccupancyGrid g = free_grid(3, 2, 0.05f);
    // resize fills cells 6 to 39 with 100.
    g.data.resize(40, 100);  // surplus cells, all occupied
    const CostMap m = CostMap::from_occupancy_grid(g, 0.2f);
    // If the surplus were read, its occupied cells would act as sources. All zeros means only the
    // first width × height cells count.
    EXPECT_EQ(m.costs, std::vector<uint8_t>(6, 0));  // the surplus is ignored
}

TEST(CostMapHostile, DataShorterThanTheGrid) {
    OccupancyGrid g = free_grid(3, 3, 0.05f);
    g.data = {0, 100, 0, 0};  // cells 4 to 8 are past the end
    const CostMap m = CostMap::from_occupancy_grid(g, 0.2f);
    ASSERT_EQ(m.costs.size(), 9u);
    // Row by row: the obstacle at (1,0) gives 14 beside it and 3 on row 1's diagonals. Row 2 is
    // two cells away and stays 0, and missing cells read as free.
    EXPECT_EQ(m.costs, (std::vector<uint8_t>{14, 253, 14, 3, 14, 3, 0, 0, 0}));
}

TEST(CostMapHostile, WrappingSize) {
    // Captures diagnostics so the rejection text can be checked after the loop.
    test::DiagCapture diag;
    struct Size {
        uint32_t width, height;
    };
    // 65536 x 65537 is 65536 in 32 bits; the others wrap as well.
    for (auto [w, h] : {Size{65536, 65537}, Size{0xFFFFFFFF, 0xFFFFFFFF}, Size{0x80000000, 2}}) {
        // As products mod 2^32, 0xFFFFFFFF squared wraps to 1 and 0x80000000 × 2 wraps to 0, so
        // each size looks small beside the 65546 data cells.
        OccupancyGrid g{};
        g.width = w;
        g.height = h;
        g.resolution = 0.05f;
        g.data.assign(65546, 100);
        const CostMap m = CostMap::from_occupancy_grid(std::move(g), 0.5f);
        // Each size must be rejected outright, leaving no costs, instead of being costed from its
        // wrapped product.
        EXPECT_TRUE(m.costs.empty()) << w << "x" << h;
    }
    // If the message is missing, the streamed number shows how many diagnostics arrived.
    EXPECT_TRUE(diag.contains("exceeds the limit")) << diag.entries().size();

    // Just below the limit in one dimension and tiny in the other works.
    OccupancyGrid g{};
    g.width = 0xFFFFFFFF;
    g.height = 0;
    // The true product is 0, so an empty cost map is the right result.
    const CostMap empty = CostMap::from_occupancy_grid(std::move(g), 0.5f);
    EXPECT_TRUE(empty.costs.empty());
}

TEST(CostMapHostile, DegenerateResolutionsStayBounded) {
    // NaN: no distance is within the radius; only base costs.
    OccupancyGrid g = free_grid(400, 400, kNaN);
    set_cell(g, 10, 10, 100);
    const CostMap nan_map = CostMap::from_occupancy_grid(g, 0.5f);
    // Only the obstacle is nonzero (253), leaving 400 × 400 - 1 zeros.
    EXPECT_EQ(std::count(nan_map.costs.begin(), nan_map.costs.end(), 0), 400 * 400 - 1);

    // Zero and negative: the window covers the whole grid, every free cell
    // takes the highest inflated cost.
    for (float resolution : {0.0f, -0.05f}) {
        // Zero resolution makes every distance 0 and the factor 1. -0.05 makes the factor exceed
        // 1, so it is capped. Both give 252, which is lethal_cost - 1.
        g.resolution = resolution;
        const CostMap m = CostMap::from_occupancy_grid(g, 0.5f);
        EXPECT_EQ(cost_at(m, 10, 10), 253);
        EXPECT_EQ(cost_at(m, 399, 399), 252) << resolution;
        // Every cell except the obstacle holds 252, including the far corner 389 cells away on
        // each axis.
        EXPECT_EQ(std::count(m.costs.begin(), m.costs.end(), 252), 400 * 400 - 1) << resolution;
    }

    // Long thin grids with a window as long as the grid.
    for (auto [w, h] : {std::pair{1u, 200000u}, {200000u, 1u}}) {
        // 1e-12 is positive but tiny: distances near 1e-12 leave the factor at about 1, so it also
        // gives 252.
        for (float resolution : {0.0f, -0.05f, 1e-12f}) {
            OccupancyGrid thin = free_grid(w, h, resolution);
            // Every third cell (0, 3, 6, ...) is an obstacle, so cells 1 and 199999 are free and
            // each sits next to one.
            for (size_t i = 0; i < thin.data.size(); i += 3) thin.data[i] = 100;
            // Radius 1 over these resolutions gives a half-width capped at 200000, the grid's
            // length.
            const CostMap m = CostMap::from_occupancy_grid(std::move(thin), 1.0f);
            EXPECT_EQ(m.costs[1], 252) << w << "x" << h << " " << resolution;
            EXPECT_EQ(m.costs[199999], 252) << w << "x" << h << " " << resolution;
        }
    }

    // An infinite radius at a normal resolution: the window is the grid.
    g.resolution = 0.05f;
    // kf is infinite, so the window is capped at the grid's 400 cells.
    const CostMap wide = CostMap::from_occupancy_grid(g, kInf);
    EXPECT_EQ(cost_at(wide, 399, 399), 252);  // (1 - d/inf)^10 = 1
}

TEST(CostMapEncoding, LengthsAndRoundTrip) {
    OccupancyGrid g = free_grid(4, 3, 0.1f);
    set_cell(g, 1, 1, 100);
    write_text(g.frame_id, "map");
    g.metadata[63] = 0xAB;
    const CostMap m = CostMap::from_occupancy_grid(g, 0.3f);
    // A 4 × 3 grid encodes as 156 fixed bytes plus 12 data bytes.
    ASSERT_EQ(encode_to_bytes(m.occupancy_grid).size(), 156u + 12);
    const auto bytes = encode_to_bytes(m);
    // The cost map adds its 12 costs on top of the grid's 12 cells.
    ASSERT_EQ(bytes.size(), 173u + 12 + 12);
    auto back = decode_from_bytes<CostMap>(bytes);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, m);
    EXPECT_EQ(back->occupancy_grid.metadata[63], 0xAB);
    // Every seventh prefix, starting with the empty one, must fail to decode instead of yielding a
    // partial map.
    for (size_t cut = 0; cut < bytes.size(); cut += 7)
        EXPECT_FALSE(decode_from_bytes<CostMap>(std::span(bytes).first(cut)).ok()) << cut;

    auto grid_back = decode_from_bytes<OccupancyGrid>(encode_to_bytes(g));
    ASSERT_TRUE(grid_back.ok());
    EXPECT_EQ(*grid_back, g);

    // Copies own their buffers.
    CostMap copy = m;
    copy.costs[0] = 99;
    copy.occupancy_grid.data[0] = 5;
    EXPECT_EQ(m.costs[0], cost_at(m, 0, 0));
    EXPECT_NE(m.costs[0], 99);
    // The copy's grid edit leaves the original's free cell at 0.
    EXPECT_EQ(m.occupancy_grid.data[0], 0);
}

TEST(CostMapEncoding, HugeCountsAreRefusedBeforeAllocating) {
    // No inflation and a 2 × 2 grid keep the encoding small: 4 data bytes and 4 costs.
    const CostMap m = CostMap::from_occupancy_grid(free_grid(2, 2, 0.1f), 0.0f);
    const auto good = encode_to_bytes(m);
    // Offsets of the two 8-byte length prefixes. The costs count follows the grid's 156 fixed
    // bytes and its 4 data bytes.
    const size_t data_count_at = 12 + 32;
    const size_t costs_count_at = 156 + 4;
    for (size_t at : {data_count_at, costs_count_at}) {
        // 200 is more than the bytes that remain, and 2^40 and the all-ones count are far beyond
        // that. Each must end in the short-read error below.
        for (uint64_t count : {uint64_t{200}, uint64_t{1} << 40, ~uint64_t{0}}) {
            std::vector<uint8_t> bytes = good;
            std::memcpy(bytes.data() + at, &count, 8);
            auto r = decode_from_bytes<CostMap>(bytes);
            ASSERT_FALSE(r.ok()) << at << " " << count;
            EXPECT_EQ(r.error().text, "io error: failed to fill whole buffer");
        }
    }
}

TEST(GridSummaries, DebugTexts) {
    OccupancyGrid g{};
    g.resolution = 0.5f;
    g.width = 2;
    g.height = 1;
    g.data = {-1, 100};
    g.timestamp_ns = 3;
    std::string zeros32, zeros64;
    // Appends "0" for the first index of each block of 32 and ", 0" for the rest, which builds a
    // 32-entry zero list. zeros64 is then replaced by two such lists joined with ", ".
    for (int i = 0; i < 64; ++i) (i < 32 ? zeros32 : zeros64) += i % 32 ? ", 0" : "0";
    zeros64 = zeros32 + ", " + zeros32;
    // Fixed byte arrays print as full decimal lists, 32 zeros for frame_id and 64 for metadata,
    // and floats always print with a decimal point.
    const std::string grid_text = "OccupancyGrid { resolution: 0.5, width: 2, height: 1, origin: Pose2D { x: 0.0, y: "
                                  "0.0, theta: 0.0, timestamp_ns: 0 }, data: [-1, 100], frame_id: [" +
                                  zeros32 + "], metadata: [" + zeros64 + "], timestamp_ns: 3 }";
    EXPECT_EQ(log_summary(g), grid_text);

    // Radius 0 leaves only base costs: 255 for the unknown cell and 253 for the 100 cell.
    const CostMap m = CostMap::from_occupancy_grid(g, 0.0f);
    EXPECT_EQ(log_summary(m), "CostMap { occupancy_grid: " + grid_text +
                                  ", costs: [255, 253], inflation_radius: 0.0, cost_scaling_factor: 10.0, "
                                  "lethal_cost: 253 }");
}

}  // namespace
}  // namespace tavik::msg
