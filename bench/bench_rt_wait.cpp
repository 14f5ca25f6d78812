// Wake lateness of the real-time cyclic wait at 1 kHz: each iteration is one
// wait for the next 1 ms slot (absolute sleep to 20 us before it and a spin,
// or a spin the whole way). Reported per mode: mean, 99th percentile and
// maximum lateness in nanoseconds, and whether the thread ran under
// SCHED_FIFO (it asks for priority 80 and runs at normal priority when that
// is refused).
#include <benchmark/benchmark.h>
#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <numeric>
#include <vector>

#include "scheduling/executors/cyclic_wait.hpp"

namespace {

using tavik::CyclicWait;
using tavik::WaitMode;

constexpr uint64_t kPeriodNs = 1'000'000;
constexpr uint64_t kGuardNs = 20'000;
constexpr int kSlots = 2000;

// SCHED_FIFO 80 for the calling thread, undone by the destructor.
struct FifoScope {
    int policy = SCHED_OTHER;
    sched_param saved{};
    bool granted = false;
    FifoScope() {
        pthread_getschedparam(pthread_self(), &policy, &saved);
        sched_param p{};
        p.sched_priority = 80;
        granted = pthread_setschedparam(pthread_self(), SCHED_FIFO, &p) == 0;
    }
    ~FifoScope() {
        if (granted) pthread_setschedparam(pthread_self(), policy, &saved);
    }
};

void BM_RtWait_Lateness(benchmark::State& state) {
    const auto mode = static_cast<WaitMode>(state.range(0));
    FifoScope fifo;
    std::vector<uint64_t> late;
    late.reserve(kSlots);
    CyclicWait wait(kPeriodNs, kGuardNs, mode);
    for (auto _ : state) late.push_back(wait.wait());
    wait.flush();
    std::sort(late.begin(), late.end());
    const double mean = late.empty() ? 0.0
                                     : static_cast<double>(std::accumulate(late.begin(), late.end(), uint64_t{0})) /
                                           static_cast<double>(late.size());
    const size_t p99 = late.empty() ? 0 : std::min(late.size() - 1, late.size() * 99 / 100);
    state.counters["late_mean_ns"] = mean;
    state.counters["late_p99_ns"] = late.empty() ? 0.0 : static_cast<double>(late[p99]);
    state.counters["late_max_ns"] = late.empty() ? 0.0 : static_cast<double>(late.back());
    state.counters["fifo"] = fifo.granted ? 1 : 0;
}
BENCHMARK(BM_RtWait_Lateness)
    ->Arg(static_cast<int>(WaitMode::AbsoluteSleep))
    ->Arg(static_cast<int>(WaitMode::Spin))
    ->ArgName("mode_sleep0_spin2")
    ->Iterations(kSlots)
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
