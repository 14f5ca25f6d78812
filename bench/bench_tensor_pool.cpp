// Tensor pool allocation throughput: alloc + release pairs per second in one
// process, and in four processes sharing one pool at once; and a long run of
// camera frames and point clouds of mixed sizes sharing one pool, with the
// time per pair and the pool's occupancy along the way.
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <memory>
#include <random>

#include "memory/tensor_pool.hpp"

namespace {

using tavik::TensorPool;

// A pool of 1024 slots over 16 MiB (or `bytes`), removed when the benchmark
// ends.
class BenchPool {
public:
    explicit BenchPool(uint64_t bytes = 16 << 20) {
        auto pool = TensorPool::create(0x7A000000u | (static_cast<uint32_t>(::getpid()) & 0xFFFFFF),
                                       tavik::TensorPoolConfig{bytes, 1024, 64});
        if (!pool) {
            std::fprintf(stderr, "cannot create the pool: %s\n", pool.error().to_string().c_str());
            std::exit(1);
        }
        pool_ = std::move(*pool);
    }
    ~BenchPool() {
        std::error_code ec;
        std::filesystem::remove(pool_->path(), ec);
    }
    TensorPool& operator*() { return *pool_; }

private:
    std::shared_ptr<TensorPool> pool_;
};

// One alloc + release pair of a 256-byte tensor; false when the pool refused.
inline bool pair(TensorPool& pool) {
    auto t = pool.alloc({64}, tavik::TensorDtype::Float32, tavik::Device::cpu());
    if (!t) return false;
    benchmark::DoNotOptimize(t->offset);
    pool.release_ref(*t);
    return true;
}

void BM_TensorPool_AllocRelease_OneProcess(benchmark::State& state) {
    BenchPool pool;
    for (auto _ : state)
        if (!pair(*pool)) state.SkipWithError("allocation refused");
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TensorPool_AllocRelease_OneProcess);

// Each iteration forks `processes` children that each make `kPairs` pairs on
// the shared pool; the time is the wall time from fork to the last exit.
void BM_TensorPool_AllocRelease_Processes(benchmark::State& state) {
    constexpr int kPairs = 200000;
    const int processes = static_cast<int>(state.range(0));
    BenchPool pool;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        for (int p = 0; p < processes; ++p) {
            if (::fork() == 0) {
                int refused = 0;
                for (int i = 0; i < kPairs; ++i) refused += pair(*pool) ? 0 : 1;
                ::_exit(refused == 0 ? 0 : 1);
            }
        }
        bool ok = true;
        for (int p = 0; p < processes; ++p) {
            int status = 0;
            ::wait(&status);
            ok = ok && WIFEXITED(status) && WEXITSTATUS(status) == 0;
        }
        const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
        state.SetIterationTime(elapsed.count());
        if (!ok) state.SkipWithError("a child process failed");
    }
    state.SetItemsProcessed(state.iterations() * processes * kPairs);
}
BENCHMARK(BM_TensorPool_AllocRelease_Processes)->Arg(4)->UseManualTime()->Unit(benchmark::kMillisecond);

// Three streams share one pool, as a 720p camera at 30 Hz, a 4K camera at
// 10 Hz and a lidar at 10 Hz (50,000 to 120,000 points of 16 bytes) share the
// image pool: each keeps its last values alive as a topic's keep-alive window
// does (at most 128 of them and 128 MiB), so one release follows each
// allocation once the windows are full. Every length, the pool's included, is
// divided by `scale` (1: the real sizes in 1 GiB).
struct Stream {
    std::deque<tavik::Tensor> live;
    uint64_t bytes = 0;
};

struct MixedRun {
    uint64_t scale;
    uint64_t pairs;
    uint64_t checkpoint;  // pairs between two lines of the table
};

void run_mixed(benchmark::State& state, const MixedRun& run) {
    constexpr uint64_t kWindowBytes = uint64_t{128} << 20;
    const uint64_t pool_bytes = (uint64_t{1} << 30) / run.scale;
    BenchPool pool(pool_bytes);
    std::mt19937 rng(1);
    Stream hd, uhd, cloud;
    auto size_of = [&](int kind) -> uint64_t {
        if (kind == 0) return 1280ull * 720 * 3 / run.scale;
        if (kind == 1) return 3840ull * 2160 * 3 / run.scale;
        return (50000 + rng() % 70001) * 16 / run.scale;
    };
    uint64_t refused = 0;
    uint64_t pairs = 0;
    std::printf("mixed sizes, scale 1/%llu: pairs, ns per pair since the last line, used MiB of %llu, slots, "
                "refused\n",
                static_cast<unsigned long long>(run.scale), static_cast<unsigned long long>(pool_bytes >> 20));
    auto since = std::chrono::steady_clock::now();
    for (auto _ : state) {
        while (pairs < run.pairs) {
            // Per 5 values: three 720p frames, one 4K frame, one cloud.
            const int kind = pairs % 5 < 3 ? 0 : (pairs % 5 == 3 ? 1 : 2);
            Stream& s = kind == 0 ? hd : kind == 1 ? uhd : cloud;
            const uint64_t n = size_of(kind);
            while (!s.live.empty() && (s.live.size() >= 128 || s.bytes + n > kWindowBytes / run.scale)) {
                s.bytes -= s.live.front().size;
                (*pool).release_ref(s.live.front());
                s.live.pop_front();
            }
            auto t = (*pool).alloc({n}, tavik::TensorDtype::UInt8, tavik::Device::cpu());
            if (t) {
                s.live.push_back(*t);
                s.bytes += n;
            } else {
                ++refused;
            }
            ++pairs;
            if (pairs % run.checkpoint == 0) {
                const auto now = std::chrono::steady_clock::now();
                const double ns = std::chrono::duration<double, std::nano>(now - since).count() / run.checkpoint;
                const tavik::TensorPoolStats st = (*pool).stats();
                std::printf("  %9llu  %9.0f  %8.1f  %5llu  %llu\n", static_cast<unsigned long long>(pairs), ns,
                            static_cast<double>(st.used_bytes) / (1 << 20),
                            static_cast<unsigned long long>(st.allocated_slots),
                            static_cast<unsigned long long>(refused));
                since = std::chrono::steady_clock::now();
            }
        }
    }
    for (Stream* s : {&hd, &uhd, &cloud})
        for (const tavik::Tensor& t : s->live) (*pool).release_ref(t);
    state.counters["refused"] = static_cast<double>(refused);
    state.SetItemsProcessed(static_cast<int64_t>(pairs));
}

// 1,000,000 pairs with every length divided by 256 (the proportions of the
// real streams in their 1 GiB pool, at a cost a run can afford), then 5,000
// pairs of the real sizes.
void BM_TensorPool_MixedSizes_Scaled256(benchmark::State& state) { run_mixed(state, {256, 1000000, 100000}); }
BENCHMARK(BM_TensorPool_MixedSizes_Scaled256)->Iterations(1)->Unit(benchmark::kMillisecond);
void BM_TensorPool_MixedSizes_RealSizes(benchmark::State& state) { run_mixed(state, {1, 5000, 1000}); }
BENCHMARK(BM_TensorPool_MixedSizes_RealSizes)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
