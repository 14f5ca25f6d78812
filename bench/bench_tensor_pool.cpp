// Tensor pool allocation throughput: alloc + release pairs per second in one
// process, and in four processes sharing one pool at once.
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>

#include "memory/tensor_pool.hpp"

namespace {

using tavik::TensorPool;

// A pool of 1024 slots over 16 MiB, removed when the benchmark ends.
class BenchPool {
public:
    BenchPool() {
        auto pool = TensorPool::create(0x7A000000u | (static_cast<uint32_t>(::getpid()) & 0xFFFFFF),
                                       tavik::TensorPoolConfig{16 << 20, 1024, 64});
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

}  // namespace

BENCHMARK_MAIN();
