// BlockingPool: an elastic pool of threads for blocking work. A task starts
// at once on a free pool thread, or on a new thread when none is free; the
// pool never has more threads than tasks in flight (queued or running), so
// every task submitted together runs in parallel. A task's result is
// published only once its thread counts as free again, so a caller that
// waits for the results and submits the next round at once reuses the same
// threads. A thread idle for `keep_alive` ends. When the pool is destroyed
// its idle threads end and are joined; a thread still in a task (one that
// hangs, say) is detached and ends on its own once that task and what is
// still queued are done: the pool's state lives as long as its last thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace tavik {

class BlockingPool {
public:
    explicit BlockingPool(std::string thread_name, std::chrono::nanoseconds keep_alive = std::chrono::seconds(10));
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
    struct State;
    static void worker(const std::shared_ptr<State>& state);
    void reap_retired();

    std::shared_ptr<State> state_;
};

}  // namespace tavik
