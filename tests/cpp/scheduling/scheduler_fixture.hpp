// Test helpers for the scheduler: simulated monotonic time (the loop's time
// and the scheduler clock on one counter), scripted nodes whose behaviour
// and counters outlive their move into the scheduler, and console capture.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "scheduling/run/scheduler.hpp"
#include "support/test_env.hpp"

namespace tavik::test {

using namespace std::chrono_literals;
using Nanos = std::chrono::nanoseconds;

// One simulated nanosecond counter; sleeping moves it to the deadline.
struct SimTime {
    std::atomic<int64_t> ns{1'000'000'000};
    void advance(Nanos d) { ns += d.count(); }
};

class SimLoopTime final : public LoopTime {
public:
    explicit SimLoopTime(std::shared_ptr<SimTime> t) : t_(std::move(t)) {}
    MonoInstant now() const override { return MonoInstant(Nanos(t_->ns.load())); }
    void sleep_until(MonoInstant deadline) override {
        const int64_t d = deadline.time_since_epoch().count();
        if (d > t_->ns.load()) t_->ns = d;
        sleeps += 1;
    }
    int sleeps = 0;

private:
    std::shared_ptr<SimTime> t_;
};

// The scheduler clock on the same counter, its origin at creation.
class SimWallClock final : public Clock {
public:
    explicit SimWallClock(std::shared_ptr<SimTime> t) : t_(std::move(t)), origin_(t_->ns.load()) {}
    ClockInstant now() const override { return static_cast<ClockInstant>(t_->ns.load() - origin_); }
    void advance(Nanos) override {}
    void reset() override {}
    Nanos elapsed() const override { return Nanos(t_->ns.load() - origin_); }

private:
    std::shared_ptr<SimTime> t_;
    int64_t origin_;
};

// What a scripted node does, and what happened to it.
struct Script {
    std::function<void()> on_tick;                 // may throw or advance time
    std::function<TResult<>()> on_init;            // default: success
    std::function<TResult<>()> on_shutdown;        // default: success
    std::function<void()> on_safe_state;           // may throw
    bool process_lock = false;                     // ticks under a process-wide lock
    bool cut_short = false;                        // its ticks end early to end the run
    int ticks = 0, inits = 0, shutdowns = 0, safe_states = 0;
    std::vector<std::string> errors;  // texts given to on_error
};

class ScriptedNode final : public Node {
public:
    ScriptedNode(std::string name, std::shared_ptr<Script> s) : name_(std::move(name)), s_(std::move(s)) {}
    std::string_view name() const override { return name_; }
    TResult<> init() override {
        s_->inits += 1;
        return s_->on_init ? s_->on_init() : TResult<>{};
    }
    void tick() override {
        s_->ticks += 1;
        if (s_->on_tick) s_->on_tick();
    }
    TResult<> shutdown() override {
        s_->shutdowns += 1;
        return s_->on_shutdown ? s_->on_shutdown() : TResult<>{};
    }
    void on_error(std::string_view e) override { s_->errors.emplace_back(e); }
    bool ticks_under_process_lock() const override { return s_->process_lock; }
    bool tick_cut_short() const override { return s_->cut_short; }
    void enter_safe_state() override {
        s_->safe_states += 1;
        if (s_->on_safe_state) s_->on_safe_state();
    }

private:
    std::string name_;
    std::shared_ptr<Script> s_;
};

// A scheduler on simulated time, without executors: quiet set-up (no memory locking, whatever
// the host allows), the clock on the simulated counter.
struct SimScheduler {
    std::shared_ptr<SimTime> time = std::make_shared<SimTime>();
    std::shared_ptr<SimLoopTime> loop_time = std::make_shared<SimLoopTime>(time);
    Scheduler sched{loop_time};

    SimScheduler() {
        // Executor threads run on real time; on simulated time every node
        // runs on the loop.
        sched.platform.executor_launchers = {};
        sched.run_state.set_clock(std::make_shared<SimWallClock>(time));
        if (sched.platform.capabilities) sched.platform.capabilities->memlock_ok = false;
    }

    // Adds a node named `name` running `script`, with `setup` applied to its
    // registration before validation; returns the script.
    std::shared_ptr<Script> add(const std::string& name, const std::function<void(NodeRegistration&)>& setup = {},
                                std::shared_ptr<Script> script = std::make_shared<Script>()) {
        NodeRegistration reg(std::make_unique<ScriptedNode>(name, script));
        if (setup) setup(reg);
        auto valid = reg.validate();
        EXPECT_TRUE(valid.ok()) << (valid.ok() ? "" : valid.error().to_string());
        sched.add_configured(std::move(reg));
        return script;
    }

    // A tick body that takes `d` of simulated time.
    std::function<void()> takes(Nanos d) {
        auto t = time;
        return [t, d] { t->advance(d); };
    }

    RegisteredNode& node(const std::string& name) {
        for (auto& n : sched.nodes)
            if (n.node_name() == name) return n;
        throw std::runtime_error("no node " + name);
    }
};

// Splits captured console text into lines (the last line's end removed).
inline std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::stringstream ss(text);
    std::string line;
    while (std::getline(ss, line)) out.push_back(line);
    return out;
}

// Captures standard output and standard error while alive.
struct Console {
    Console() {
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
    }
    ~Console() {
        if (!taken) take();
    }
    void take() {
        out = lines_of(testing::internal::GetCapturedStdout());
        err = lines_of(testing::internal::GetCapturedStderr());
        taken = true;
    }
    std::vector<std::string> out, err;
    bool taken = false;
};

}  // namespace tavik::test
