/*
 * Prepares the calling chain thread for its first cycle and returns the settings its cyclic wait
 * needs. set_up_chain_thread first touches the stack and reads the wait mode and spin guard from
 * the environment. It then tries SCHED_DEADLINE, falls back to SCHED_FIFO at the chain's highest
 * node priority, and finally pins the thread. The helpers append to one shared list of lines
 * instead of printing, and that list goes out in a single write at the end. A refused policy or
 * pin is reported, and the thread carries on with whatever it was granted.
 */
#include "scheduling/executors/rt_thread_setup.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "core/format.hpp"
#include "core/rt_config.hpp"
#include "scheduling/executors/env_text.hpp"
#include "scheduling/executors/thread_rt.hpp"
#include "sys/rt.hpp"
#include "sys/terminal.hpp"

namespace tavik {

namespace {

using Nanos = std::chrono::nanoseconds;
using Lines = std::vector<std::string>;

// Used when no node of the chain gives an rt_priority.
constexpr int32_t kDefaultChainPriority = 80;
constexpr size_t kStackPrefault = 65'536;
constexpr uint64_t kLowPeriodFloorNs = 160'000;

// A negative duration becomes 0 rather than wrapping to a huge unsigned value.
uint64_t to_ns(Nanos d) { return d.count() < 0 ? 0 : static_cast<uint64_t>(d.count()); }

// Nodes without an rt_priority are ignored: priorities {10, none, 50} give 50, and all none give
// 80.
int32_t chain_priority(const RtChain& chain) {
    std::optional<int32_t> highest;
    for (const RegisteredNode& n : chain) {
        if (n.rt_priority && (!highest || *n.rt_priority > *highest)) highest = n.rt_priority;
    }
    return highest.value_or(kDefaultChainPriority);
}

// SCHED_DEADLINE for a chain that asks for it: true when granted.
bool try_deadline_scheduling(const RtChain& chain, bool verbose, Lines& lines) {
    // One node asking is enough, but the parameters below come from the first node with a budget
    // and a positive rate, which may be a different node.
    const bool asked = std::any_of(chain.begin(), chain.end(), [](const RegisteredNode& n) { return n.sched_deadline; });
    if (!asked) return false;
    auto it = std::find_if(chain.begin(), chain.end(),
                           [](const RegisteredNode& n) { return n.budget && n.rate_hz && *n.rate_hz > 0.0; });
    if (it == chain.end()) return false;
    const uint64_t runtime = to_ns(*it->budget);
    // A rate of 1 kHz gives 1e9 / 1000 = 1,000,000 ns.
    const double period_f = 1e9 / *it->rate_hz;
    // A very low rate gives a period beyond the uint64 range; such a period saturates to
    // UINT64_MAX instead of being converted out of range.
    const uint64_t period = period_f >= 1.8e19 ? UINT64_MAX : static_cast<uint64_t>(period_f);
    // Without a node deadline, the deadline is the whole period.
    const uint64_t deadline = it->deadline ? to_ns(*it->deadline) : period;
    auto granted = sys::rt::set_deadline_scheduling(runtime, deadline, period);
    // A refusal is reported even when not verbose, and the caller then tries SCHED_FIFO.
    if (!granted) {
        lines.push_back(fmt::format("[RT-thread] SCHED_DEADLINE failed: {} — falling back to SCHED_FIFO",
                                    granted.error().to_string()));
        return false;
    }
    if (verbose) {
        lines.push_back(fmt::format("[RT-thread] SCHED_DEADLINE active (runtime={}us deadline={}us period={}us)",
                                    runtime / 1000, deadline / 1000, period / 1000));
    }
    return true;
}

bool try_fifo(int32_t priority, bool verbose, Lines& lines) {
    // On success the value is a text line, which is kept only when verbose.
    auto fifo = set_realtime_priority(priority);
    if (fifo.ok()) {
        if (verbose) lines.push_back(std::move(fifo).value());
        return true;
    }
    lines.push_back(fmt::format("[RT-thread] Could not set SCHED_FIFO: {} (continuing with normal priority)",
                                fifo.error().to_string()));
    // Only reached when SCHED_FIFO is refused. A failure to lower the timer slack is reported only
    // when verbose.
    if (auto slack = sys::rt::set_timer_slack(1); !slack && verbose) {
        lines.push_back(fmt::format("[RT-thread] Could not reduce timer slack: {} (timed waits may be delayed by the "
                                    "kernel default, typically 50us)",
                                    slack.error().to_string()));
    }
    return false;
}

// Pins the thread; the governors and interrupts of the chain CPUs were set
// by the executor before the threads started.
void pin_thread(const sys::CpuList& cpus, bool verbose, Lines& lines) {
    // An empty list leaves the thread unpinned and reports nothing.
    if (cpus.empty()) return;
    auto pinned = set_thread_affinity(cpus);
    if (!pinned.ok()) {
        // `cpus` are positions in the process's CPUs: the line names the
        // CPUs they stand for.
        sys::CpuList numbers;
        // Positions the process cannot map are skipped. If none map, the raw positions are printed
        // instead.
        for (size_t position : cpus)
            if (auto cpu = sys::process_cpu(position)) numbers.push_back(*cpu);
        const std::string list = sys::format_cpu_list(numbers.empty() ? cpus : numbers);
        lines.push_back(fmt::format("[RT-thread] Could not pin to CPU(s) {}: {} (continuing unpinned)", list,
                                    pinned.error().to_string()));
        return;
    }
    // A successful pin is reported only when verbose.
    if (!verbose) return;
    PinnedThread on = std::move(pinned).value();
    lines.push_back(std::move(on.line));
    lines.push_back(fmt::format("[RT-thread] Pinned to CPU(s) {}", sys::format_cpu_list({*on.cpu})));
}

}  // namespace

ChainSetup set_up_chain_thread(const RtChain& chain, Nanos period, const sys::CpuList& cpus, bool verbose) {
    // Before the thread takes its class and its CPU, where it would hold up
    // the other chains of that CPU.
    (void)prefault_stack(kStackPrefault);
    ChainSetup s;
    // A zero or negative period becomes 1 ns, so the cyclic wait never gets a zero period.
    s.period_ns = std::max<uint64_t>(to_ns(period), 1);
    const std::optional<std::string> wait_text = env_text("TAVIK_RT_WAIT");
    const WaitModeChoice choice =
        wait_mode_from(wait_text ? std::optional<std::string_view>(*wait_text) : std::nullopt);
    s.mode = choice.mode;
    const std::optional<std::string> guard_text = env_text("TAVIK_RT_SPIN_GUARD_US");
    // The guard is computed against the period, so it is read after period_ns is set.
    s.guard_ns = spin_guard_ns(guard_text ? std::optional<std::string_view>(*guard_text) : std::nullopt, s.period_ns);

    Lines lines;
    s.granted = try_deadline_scheduling(chain, verbose, lines);
    // SCHED_FIFO is tried only when no node asked for SCHED_DEADLINE or it was refused, so granted
    // records either policy.
    if (!s.granted) s.granted = try_fifo(chain_priority(chain), verbose, lines);
    pin_thread(cpus, verbose, lines);
    if (verbose) {
        lines.emplace_back("[RT-thread] Pre-faulted 64KB of stack");
        lines.push_back(
            fmt::format("[RT-thread] Started with {} nodes, tick period {}", chain.size(), format_duration(period)));
    }
    if (choice.unrecognised) {
        lines.push_back(fmt::format(
            "[RT-thread] TAVIK_RT_WAIT='{}' not recognised (expected 'sleep' or 'spin') — using 'sleep'", *wait_text));
    }
    // These warnings appear only under a granted real-time policy. The spin warning takes
    // precedence, so at most one of the two is printed.
    if (s.granted && s.mode == WaitMode::Spin) {
        lines.emplace_back(
            "[RT-thread] WARNING: TAVIK_RT_WAIT=spin with a real RT policy. The tick loop will busy-wait every period; "
            "Linux RT bandwidth control will dequeue this thread for ~50ms once its share is exhausted (~50 missed "
            "deadlines at 1kHz). Median wake jitter improves to ~100ns and the worst case gets far worse.");
    } else if (s.granted && s.period_ns < kLowPeriodFloorNs) {
        // For example, a 100 µs period (10 kHz) is below the 160 µs floor.
        lines.push_back(fmt::format(
            "[RT-thread] WARNING: tick period {}us is below the {}us floor where an absolute sleep is cheaper than "
            "spinning; the final approach will be spin-dominated and RT bandwidth control may throttle this thread.",
            s.period_ns / 1000, kLowPeriodFloorNs / 1000));
    }
    if (verbose) {
        lines.push_back(fmt::format("[RT-thread] Cyclic wait: {}, period {}us, guard spin {}ns, RT policy {}",
                                    wait_mode_name(s.mode), s.period_ns / 1000, s.guard_ns,
                                    s.granted ? "ACTIVE" : "not granted (SCHED_OTHER)"));
    }
    // Warnings and informational lines leave together, in one write.
    sys::print_lines(lines);
    return s;
}

}  // namespace tavik
