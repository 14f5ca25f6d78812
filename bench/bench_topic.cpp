// Topic transport figures: one-way latency between two processes (ping-pong,
// p50 and p99), throughput in one process and across two, for 16-byte,
// 368-byte and 26,720-byte messages per backend, and beside them a bare
// ping-pong of two atomic words between the same two processes: the floor of
// this machine. Heap allocations on the send and receive path are counted
// with a counting operator new and reported per message. An image topic
// sends a 1920x1080 and a 64x64 RGB image by descriptor (no pixel copy).
//
// Run with `make bench` (or build/bench/bench/bench_topic). Figures only; a
// benchmark never fails.
#include <benchmark/benchmark.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "messages/control.hpp"
#include "messages/navigation.hpp"
#include "messages/vision.hpp"
#include "topic/pool_topic.hpp"
#include "topic/topic.hpp"

// ---- allocation counting -------------------------------------------------

// The replacements below pair malloc with free on purpose.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {
std::atomic<uint64_t> g_allocations{0};
}

void* operator new(std::size_t n) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return operator new(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// ---- message records -----------------------------------------------------

using CmdVel = tavik::msg::CmdVel;
using CameraInfo = tavik::msg::CameraInfo;
using NavPath = tavik::msg::NavPath;
static_assert(sizeof(CmdVel) == 16 && sizeof(CameraInfo) == 368 && sizeof(NavPath) == 26720);

// The ping-pong carries its sequence number in the record's first 8 bytes.
template <class M>
uint64_t seq_of(const M& m) {
    uint64_t s;
    std::memcpy(&s, &m, sizeof s);
    return s;
}
template <class M>
void set_seq(M& m, uint64_t s) {
    std::memcpy(static_cast<void*>(&m), &s, sizeof s);
}

constexpr uint64_t kStop = UINT64_MAX;

// ---- helpers --------------------------------------------------------------

enum class Backend { Spsc, Mpsc, Broadcast };
const char* backend_name(Backend b) {
    switch (b) {
        case Backend::Spsc: return "SpscShm";
        case Backend::Mpsc: return "MpscShm";
        default: return "PodShm";
    }
}

template <class M>
tavik::Topic<M> open_topic(const std::string& name, uint32_t capacity) {
    auto t = tavik::Topic<M>::with_capacity(name, capacity);
    if (!t.ok()) {
        std::fprintf(stderr, "cannot open topic %s: %s\n", name.c_str(), t.error().to_string().c_str());
        std::_Exit(1);
    }
    return std::move(t).value();
}

// Shared words between the benchmark process and its child.
struct Shared {
    alignas(64) std::atomic<uint64_t> ping{0};
    alignas(64) std::atomic<uint64_t> pong{0};
    alignas(64) std::atomic<int> ready{0};
    alignas(64) std::atomic<uint64_t> count{0};
};

Shared* map_shared() {
    void* mem = ::mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (mem == MAP_FAILED) std::_Exit(1);
    return new (mem) Shared();
}

// Busy wait with a bounded spin phase, then yields (one core must not starve
// the other process), and a deadline so a lost peer ends the run.
template <class F>
bool wait_for(F&& ready, std::chrono::seconds limit = 10s) {
    const auto deadline = Clock::now() + limit;
    for (uint64_t spins = 0;; ++spins) {
        if (ready()) return true;
        if ((spins & 0xFFFF) == 0xFFFF) {
            if (Clock::now() > deadline) return false;
            ::sched_yield();
        }
    }
}

pid_t fork_child(const std::function<int()>& body) {
    pid_t pid = ::fork();
    if (pid == 0) std::_Exit(body());
    return pid;
}

void reap(pid_t pid) {
    int status = 0;
    const auto deadline = Clock::now() + 5s;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (Clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return;
        }
        std::this_thread::sleep_for(1ms);
    }
}

// Idle participants that give a topic the counts of a backend: a second
// publisher for MpscShm, a second subscriber for PodShm. Each is a handle of
// its own thread (participant slots are per thread), kept alive for the run.
template <class M>
struct Extras {
    std::vector<std::optional<tavik::Topic<M>>> handles;
    void add(const std::string& name, uint32_t capacity, Backend b) {
        if (b == Backend::Spsc) return;
        auto& slot = handles.emplace_back();
        std::thread([&] {
            slot.emplace(open_topic<M>(name, capacity));
            (void)slot->ring().ensure_role(b == Backend::Mpsc);
        }).join();
    }
};

void report_percentiles(benchmark::State& state, std::vector<uint64_t>& one_way_ns) {
    if (one_way_ns.empty()) return;
    std::sort(one_way_ns.begin(), one_way_ns.end());
    auto at = [&](double q) {
        return static_cast<double>(one_way_ns[std::min(one_way_ns.size() - 1, static_cast<size_t>(q * one_way_ns.size()))]);
    };
    state.counters["p50_ns"] = at(0.50);
    state.counters["p99_ns"] = at(0.99);
}

