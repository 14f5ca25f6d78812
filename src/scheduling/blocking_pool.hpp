// BlockingPool: an elastic pool of threads for blocking work. A task starts
// at once on an idle pool thread, or on a new thread when none is idle, so
// every task submitted together runs in parallel; threads stay for later
// tasks and end when the pool is destroyed (after the task they run).
#pragma once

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
    explicit BlockingPool(std::string thread_name) : thread_name_(std::move(thread_name)) {}
    ~BlockingPool();
    BlockingPool(const BlockingPool&) = delete;
    BlockingPool& operator=(const BlockingPool&) = delete;

    // Queues `task` for an idle or new thread. False (and the task dropped)
    // when no thread exists and none can be created; when the pool has
    // threads but cannot grow, the task waits for one of them.
    bool submit(std::function<void()> task);

    size_t threads() const;

private:
    void worker();

    std::string thread_name_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> queue_;
    std::vector<std::thread> threads_;
    size_t idle_ = 0;
    bool stopping_ = false;
};

}  // namespace tavik
