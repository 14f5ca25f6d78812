// Cost of one push onto a shared log ring (after creation: no system call).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "core/log_buffer.hpp"
#include "sys/shm_layout.hpp"

namespace {

// The process id in the name keeps rings of concurrent benchmark processes apart; both benchmarks
// here use this same path and remove its file when done.
std::filesystem::path bench_ring_path() {
    return tavik::sys::shm_base_dir() / ("bench_log_ring_" + std::to_string(::getpid()));
}

void BM_LogRing_Push(benchmark::State& state) {
    const auto path = bench_ring_path();
    // The ring is created once, outside the timed loop, with room for 5000 entries.
    auto ring = tavik::SharedLogBuffer::open_at_with_capacity(path, 5000);
    if (!ring) {
        state.SkipWithError(ring.error().to_string().c_str());
        return;
    }
    // The message length comes from the argument: 16, 120 or 280 bytes.
    const std::string message(static_cast<size_t>(state.range(0)), 'm');
    const tavik::LogEntry entry{"12:34:56.789", 42, "motor_controller", tavik::LogType::Info, std::nullopt,
                                message, 120, 0};
    for (auto _ : state) {
        (*ring)->push(entry);  // the copy is part of what a caller hands over
    }
    state.SetItemsProcessed(state.iterations());
    // The handle is dropped before its file is removed, so the next benchmark creates its ring
    // afresh at the same path.
    ring->reset();
    std::filesystem::remove(path);
}
BENCHMARK(BM_LogRing_Push)->Arg(16)->Arg(120)->Arg(280)->ArgName("message_bytes");

void BM_LogRing_PushCut(benchmark::State& state) {
    const auto path = bench_ring_path();
    auto ring = tavik::SharedLogBuffer::open_at_with_capacity(path, 5000);
    if (!ring) {
        state.SkipWithError(ring.error().to_string().c_str());
        return;
    }
    // A Publish entry with a topic name and a 1000-byte message, longer than any message in the
    // first benchmark.
    const tavik::LogEntry entry{"12:34:56.789", 42, "motor_controller", tavik::LogType::Publish,
                                std::string("cmd_vel"), std::string(1000, 'm'), 120, 3500};
    for (auto _ : state) (*ring)->push(entry);
    state.SetItemsProcessed(state.iterations());
    ring->reset();
    std::filesystem::remove(path);
}
BENCHMARK(BM_LogRing_PushCut);

}  // namespace

BENCHMARK_MAIN();