constexpr uint32_t kCapacity = 64;

// ---- one-way latency, two processes ------------------------------------------

// The child echoes every ping back as a pong on a second topic, polling.
template <class M>
void BM_Latency(benchmark::State& state, Backend backend) {
    const std::string base = "bench_lat_" + std::to_string(::getpid()) + "_" + std::to_string(sizeof(M)) + "_" +
                             backend_name(backend);
    const std::string ping_name = base + "_ping";
    const std::string pong_name = base + "_pong";
    Shared* shared = map_shared();

    pid_t child = fork_child([&]() -> int {
        auto ping = open_topic<M>(ping_name, kCapacity);
        auto pong = open_topic<M>(pong_name, kCapacity);
        Extras<M> extras;
        extras.add(pong_name, kCapacity, backend);
        (void)ping.ring().ensure_role(false);
        (void)pong.ring().ensure_role(true);
        shared->ready.fetch_add(1);
        auto msg = std::make_unique<M>();
        for (;;) {
            std::optional<M> got;
            if (!wait_for([&] { return (got = ping.recv()).has_value(); }, 30s)) return 1;
            const uint64_t s = seq_of(*got);
            while (!pong.try_send(*got)) {
            }
            if (s == kStop) return 0;
        }
    });

    auto ping = open_topic<M>(ping_name, kCapacity);
    auto pong = open_topic<M>(pong_name, kCapacity);
    Extras<M> extras;
    extras.add(ping_name, kCapacity, backend);
    (void)ping.ring().ensure_role(true);
    (void)pong.ring().ensure_role(false);
    shared->ready.fetch_add(1);
    if (!wait_for([&] { return shared->ready.load() == 2; })) {
        state.SkipWithError("child did not start");
        reap(child);
        return;
    }

    auto msg = std::make_unique<M>();
    uint64_t seq = 0;
    auto round_trip = [&]() -> bool {
        set_seq(*msg, ++seq);
        while (!ping.try_send(*msg)) {
        }
        std::optional<M> got;
        return wait_for([&] { return (got = pong.recv()).has_value() && seq_of(*got) == seq; });
    };
    for (int i = 0; i < 2000; ++i) round_trip();  // warm up; modes settle

    std::vector<uint64_t> samples;
    samples.reserve(state.max_iterations);
    const uint64_t allocs_before = g_allocations.load();
    for (auto _ : state) {
        const auto t0 = Clock::now();
        if (!round_trip()) {
            state.SkipWithError("echo lost");
            break;
        }
        const auto t1 = Clock::now();
        samples.push_back(static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count()) / 2);
    }
    const uint64_t allocs = g_allocations.load() - allocs_before;

    set_seq(*msg, kStop);
    while (!ping.try_send(*msg)) {
    }
    reap(child);
    report_percentiles(state, samples);
    state.counters["allocs_per_msg"] = samples.empty() ? 0.0 : static_cast<double>(allocs) / (2.0 * samples.size());
    state.counters["mode"] = ping.ring().header().backend_mode.load();
    state.SetLabel(backend_name(backend));
    ::munmap(shared, sizeof(Shared));
}

// The machine's floor: the same ping-pong with two atomic words.
void BM_Latency_AtomicFloor(benchmark::State& state) {
    Shared* shared = map_shared();
    pid_t child = fork_child([&]() -> int {
        uint64_t last = 0;
        for (;;) {
            uint64_t v;
            if (!wait_for([&] { return (v = shared->ping.load(std::memory_order_acquire)) != last; }, 30s)) return 1;
            last = v;
            shared->pong.store(v, std::memory_order_release);  // pairs with the parent's acquire load
            if (v == kStop) return 0;
        }
    });
    uint64_t seq = 0;
    auto round_trip = [&] {
        shared->ping.store(++seq, std::memory_order_release);  // pairs with the child's acquire load
        return wait_for([&] { return shared->pong.load(std::memory_order_acquire) == seq; });
    };
    for (int i = 0; i < 2000; ++i) round_trip();
    std::vector<uint64_t> samples;
    samples.reserve(state.max_iterations);
    for (auto _ : state) {
        const auto t0 = Clock::now();
        if (!round_trip()) {
            state.SkipWithError("echo lost");
            break;
        }
        const auto t1 = Clock::now();
        samples.push_back(static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count()) / 2);
    }
    shared->ping.store(kStop, std::memory_order_release);  // pairs with the child's acquire load
    reap(child);
    report_percentiles(state, samples);
    ::munmap(shared, sizeof(Shared));
}

