// Cost-map inflation: compute_costs on a 1000 x 1000 grid at 0.05 m per cell
// with a 0.55 m inflation radius, for a few obstacle densities.
#include <benchmark/benchmark.h>

#include <random>

#include "messages/cost_map.hpp"

namespace {

using tavik::msg::CostMap;
using tavik::msg::OccupancyGrid;
using tavik::msg::Pose2D;

// Free cells with `per_mille` occupied ones scattered at random.
CostMap make_map(int per_mille) {
    OccupancyGrid g = OccupancyGrid::create(1000, 1000, 0.05f, Pose2D{});
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> roll(0, 999);
    for (auto& cell : g.data) cell = roll(rng) < per_mille ? int8_t{100} : int8_t{0};
    CostMap m{};
    m.occupancy_grid = std::move(g);
    m.inflation_radius = 0.55f;
    m.cost_scaling_factor = 10.0f;
    m.lethal_cost = 253;
    return m;
}

void BM_CostMap_ComputeCosts(benchmark::State& state) {
    CostMap m = make_map(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        m.compute_costs();
        benchmark::DoNotOptimize(m.costs.data());
    }
    state.SetItemsProcessed(state.iterations() * 1000 * 1000);
    state.SetLabel("1000x1000 cells, 0.55 m radius, 0.05 m/cell");
}

}  // namespace

// Argument: occupied cells per thousand.
BENCHMARK(BM_CostMap_ComputeCosts)->ArgName("occupied_per_mille")->Arg(0)->Arg(1)->Arg(10)->Arg(100)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
