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
    return std::min(std::max<size_t>(cpus > 0 ? cpus - 1 : 1, 1), nodes - 1);
}

ComputePool::ComputePool(size_t nodes, const SharedMonitors& monitors) : monitors_(monitors) {
    const size_t wanted = worker_count(nodes, sys::available_parallelism());
    if (wanted == 0) return;
    auto [job_tx, job_rx] = bounded_channel<Job>(std::max<size_t>(nodes, 1));
    auto [result_tx, result_rx] = bounded_channel<TickResult>(std::max<size_t>(nodes, 1));
    for (size_t i = 0; i < wanted; ++i) {
        try {
            workers_.push_back(ExecutorThread<bool>::spawn(
                fmt::format("tavik-compute-{}", i),
                [i, rx = job_rx, tx = result_tx, m = monitors]() mutable {
                    return worker_main(i, std::move(rx), std::move(tx), std::move(m));
                }));
        } catch (const std::system_error& e) {
            sys::print_line(fmt::format("[Compute] Failed to spawn worker {} ({}) — continuing with {} workers", i,
                                        e.what(), workers_.size()));
            break;
        }
    }
    // The coordinator keeps only its own ends: the job channel closes when it
    // drops its sender, the result channel when the last worker exits.
    job_rx.reset();
    result_tx.reset();
    if (workers_.empty()) return;
    jobs_ = std::move(job_tx);
    results_ = std::move(result_rx);
}

ComputePool::~ComputePool() { shut_down(); }

bool ComputePool::worker_main(size_t index, Receiver<Job> jobs, Sender<TickResult> results, SharedMonitors m) {
    set_best_effort_class(fmt::format("worker {}", index), kWorkerNiceness);
    (void)prefault_stack(kWorkerStackPrefault);
    while (std::optional<Job> job = jobs->recv()) {
        if (!results->send(run_job(job->index, *job->node, m, false, TickStep::SincePrevious))) break;
    }
    return true;
}

void ComputePool::run_cycle(std::vector<RegisteredNode>& nodes, const std::vector<size_t>& due,
                            std::vector<TickResult>& results) {
    results.clear();
    if (due.empty()) return;
    size_t sent = 0;
    for (size_t k = 0; k + 1 < due.size(); ++k) {
        const size_t i = due[k];
        Job job{i, &nodes[i]};
        if (jobs_ && jobs_->try_send(job)) {
            sent += 1;
        } else {
            results.push_back(run_job(i, nodes[i], monitors_, false, TickStep::SincePrevious));
        }
    }
    results.push_back(run_job(due.back(), nodes[due.back()], monitors_, false, TickStep::SincePrevious));
    for (; sent > 0; --sent) {
        std::optional<TickResult> r = results_ ? results_->recv() : std::nullopt;
        if (!r) {
            sys::print_line(
                "[Compute] Worker pool disconnected mid-cycle — results for this cycle are incomplete; remaining "
                "nodes run on the compute thread");
            break;
        }
        results.push_back(std::move(*r));
    }
}

void ComputePool::shut_down() {
    jobs_.reset();
    const auto deadline = std::chrono::steady_clock::now() + kExitGrace;
    for (;;) {
        std::erase_if(workers_, [](ExecutorThread<bool>& w) {
            if (!w.finished()) return false;
            (void)w.join();
            return true;
        });
        if (workers_.empty()) break;
        if (std::chrono::steady_clock::now() >= deadline) {
            sys::print_line(fmt::format("[Compute] {} worker(s) did not exit within {} — detaching (possible stalled "
                                        "tick)",
                                        workers_.size(), format_duration(kExitGrace)));
            for (auto& w : workers_) w.detach();
            workers_.clear();
            break;
        }
        std::this_thread::sleep_for(kExitPoll);
    }
    results_.reset();
}

}  // namespace tavik