// ---- throughput ---------------------------------------------------------------

// One process, two threads: a producer thread and a consumer thread on SPSC.
template <class M>
void BM_Throughput_OneProcess(benchmark::State& state) {
    const std::string name = "bench_tp1_" + std::to_string(::getpid()) + "_" + std::to_string(sizeof(M));
    constexpr uint32_t kRing = 1024;
    auto sub = open_topic<M>(name, kRing);
    std::optional<tavik::Topic<M>> pub;
    std::thread([&] {
        pub.emplace(open_topic<M>(name, kRing));
        (void)pub->ring().ensure_role(true);
    }).join();
    (void)sub.ring().ensure_role(false);
    const uint64_t batch = static_cast<uint64_t>(state.range(0));
    uint64_t total = 0;
    uint64_t allocs = 0;
    auto msg = std::make_unique<M>();
    for (auto _ : state) {
        std::thread producer([&] {
            for (uint64_t i = 0; i < batch; ++i) {
                set_seq(*msg, i);
                while (!pub->try_send(*msg)) {
                }
            }
        });
        const uint64_t before = g_allocations.load();
        uint64_t got = 0;
        while (got < batch) {
            if (sub.recv()) ++got;
        }
        producer.join();
        allocs += g_allocations.load() - before;
        total += got;
    }
    state.SetItemsProcessed(static_cast<int64_t>(total));
    state.counters["allocs_per_msg"] = total ? static_cast<double>(allocs) / (2.0 * total) : 0.0;
}

// One thread sending and receiving through two handles (no other thread).
template <class M>
void BM_Throughput_OneThread(benchmark::State& state) {
    const std::string name = "bench_tp0_" + std::to_string(::getpid()) + "_" + std::to_string(sizeof(M));
    auto pub = open_topic<M>(name, 1024);
    auto sub = open_topic<M>(name, 1024);
    auto msg = std::make_unique<M>();
    // Roles are claimed by the first send and receive (outside the count).
    (void)pub.try_send(*msg);
    (void)sub.recv();
    uint64_t total = 0;
    uint64_t allocs = 0;
    for (auto _ : state) {
        const uint64_t before = g_allocations.load(std::memory_order_relaxed);
        for (int i = 0; i < 256; ++i) {
            set_seq(*msg, i);
            (void)pub.try_send(*msg);
        }
        for (int i = 0; i < 256; ++i) {
            auto m = sub.recv();
            benchmark::DoNotOptimize(m);
        }
        allocs += g_allocations.load(std::memory_order_relaxed) - before;
        total += 256;
    }
    state.SetItemsProcessed(static_cast<int64_t>(total));
    state.counters["allocs_per_msg"] = total ? static_cast<double>(allocs) / (2.0 * total) : 0.0;
}

// Two processes: a child producer, this process consuming.
template <class M>
void BM_Throughput_TwoProcesses(benchmark::State& state) {
    const std::string name = "bench_tp2_" + std::to_string(::getpid()) + "_" + std::to_string(sizeof(M));
    constexpr uint32_t kRing = 1024;
    const uint64_t batch = static_cast<uint64_t>(state.range(0));
    Shared* shared = map_shared();
    auto sub = open_topic<M>(name, kRing);
    (void)sub.ring().ensure_role(false);
    pid_t child = fork_child([&]() -> int {
        auto pub = open_topic<M>(name, kRing);
        (void)pub.ring().ensure_role(true);
        auto msg = std::make_unique<M>();
        for (;;) {
            // Each round is started by the consumer.
            uint64_t round;
            if (!wait_for([&] { return (round = shared->ping.load(std::memory_order_acquire)) != shared->pong.load(std::memory_order_relaxed); }, 30s))
                return 1;
            if (round == kStop) return 0;
            for (uint64_t i = 0; i < batch; ++i) {
                set_seq(*msg, i);
                while (!pub.try_send(*msg)) {
                }
            }
            shared->pong.store(round, std::memory_order_release);  // pairs with the consumer's acquire load
        }
    });
    uint64_t total = 0;
    uint64_t round = 0;
    for (auto _ : state) {
        shared->ping.store(++round, std::memory_order_release);  // pairs with the child's acquire load
        uint64_t got = 0;
        const bool ok = wait_for([&] {
            if (sub.recv()) ++got;
            return got == batch;
        });
        if (!ok) {
            state.SkipWithError("producer lost");
            break;
        }
        total += got;
    }
    shared->ping.store(kStop, std::memory_order_release);  // pairs with the child's acquire load
    reap(child);
    state.SetItemsProcessed(static_cast<int64_t>(total));
    ::munmap(shared, sizeof(Shared));
}

// ---- large payloads by descriptor ------------------------------------------------

