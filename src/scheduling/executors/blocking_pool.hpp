// BlockingPool: an elastic pool of threads for blocking work. A task starts
// at once on a free pool thread, or on a new thread when none is free; the
// pool never has more threads than tasks in flight (queued or running), so
// every task submitted together runs in parallel. A task's result is
// published only once its thread counts as free again, so a caller that
// waits for the results and submits the next round at once reuses the same
// threads. A thread idle for `keep_alive` ends; the rest end when the pool is
// destroyed (after the task they run).
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tavik {

class BlockingPool {
public:
    explicit BlockingPool(std::string thread_name, std::chrono::nanoseconds keep_alive = std::chrono::seconds(10))
        : thread_name_(std::move(thread_name)), keep_alive_(keep_alive) {}
    ~BlockingPool();
    BlockingPool(const BlockingPool&) = delete;
    BlockingPool& operator=(const BlockingPool&) = delete;

    // Queues `work` for a free or new thread; `publish` runs on that thread
    // after `work`, once the thread counts as free. False (and the task
    // dropped) when no thread exists and none can be created; when the pool
    // has threads but cannot grow, the task waits for one of them.
    bool submit(std::function<void()> work, std::function<void()> publish = {});

    // Threads alive (idle ones included).
    size_t threads() const;

private:
    void worker();
    void reap_retired();

    std::string thread_name_;
    std::chrono::nanoseconds keep_alive_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    struct Task {
        std::function<void()> work;
        std::function<void()> publish;
    };
    std::deque<Task> queue_;
    std::vector<std::thread> threads_;
    std::vector<std::thread> retired_;  // ended for idleness, joined later
    size_t in_flight_ = 0;               // tasks queued or running
    bool stopping_ = false;
};

}  // namespace tavik
