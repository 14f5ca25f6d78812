// Cost of a cached transform lookup, tf(), along a 10-frame chain: alone, and
// with another thread updating a frame of the chain at 1 kHz (every update
// makes the cached chain stale once). "allocs_per_lookup" counts heap
// allocations on the calling thread; the cached path makes none.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <new>
#include <string>
#include <thread>

#include "tf/transform_frame.hpp"

namespace {

thread_local uint64_t t_allocations = 0;

}  // namespace

// Counting replacements of the global allocation functions.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(size_t n) {
    ++t_allocations;
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace {

using tavik::tf::Transform;
using tavik::tf::TransformFrame;

constexpr int kChain = 10;

std::string frame(int i) { return "link_" + std::to_string(i); }

TransformFrame chain_tree() {
    TransformFrame tree = TransformFrame::small();
    (void)tree.register_frame(frame(0));
    for (int i = 1; i < kChain; ++i) {
        (void)tree.register_frame(frame(i), frame(i - 1));
        Transform t;
        t.translation = {0.1 * i, 0.0, 0.05};
        t.rotation = {0.0, 0.0, 0.0998334, 0.9950042};
        (void)tree.update_transform(frame(i), t, 1000);
    }
    return tree;
}

void run_lookups(benchmark::State& state, TransformFrame& tree) {
    const std::string source = frame(kChain - 1), target = frame(0);
    (void)tree.tf(source, target);  // warm the cache
    const uint64_t before = t_allocations;
    for (auto _ : state) {
        auto t = tree.tf(source, target);
        benchmark::DoNotOptimize(t);
    }
    state.counters["allocs_per_lookup"] =
        benchmark::Counter(double(t_allocations - before) / double(state.iterations()));
    state.SetItemsProcessed(state.iterations());
}

void BM_TransformFrame_Tf_Chain10(benchmark::State& state) {
    TransformFrame tree = chain_tree();
    run_lookups(state, tree);
}
BENCHMARK(BM_TransformFrame_Tf_Chain10);

void BM_TransformFrame_Tf_Chain10_Writer1kHz(benchmark::State& state) {
    TransformFrame tree = chain_tree();
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        const uint32_t id = *tree.frame_id(frame(kChain / 2));
        Transform t;
        t.translation = {0.5, 0.0, 0.05};
        auto next = std::chrono::steady_clock::now();
        for (uint64_t stamp = 2000; !stop.load(std::memory_order_relaxed); stamp += 1'000'000) {
            (void)tree.update_transform_by_id(id, t, stamp);
            next += std::chrono::milliseconds(1);
            std::this_thread::sleep_until(next);
        }
    });
    run_lookups(state, tree);
    stop = true;
    writer.join();
}
BENCHMARK(BM_TransformFrame_Tf_Chain10_Writer1kHz);

}  // namespace

BENCHMARK_MAIN();