// One thread sends an image on one handle and receives it on another: only
// the 224-byte descriptor moves and a few slot counts change, so a
// 1920x1080 RGB frame should cost what a 64x64 one does.
void BM_ImageDescriptor(benchmark::State& state, uint32_t width, uint32_t height) {
    const std::string name = "bench_img_" + std::to_string(::getpid()) + "_" + std::to_string(width);
    auto pub = tavik::Topic<tavik::Image>::with_capacity(name, 64);
    auto sub = tavik::Topic<tavik::Image>::with_capacity(name, 64);
    auto img = tavik::Image::create(width, height, tavik::ImageEncoding::Rgb8);
    if (!pub.ok() || !sub.ok() || !img.ok()) {
        state.SkipWithError("cannot open the image topic or allocate the image");
        return;
    }
    pub->send(*img);  // roles claimed outside the count
    (void)sub->recv();
    uint64_t total = 0;
    for (auto _ : state) {
        pub->send(*img);
        auto got = sub->recv();
        benchmark::DoNotOptimize(got);
        ++total;
    }
    state.SetItemsProcessed(static_cast<int64_t>(total));
    state.counters["payload_bytes"] = static_cast<double>(img->inner().size);
}

constexpr int kLatencyIterations = 20000;

void register_all() {
    benchmark::RegisterBenchmark("BM_Latency/AtomicFloor", BM_Latency_AtomicFloor)
        ->Iterations(kLatencyIterations)
        ->Unit(benchmark::kNanosecond);
    for (Backend b : {Backend::Spsc, Backend::Mpsc, Backend::Broadcast}) {
        const std::string bn = backend_name(b);
        benchmark::RegisterBenchmark(("BM_Latency/" + bn + "/16B").c_str(), BM_Latency<CmdVel>, b)
            ->Iterations(kLatencyIterations);
        benchmark::RegisterBenchmark(("BM_Latency/" + bn + "/368B").c_str(), BM_Latency<CameraInfo>, b)
            ->Iterations(kLatencyIterations);
        benchmark::RegisterBenchmark(("BM_Latency/" + bn + "/26720B").c_str(), BM_Latency<NavPath>, b)
            ->Iterations(kLatencyIterations / 4);
    }
    benchmark::RegisterBenchmark("BM_Throughput/OneProcess/TwoThreads/SpscShm/16B", BM_Throughput_OneProcess<CmdVel>)
        ->Arg(1 << 20)
        ->UseRealTime();
    benchmark::RegisterBenchmark("BM_Throughput/OneProcess/TwoThreads/SpscShm/368B",
                                 BM_Throughput_OneProcess<CameraInfo>)
        ->Arg(1 << 18)
        ->UseRealTime();
    benchmark::RegisterBenchmark("BM_Throughput/OneProcess/TwoThreads/SpscShm/26720B",
                                 BM_Throughput_OneProcess<NavPath>)
        ->Arg(1 << 14)
        ->UseRealTime();
    benchmark::RegisterBenchmark("BM_Throughput/OneProcess/OneThread/SpscShm/16B", BM_Throughput_OneThread<CmdVel>);
    benchmark::RegisterBenchmark("BM_Throughput/OneProcess/OneThread/SpscShm/368B",
                                 BM_Throughput_OneThread<CameraInfo>);
    benchmark::RegisterBenchmark("BM_Throughput/TwoProcesses/SpscShm/16B", BM_Throughput_TwoProcesses<CmdVel>)
        ->Arg(1 << 20)
        ->UseRealTime();
    benchmark::RegisterBenchmark("BM_Throughput/TwoProcesses/SpscShm/368B",
                                 BM_Throughput_TwoProcesses<CameraInfo>)
        ->Arg(1 << 18)
        ->UseRealTime();
    benchmark::RegisterBenchmark("BM_Throughput/TwoProcesses/SpscShm/26720B", BM_Throughput_TwoProcesses<NavPath>)
        ->Arg(1 << 14)
        ->UseRealTime();
    benchmark::RegisterBenchmark("BM_SendRecv/ImageDescriptor/Rgb8/64x64", BM_ImageDescriptor, 64u, 64u);
    benchmark::RegisterBenchmark("BM_SendRecv/ImageDescriptor/Rgb8/1920x1080", BM_ImageDescriptor, 1920u, 1080u);
}

}  // namespace

int main(int argc, char** argv) {
    // A private namespace, removed at the end.
    const std::string ns = "bench_topic_" + std::to_string(::getpid());
    ::setenv("TAVIK_NAMESPACE", ns.c_str(), 1);
    register_all();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::error_code ec;
    std::filesystem::remove_all("/dev/shm/tavik_" + ns, ec);
    return 0;
}
