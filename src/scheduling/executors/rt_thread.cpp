// The body of a real-time chain thread: real-time class, CPU pinning and
// stack first (each failure reported, the thread carries on with what it
// has), then the cycles, then the end lines.
#include <fmt/format.h>

#include <memory>

#include "core/format.hpp"
#include "core/rt_config.hpp"
#include "scheduling/executors/cyclic_wait.hpp"
#include "scheduling/executors/env_text.hpp"
#include "scheduling/executors/executor_primitives.hpp"
#include "scheduling/executors/rt_executor.hpp"
#include "scheduling/executors/rt_tick.hpp"
#include "scheduling/executors/thread_rt.hpp"
#include "sys/rt.hpp"
#include "sys/terminal.hpp"

namespace tavik {

namespace {

using Nanos = std::chrono::nanoseconds;

constexpr int32_t kDefaultChainPriority = 80;
constexpr size_t kStackPrefault = 65'536;
constexpr uint64_t kLowPeriodFloorNs = 160'000;

uint64_t to_ns(Nanos d) { return d.count() < 0 ? 0 : static_cast<uint64_t>(d.count()); }

int32_t chain_priority(const RtChain& chain) {
    std::optional<int32_t> highest;
    for (const RegisteredNode& n : chain) {
        if (n.rt_priority && (!highest || *n.rt_priority > *highest)) highest = n.rt_priority;
    }
    return highest.value_or(kDefaultChainPriority);
}

// SCHED_DEADLINE for a chain that asks for it: true when granted.
bool try_deadline_scheduling(const RtChain& chain, bool verbose) {
    const bool asked = std::any_of(chain.begin(), chain.end(), [](const RegisteredNode& n) { return n.sched_deadline; });
    if (!asked) return false;
    auto it = std::find_if(chain.begin(), chain.end(),
                           [](const RegisteredNode& n) { return n.budget && n.rate_hz && *n.rate_hz > 0.0; });
    if (it == chain.end()) return false;
    const uint64_t runtime = to_ns(*it->budget);
    const double period_f = 1e9 / *it->rate_hz;
    const uint64_t period = period_f >= 1.8e19 ? UINT64_MAX : static_cast<uint64_t>(period_f);
    const uint64_t deadline = it->deadline ? to_ns(*it->deadline) : period;
    auto granted = sys::rt::set_deadline_scheduling(runtime, deadline, period);
    if (!granted) {
        sys::print_line(fmt::format("[RT-thread] SCHED_DEADLINE failed: {} — falling back to SCHED_FIFO",
                                    granted.error().to_string()));
        return false;
    }
    if (verbose) {
        sys::print_line(fmt::format("[RT-thread] SCHED_DEADLINE active (runtime={}us deadline={}us period={}us)",
                                    runtime / 1000, deadline / 1000, period / 1000));
    }
    return true;
}

bool try_fifo(int32_t priority, bool verbose) {
    auto fifo = set_realtime_priority(priority, verbose);
    if (fifo.ok()) return true;
    sys::print_line(fmt::format("[RT-thread] Could not set SCHED_FIFO: {} (continuing with normal priority)",
                                fifo.error().to_string()));
    if (auto slack = sys::rt::set_timer_slack(1); !slack && verbose) {
        sys::print_line(fmt::format("[RT-thread] Could not reduce timer slack: {} (timed waits may be delayed by the "
                                    "kernel default, typically 50us)",
                                    slack.error().to_string()));
    }
    return false;
}

// Pins the thread; the governors and interrupts of the chain CPUs were set
// by the executor before the threads started.
void pin_thread(const sys::CpuList& cpus, bool verbose) {
    if (cpus.empty()) return;
    const std::string list = sys::format_cpu_list(cpus);
    if (auto pinned = set_thread_affinity(cpus, verbose); !pinned.ok()) {
        sys::print_line(fmt::format("[RT-thread] Could not pin to CPU(s) {}: {} (continuing unpinned)", list,
                                    pinned.error().to_string()));
    } else if (verbose) {
        sys::print_line(fmt::format("[RT-thread] Pinned to CPU(s) {}", list));
    }
}

WaitMode wait_mode_for_thread() {
    const std::optional<std::string> value = env_text("TAVIK_RT_WAIT");
    const WaitModeChoice choice = wait_mode_from(value ? std::optional<std::string_view>(*value) : std::nullopt);
    if (choice.unrecognised) {
        sys::print_line(fmt::format(
            "[RT-thread] TAVIK_RT_WAIT='{}' not recognised (expected 'sleep' or 'spin') — using 'sleep'", *value));
    }
    return choice.mode;
}

uint64_t guard_for_thread(uint64_t period_ns) {
    const std::optional<std::string> value = env_text("TAVIK_RT_SPIN_GUARD_US");
    return spin_guard_ns(value ? std::optional<std::string_view>(*value) : std::nullopt, period_ns);
}

}  // namespace

NodeList rt_thread_main(RtChain chain, RunningFlag running, Nanos period, SharedMonitors m, sys::CpuList cpus) {
    const bool verbose = m.verbose;
    bool granted = try_deadline_scheduling(chain, verbose);
    if (!granted) granted = try_fifo(chain_priority(chain), verbose);
    pin_thread(cpus, verbose);
    (void)prefault_stack(kStackPrefault);
    if (verbose) sys::print_line("[RT-thread] Pre-faulted 64KB of stack");
    if (verbose) {
        sys::print_line(fmt::format("[RT-thread] Started with {} nodes, tick period {}", chain.size(),
                                    format_duration(period)));
    }

    const uint64_t p = std::max<uint64_t>(to_ns(period), 1);
    const WaitMode mode = wait_mode_for_thread();
    const uint64_t guard = guard_for_thread(p);
    if (granted && mode == WaitMode::Spin) {
        sys::print_line(
            "[RT-thread] WARNING: TAVIK_RT_WAIT=spin with a real RT policy. The tick loop will busy-wait every period; "
            "Linux RT bandwidth control will dequeue this thread for ~50ms once its share is exhausted (~50 missed "
            "deadlines at 1kHz). Median wake jitter improves to ~100ns and the worst case gets far worse.");
    } else if (granted && p < kLowPeriodFloorNs) {
        sys::print_line(fmt::format(
            "[RT-thread] WARNING: tick period {}us is below the {}us floor where an absolute sleep is cheaper than "
            "spinning; the final approach will be spin-dominated and RT bandwidth control may throttle this thread.",
            p / 1000, kLowPeriodFloorNs / 1000));
    }
    if (verbose) {
        sys::print_line(fmt::format("[RT-thread] Cyclic wait: {}, period {}us, guard spin {}ns, RT policy {}",
                                    wait_mode_name(mode), p / 1000, guard,
                                    granted ? "ACTIVE" : "not granted (SCHED_OTHER)"));
    }

    auto armed = std::make_unique<bool[]>(chain.size());
    CyclicWait wait(p, guard, mode);
    uint64_t lateness = 0;
    while (running->load(std::memory_order_acquire)) {
        const RtCycle cycle{mono_now(), Nanos(static_cast<int64_t>(std::min<uint64_t>(p, INT64_MAX))), lateness};
        for (size_t i = 0; i < chain.size(); ++i) handle_rt_node(chain[i], armed[i], cycle, m, running);
        // A stop ends the wait at once, however long the period.
        const std::optional<uint64_t> woke = wait.wait(running.get());
        if (!woke) break;
        lateness = *woke;
    }

    primitives::honor_final_safe_state_requests(chain, m);
    const CyclicWaitCounts last = wait.since_start();
    wait.flush();
    if (verbose) {
        sys::print_line(fmt::format("[RT-thread] Cyclic wait: {} slots, wake late mean {}ns / max {}ns, {} overruns, "
                                    "{}ns spun",
                                    last.slots, last.slots ? last.late_sum_ns / last.slots : 0, last.late_max_ns,
                                    last.overruns, last.spin_ns));
        sys::print_line(fmt::format("[RT-thread] Stopped ({} nodes returning to scheduler)", chain.size()));
    }
    return chain;
}

}  // namespace tavik
