// Test helpers for the executors: node records built straight from scripted
// nodes (initialised, as the run loop hands them over), a monitors bundle
// with a safety monitor and control map, and the lines of the diagnostics
// ring.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "scheduler_fixture.hpp"
#include "scheduling/executors/rt_diag.hpp"

namespace tavik::test {

inline RegisteredNode make_node(const std::string& name, const std::shared_ptr<Script>& script,
                                const std::function<void(NodeRegistration&)>& setup = {}) {
    NodeRegistration reg(std::make_unique<ScriptedNode>(name, script));
    if (setup) setup(reg);
    auto valid = reg.validate();
    EXPECT_TRUE(valid.ok()) << (valid.ok() ? "" : valid.error().to_string());
    RegisteredNode n = RegisteredNode::admit(std::move(reg), name);
    n.initialized = true;
    return n;
}

// Profiler, control map (with `names` registered), wall clock, safety
// monitor with its feeder and trigger, verbose.
inline SharedMonitors make_monitors(const std::vector<std::string>& names = {}) {
    SharedMonitors m;
    m.tick_period = std::chrono::milliseconds(10);
    m.profiler = std::make_shared<RuntimeProfiler>(true);
    m.control_map = std::make_shared<NodeControlMap>();
    for (const auto& n : names) m.control_map->register_node(n);
    m.clock = std::make_shared<WallClock>();
    m.safety_monitor = std::make_shared<SafetyMonitor>(1000);
    m.watchdog_feeder = m.safety_monitor->watchdog_feeder();
    m.estop_trigger = m.safety_monitor->estop_trigger();
    m.verbose = true;
    return m;
}

inline RunningFlag make_running() { return std::make_shared<RunFlag>(true); }

// Every line waiting in the process's diagnostics ring.
inline std::vector<std::string> ring_lines() {
    std::vector<std::string> lines;
    rt_diag_drain([&](std::string_view l) { lines.emplace_back(l); });
    return lines;
}

// Polls `cond` every millisecond for up to `limit`: whether it came true.
template <class F>
bool eventually(F&& cond, Nanos limit = 30s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!cond()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

inline bool has_line_with(const std::vector<std::string>& lines, std::string_view part) {
    for (const auto& l : lines) {
        if (l.find(part) != std::string::npos) return true;
    }
    return false;
}

// A recorder that remembers the tick numbers it was given.
struct TickLog final : TickRecorder {
    std::vector<uint64_t> begun;
    std::vector<uint64_t> durations;
    bool throw_on_begin = false;
    void begin_tick(uint64_t tick, uint64_t) override {
        if (throw_on_begin) throw std::runtime_error("recorder broke");
        begun.push_back(tick);
    }
    bool snapshot_open() const override { return false; }
    void record_input(std::string_view, std::span<const uint8_t>) override {}
    void record_output(std::string_view, std::span<const uint8_t>) override {}
    void drop_tick() noexcept override {}
    void end_tick(uint64_t ns) override { durations.push_back(ns); }
};

}  // namespace tavik::test
