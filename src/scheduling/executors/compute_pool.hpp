// ComputePool: the compute coordinator's persistent workers ("tavik-compute-
// <i>", niceness +5, 64 KiB of stack touched). A cycle hands every due node
// out to the workers through a bounded job channel and collects the ticks
// given back (tick_handoff.hpp): the coordinator ticks no node itself while
// it has workers, so a tick that hangs holds only its own node, and the run
// can end with every other node of the executor. A worker only touches a
// node between claiming it and giving it back.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>
#include <vector>

#include "scheduling/executors/bounded_channel.hpp"
#include "scheduling/executors/executor_tick.hpp"
#include "scheduling/executors/join_with_timeout.hpp"
#include "scheduling/executors/tick_handoff.hpp"

namespace tavik {

class ComputePool {
public:
    // The ticking threads the coordinator would have with min(max(CPUs - 1, 1),
    // nodes - 1) workers and a tick of its own, all of them workers: none for
    // fewer than two nodes (the coordinator then ticks its one node itself).
    static size_t worker_count(size_t nodes, size_t cpus) noexcept;

    // Creates the job channel and the workers (a worker that cannot be
    // created is reported and ends the creation). Without any worker the pool
    // is absent and every tick runs on the coordinator.
    ComputePool(std::shared_ptr<TickHandoff> handoff, const SharedMonitors& monitors);
    ~ComputePool();
    ComputePool(const ComputePool&) = delete;
    ComputePool& operator=(const ComputePool&) = delete;

    size_t workers() const noexcept { return workers_.size(); }

    // Ticks the `due` nodes and appends one result per tick given back to
    // `results` (unsorted); returns the names of the nodes let go of
    // (collect_handed_out), whose ticks stay with their workers.
    std::vector<std::string> run_cycle(const std::vector<size_t>& due, std::vector<TickResult>& results,
                                  const RunningFlag& running);

    // The end of the run: closes the job channel and joins the workers as
    // they end, waiting at most 500 ms for all but the `left_behind` still in
    // a tick the run let go of; those still busy then are detached.
    void shut_down(size_t left_behind = 0);

private:
    struct Job {
        size_t index = 0;
    };
    static bool worker_main(size_t index, Receiver<Job> jobs, std::shared_ptr<TickHandoff> handoff,
                            SharedMonitors monitors);

    std::shared_ptr<TickHandoff> handoff_;
    const SharedMonitors& monitors_;
    Sender<Job> jobs_;
    std::vector<ExecutorThread<bool>> workers_;
};

// How the compute executor reports the failures of its nodes' ticks.
inline constexpr TickPath kComputePath{"[Compute]", false};

// Moves the calling thread to SCHED_OTHER when it inherited another policy,
// then raises its niceness by `niceness` (0: unchanged).
void set_best_effort_class(std::string_view label, int32_t niceness);

}  // namespace tavik
