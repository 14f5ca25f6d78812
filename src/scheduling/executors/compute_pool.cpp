/*
 * Runs the compute coordinator's worker threads. The constructor sizes the pool from the node
 * count and the CPUs, then spawns workers that share one bounded job channel and the tick handoff,
 * and keeps only the sending end for itself. Each cycle, run_cycle hands every due node out as a
 * job, ticks on the coordinator only the nodes no worker can take, and collects the ticks given
 * back. shut_down closes the channel so the workers drain it and return, joins them as they
 * finish, and detaches the rest after a grace period.
 */
#include "scheduling/executors/compute_pool.hpp"

#include <sched.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>

#include "core/format.hpp"
#include "core/rt_config.hpp"
#include "sys/terminal.hpp"

namespace tavik {

namespace {

constexpr int32_t kWorkerNiceness = 5;
constexpr size_t kWorkerStackPrefault = 65'536;
constexpr auto kExitGrace = std::chrono::milliseconds(500);
constexpr auto kExitPoll = std::chrono::microseconds(200);

}  // namespace

void set_best_effort_class(std::string_view label, int32_t niceness) {
    // Changes the policy only when the thread inherited a non-default one; a failure is reported
    // and leaves the policy as it was.
    if (::sched_getscheduler(0) != SCHED_OTHER) {
        sched_param param{};
        if (::sched_setscheduler(0, SCHED_OTHER, &param) != 0) {
            sys::print_line(fmt::format("[Compute] {}: could not demote to SCHED_OTHER ({}) — thread keeps its "
                                        "inherited policy and may preempt the RT thread",
                                        label, std::strerror(errno)));
        }
    }
    if (niceness != 0) (void)::nice(niceness);
}

size_t ComputePool::worker_count(size_t nodes, size_t cpus) noexcept {
    if (nodes < 2) return 0;
    // With 5 nodes and 4 CPUs this gives max(3,1)=3, then min(3,4)=3, plus one makes 4 workers;
    // when 0 CPUs are reported, the CPU term falls back to 1.
    return std::min(std::max<size_t>(cpus > 0 ? cpus - 1 : 1, 1), nodes - 1) + 1;
}

ComputePool::ComputePool(std::shared_ptr<TickHandoff> handoff, const SharedMonitors& monitors)
    : handoff_(std::move(handoff)), monitors_(monitors) {
    const size_t nodes = handoff_->size();
    const size_t wanted = worker_count(nodes, sys::available_parallelism());
    if (wanted == 0) return;
    // The capacity is the node count, so one cycle's due nodes, one job each, fit in the queue
    // together.
    auto [job_tx, job_rx] = bounded_channel<Job>(std::max<size_t>(nodes, 1));
    for (size_t i = 0; i < wanted; ++i) {
        try {
            workers_.push_back(ExecutorThread<bool>::spawn(
                fmt::format("tavik-compute-{}", i), [i, rx = job_rx, h = handoff_, m = monitors]() mutable {
                    return worker_main(i, std::move(rx), std::move(h), std::move(m));
                }));
        } catch (const std::system_error& e) {
            sys::print_line(fmt::format("[Compute] Failed to spawn worker {} ({}) — continuing with {} workers", i,
                                        e.what(), workers_.size()));
            break;
        }
    }
    // The coordinator keeps only its sending end: the job channel closes
    // when it drops it.
    job_rx.reset();
    // With no worker, jobs_ stays empty and run_cycle ticks every node on the coordinator.
    if (workers_.empty()) return;
    jobs_ = std::move(job_tx);
}

ComputePool::~ComputePool() { shut_down(); }

bool ComputePool::worker_main(size_t index, Receiver<Job> jobs, std::shared_ptr<TickHandoff> h, SharedMonitors m) {
    set_best_effort_class(fmt::format("worker {}", index), kWorkerNiceness);
    (void)prefault_stack(kWorkerStackPrefault);
    // recv returns nothing only once the coordinator has dropped jobs_ and the queue is drained,
    // which ends the worker.
    while (std::optional<Job> job = jobs->recv()) {
        if (std::optional<TickResult> r = run_handed_out(*h, job->index, m)) {
            hand_back(*h, *r, m, kComputePath, "[Compute]");
        }
    }
    return true;
}

std::vector<std::string> ComputePool::run_cycle(const std::vector<size_t>& due, std::vector<TickResult>& results,
                                                const RunningFlag& running) {
    results.clear();
    TickHandoff& h = *handoff_;
    for (size_t i : due) {
        if (jobs_) {
            h.hand_out(i);
            Job job{i};
            if (jobs_->try_send(job)) continue;
            (void)h.recall(i);  // no worker can take it: ticked here
        }
        // This is reached when there are no workers, or when the channel was full or had no
        // receiver left.
        results.push_back(run_pooled_tick(i, h.node(i), monitors_));
    }
    return collect_handed_out(h, results, running, monitors_, "[Compute]");
}

void ComputePool::shut_down(size_t left_behind) {
    jobs_.reset();
    const auto deadline = std::chrono::steady_clock::now() + kExitGrace;
    for (;;) {
        std::erase_if(workers_, [](ExecutorThread<bool>& w) {
            if (!w.finished()) return false;
            (void)w.join();
            return true;
        });
        // The loop polls every 200 µs and joins the workers that have finished; it stops once only
        // left_behind remain, since those are still in ticks the run let go of.
        if (workers_.size() <= left_behind) break;
        if (std::chrono::steady_clock::now() >= deadline) {
            sys::print_line(fmt::format("[Compute] {} worker(s) did not exit within {} — detaching (possible stalled "
                                        "tick)",
                                        workers_.size() - left_behind, format_duration(kExitGrace)));
            break;
        }
        std::this_thread::sleep_for(kExitPoll);
    }
    // Those still in a tick give its node back themselves when it returns.
    for (auto& w : workers_) w.detach();
    workers_.clear();
}

}  // namespace tavik
