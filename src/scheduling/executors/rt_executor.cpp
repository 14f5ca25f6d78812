#include "scheduling/executors/rt_executor.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <system_error>

#include "scheduling/executors/rt_diag.hpp"
#include "sys/terminal.hpp"

namespace tavik {

TResult<std::unique_ptr<RtExecutor>> RtExecutor::start_pool(std::vector<RtChain>& chains, RunningFlag running,
                                                            Nanos tick_period, SharedMonitors monitors,
                                                            RtCpuRequest request, const sys::HostPaths& paths,
                                                            const ChainSpawn& spawn) {
    for (RtChain& chain : chains) sort_chain(chain);
    for (const RtChain& chain : chains) {
        if (auto warning = mixed_core_warning(chain)) sys::print_line(*warning);
    }
    const bool spin = rt_spin_requested();
    const bool sharing = rt_core_sharing_allowed();
    const sys::CpuList& process = sys::process_cpus();

    // The plan is made under the host's steering account, from the CPUs
    // other live runs hold, so that two runs starting at once never both
    // take a CPU they believe free; governors and interrupts are then set
    // once for every chain CPU before any thread starts (a chain steering
    // for its own CPU alone would undo the others' steering).
    std::vector<ChainCore> cores;  // positions, as the threads pin themselves
    std::vector<std::string> lines;
    std::optional<std::string> refusal;
    const SteeringPlan plan = [&](const OtherRuns& others) {
        cores = assign_chain_cores(chains, chosen_cpus(request, others, process));
        const std::vector<ChainCore> on = resolve_chain_cores(cores, process);
        CoreSharing check = check_core_sharing(chains, on, spin);
        lines = std::move(check.warnings);
        if (check.refusal && !sharing) {
            refusal = std::move(check.refusal);
            return sys::CpuList();
        }
        if (check.refusal) {
            lines.emplace_back(
                "[RT] TAVIK_RT_ALLOW_CORE_SHARING is set — starting with a shared RT core anyway. Deadline misses on "
                "the affected chains are expected.");
        }
        for (std::string& w : other_runs_warnings(chains, on, others, request)) lines.push_back(std::move(w));
        sys::CpuList chain_cpus;
        for (const ChainCore& core : on) {
            if (core.cpu) chain_cpus.push_back(*core.cpu);
        }
        return chain_cpus;
    };
    const bool may_pin = !request.cpus.empty() || std::any_of(chains.begin(), chains.end(), [](const RtChain& c) {
        return std::any_of(c.begin(), c.end(), [](const RegisteredNode& n) { return n.core.has_value(); });
    });
    SteeringStart steering;
    if (may_pin) {
        steering = HostSteering::start(plan, request.scheduler, paths, monitors.verbose);
    } else {
        (void)plan({});
    }
    for (const std::string& line : lines) sys::print_line(line);
    for (const std::string& line : steering.lines) sys::print_line(line);
    if (refusal) return err(TavikError::internal(std::move(*refusal)));
    start_rt_diag_drain();

    std::unique_ptr<RtExecutor> executor(new RtExecutor());
    executor->late_returns_ = monitors.late_returns;
    executor->steering_ = std::move(steering.steering);
    for (size_t k = 0; k < chains.size(); ++k) {
        const Nanos period = chain_period(chains[k], tick_period);
        sys::CpuList thread_cpus;
        if (k < cores.size() && cores[k].cpu) thread_cpus.push_back(*cores[k].cpu);
        std::string name = chains.size() == 1 ? std::string("tavik-rt") : fmt::format("tavik-rt-{}", k);
        // The chain stays here until the thread has been created.
        auto chain = std::make_shared<RtChain>(std::move(chains[k]));
        auto body = [chain, running, period, monitors, thread_cpus]() mutable {
            return rt_thread_main(std::move(*chain), running, period, std::move(monitors), std::move(thread_cpus));
        };
        try {
            executor->handles_.push_back(spawn ? spawn(std::move(name), std::move(body))
                                               : ExecutorThread<NodeList>::spawn(std::move(name), std::move(body)));
        } catch (const std::system_error& e) {
            // The run does not start: the threads already started end as at
            // its stop (a thread still in a tick gives its chain back late),
            // and their chains go back to the caller with those not started.
            running->store(false, std::memory_order_release);
            NodeList started = executor->stop();
            chains[k] = std::move(*chain);
            chains.erase(chains.begin(), chains.begin() + static_cast<std::ptrdiff_t>(k));
            if (!started.empty()) chains.insert(chains.begin(), std::move(started));
            return err(TavikError::internal(fmt::format("Failed to spawn RT thread: {}", e.what())));
        }
    }
    chains.clear();
    // Every chain's thread is set up and about to tick before the run goes
    // on: the run's watchdogs, fed once its executors have started, count
    // from then.
    for (const auto& handle : executor->handles_) handle.wait_until_ready();
    return executor;
}

NodeList RtExecutor::stop(const StopDeadline& deadline) {
    std::vector<ExecutorThread<NodeList>> handles = std::move(handles_);
    handles_.clear();
    NodeList nodes;
    for (size_t k = 0; k < handles.size(); ++k) {
        const std::string label = fmt::format("RT-thread {}", k);
        auto returned = join_with_timeout(std::move(handles[k]), label, deadline,
                                          give_back_late(late_returns_, fmt::format("[{}]", label)));
        if (!returned) continue;
        for (RegisteredNode& n : *returned) nodes.push_back(std::move(n));
    }
    rt_diag_drain();
    steering_.reset();
    return nodes;
}

RtExecutor::~RtExecutor() {
    for (auto& handle : handles_) (void)handle.join();
}

}  // namespace tavik
