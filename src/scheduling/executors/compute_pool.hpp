// ComputePool: the compute coordinator's persistent workers ("tavik-compute-
// <i>", niceness +5, 64 KiB of stack touched). A cycle offers every due node
// but the last to the workers through a bounded job channel, ticks the last
// one (and any the channel refuses) on the coordinator, and collects one
// result per job sent. A worker only touches a node between receiving its job
// and sending its result.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include "scheduling/executors/bounded_channel.hpp"
#include "scheduling/executors/executor_tick.hpp"
#include "scheduling/executors/join_with_timeout.hpp"

namespace tavik {

class ComputePool {
public:
    // min(max(CPUs - 1, 1), nodes - 1) workers; none for fewer than two nodes.
    static size_t worker_count(size_t nodes, size_t cpus) noexcept;

    // Creates the channels and the workers (a worker that cannot be created
    // is reported and ends the creation). Without any worker the pool is
    // absent and every tick runs on the coordinator.
    ComputePool(size_t nodes, const SharedMonitors& monitors);
    ~ComputePool();
    ComputePool(const ComputePool&) = delete;
    ComputePool& operator=(const ComputePool&) = delete;

    size_t workers() const noexcept { return workers_.size(); }

    // Ticks the `due` nodes of `nodes` and appends one result per tick to
    // `results` (unsorted).
    void run_cycle(std::vector<RegisteredNode>& nodes, const std::vector<size_t>& due,
                   std::vector<TickResult>& results);

    // The end of the run: closes the job channel and joins the workers, waiting
    // at most 500 ms; those still busy are detached.
    void shut_down();

private:
    struct Job {
        size_t index = 0;
        RegisteredNode* node = nullptr;
    };
    static bool worker_main(size_t index, Receiver<Job> jobs, Sender<TickResult> results, SharedMonitors monitors);

    const SharedMonitors& monitors_;
    Sender<Job> jobs_;
    Receiver<TickResult> results_;
    std::vector<ExecutorThread<bool>> workers_;
};

// Moves the calling thread to SCHED_OTHER when it inherited another policy,
// then raises its niceness by `niceness` (0: unchanged).
void set_best_effort_class(std::string_view label, int32_t niceness);

}  // namespace tavik
