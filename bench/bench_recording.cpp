// What recording costs in the tick path: a node sending one CmdVel per tick
// and a node receiving it, one cycle per tick_once, without recording and
// with every message recorded (the sent one as the sender's output, the
// received one as the receiver's input). Prints ticks per second and, with
// recording, the bytes each recorded message takes in the saved files.
//
// Then what writing and reading a node's recording costs: a recorder keeping
// a tick of one message of 40 or 4096 bytes (its snapshot encoded into the
// spool, with its check), saving 20,000 such ticks to its file, and loading
// that file for replay (its checks held against its bytes).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "messages/control.hpp"
#include "scheduling/recording/node_recorder.hpp"
#include "scheduling/recording/node_replayer.hpp"
#include "scheduling/run/scheduler.hpp"
#include "topic/topic.hpp"

namespace {

namespace fs = std::filesystem;
using tavik::msg::CmdVel;

class Sender final : public tavik::Node {
public:
    explicit Sender(tavik::Topic<CmdVel>&& topic) : topic_(std::move(topic)) {}
    std::string_view name() const override { return "sender"; }
    void tick() override {
        ++n_;
        topic_.send(CmdVel{n_, 0.5f * static_cast<float>(n_ & 7), -0.25f});
    }

private:
    tavik::Topic<CmdVel> topic_;
    uint64_t n_ = 0;
};

class Receiver final : public tavik::Node {
public:
    explicit Receiver(tavik::Topic<CmdVel>&& topic) : topic_(std::move(topic)) {}
    std::string_view name() const override { return "receiver"; }
    void tick() override {
        while (auto m = topic_.recv()) benchmark::DoNotOptimize(m->linear);
    }

private:
    tavik::Topic<CmdVel> topic_;
};

tavik::Topic<CmdVel> open(const std::string& name) {
    auto t = tavik::Topic<CmdVel>::with_capacity(name, 1024);
    if (!t.ok()) std::abort();
    return std::move(t).value();
}

// The node files' bytes (the session file holds no message).
uint64_t node_file_bytes(const fs::path& dir) {
    uint64_t n = 0;
    for (const auto& e : fs::recursive_directory_iterator(dir))
        if (e.is_regular_file() && !e.path().filename().string().starts_with("scheduler@")) n += e.file_size();
    return n;
}

void BM_Recording_OneCmdVelPerTick(benchmark::State& state) {
    const bool recorded = state.range(0) != 0;
    char dir_template[] = "/tmp/tavik_bench_recording_XXXXXX";
    const fs::path dir = ::mkdtemp(dir_template);
    const std::string topic = "bench_rec_" + std::to_string(::getpid()) + (recorded ? "_on" : "_off");

    tavik::Scheduler sched;
    sched.settings.verbose = false;
    if (recorded) {
        tavik::RecordingConfigYaml y = tavik::RecordingConfigYaml::full();
        y.session = "bench";
        y.output_dir = dir;
        sched.apply_recording_config(y);
    }
    auto add = [&](std::unique_ptr<tavik::Node> node) {
        tavik::NodeRegistration reg(std::move(node));
        if (!reg.validate().ok()) state.SkipWithError("registration refused");
        sched.add_configured(std::move(reg));
    };
    add(std::make_unique<Sender>(open(topic)));
    add(std::make_unique<Receiver>(open(topic)));
    sched.finalize_and_init();
    for (int i = 0; i < 10; ++i) (void)sched.tick_once();  // roles claimed, graph built

    for (auto _ : state) {
        if (!sched.tick_once().ok()) state.SkipWithError("tick_once failed");
    }
    state.counters["ticks_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                       benchmark::Counter::kIsRate);
    if (recorded) {
        auto saved = sched.stop_recording();
        const double messages = 2.0 * static_cast<double>(state.iterations() + 10);
        if (saved.ok() && !saved->empty())
            state.counters["bytes_per_message"] = static_cast<double>(node_file_bytes(dir)) / messages;
    }
    fs::remove_all(dir);
}
BENCHMARK(BM_Recording_OneCmdVelPerTick)->Arg(0)->Arg(1)->ArgName("recorded")->MinTime(2.0);

tavik::RecordingConfig recorder_config(const fs::path& dir) {
    tavik::RecordingConfigYaml y = tavik::RecordingConfigYaml::full();
    y.session = "bench";
    y.output_dir = dir;
    return tavik::RecordingConfig::from(y);
}

// One recorded tick of one message of `bytes` bytes.
void BM_Recording_KeepATick(benchmark::State& state) {
    char dir_template[] = "/tmp/tavik_bench_recording_XXXXXX";
    const fs::path dir = ::mkdtemp(dir_template);
    const std::vector<uint8_t> message(static_cast<size_t>(state.range(0)), 0x5a);
    tavik::NodeRecorder recorder("node", "1", recorder_config(dir));
    uint64_t tick = 0;
    for (auto _ : state) {
        recorder.begin_tick(tick++);
        recorder.record_output("topic", message);
        recorder.end_tick(0);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
    fs::remove_all(dir);
}
BENCHMARK(BM_Recording_KeepATick)->Arg(40)->Arg(4096)->ArgName("bytes");

// 20,000 ticks of one message of `bytes` bytes: saved to the node's file
// (the spool copied after the record's head, synced and renamed), then that
// file loaded for replay.
void BM_Recording_SaveAndLoad(benchmark::State& state) {
    constexpr uint64_t kTicks = 20'000;
    char dir_template[] = "/tmp/tavik_bench_recording_XXXXXX";
    const fs::path dir = ::mkdtemp(dir_template);
    const std::vector<uint8_t> message(static_cast<size_t>(state.range(1)), 0x5a);
    const bool load = state.range(0) != 0;
    fs::path file;
    for (auto _ : state) {
        state.PauseTiming();
        tavik::NodeRecorder recorder("node", "1", recorder_config(dir));
        for (uint64_t t = 0; t < kTicks; ++t) {
            recorder.begin_tick(t);
            recorder.record_output("topic", message);
            recorder.end_tick(0);
        }
        if (load) {
            auto saved = recorder.finish();
            if (!saved.ok()) state.SkipWithError("save failed");
            file = *saved;
            state.ResumeTiming();
            auto loaded = tavik::NodeReplayer::load(file);
            if (!loaded.ok()) state.SkipWithError("load failed");
            benchmark::DoNotOptimize(loaded);
        } else {
            state.ResumeTiming();
            auto saved = recorder.finish();
            if (!saved.ok()) state.SkipWithError("save failed");
            file = *saved;
        }
    }
    const uint64_t file_bytes = fs::file_size(file);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * file_bytes));
    fs::remove_all(dir);
}
BENCHMARK(BM_Recording_SaveAndLoad)
    ->ArgsProduct({{0, 1}, {40, 4096}})
    ->ArgNames({"load", "bytes"})
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
