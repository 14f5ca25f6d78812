// The scheduler's own cost per node tick: one cycle (tick_once) over 1, 10
// and 100 nodes whose tick does nothing, so what is measured is the gating,
// tick context, capture, statistics, outcome handling and safety check.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "scheduling/run/scheduler.hpp"

namespace {

class EmptyNode final : public tavik::Node {
public:
    explicit EmptyNode(std::string name) : name_(std::move(name)) {}
    std::string_view name() const override { return name_; }
    void tick() override { benchmark::ClobberMemory(); }

private:
    std::string name_;
};

void BM_Scheduler_TickOnce(benchmark::State& state) {
    const auto n = static_cast<size_t>(state.range(0));
    tavik::Scheduler sched;
    sched.settings.verbose = false;
    for (size_t i = 0; i < n; ++i) {
        tavik::NodeRegistration reg(std::make_unique<EmptyNode>("node_" + std::to_string(i)));
        if (!reg.validate().ok()) state.SkipWithError("registration refused");
        sched.add_configured(std::move(reg));
    }
    sched.finalize_and_init();
    for (auto _ : state) {
        if (!sched.tick_once().ok()) state.SkipWithError("tick_once failed");
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
    state.counters["ns_per_node_tick"] = benchmark::Counter(static_cast<double>(state.iterations() * n),
                                                            benchmark::Counter::kIsRate | benchmark::Counter::kInvert,
                                                            benchmark::Counter::kIs1000);
}
BENCHMARK(BM_Scheduler_TickOnce)->Arg(1)->Arg(10)->Arg(100)->ArgName("nodes");

}  // namespace

BENCHMARK_MAIN();
