/*
 * Runs each submitted task on an idle worker or a newly started one; workers share one
 * mutex-guarded queue and an idle count that submit consults. The destructor sets the stop flag,
 * wakes every worker and joins them, and a worker returns only once the queue is empty.
 */
#include "scheduling/blocking_pool.hpp"

#include <system_error>

#include "sys/thread_name.hpp"

namespace tavik {

BlockingPool::~BlockingPool() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    for (std::thread& t : threads_) t.join();
}

bool BlockingPool::submit(std::function<void()> task) {
    std::unique_lock lock(mutex_);
    queue_.push_back(std::move(task));
    // The idle workers already cover the queue (e.g. two idle and two queued), so one wakeup is
    // enough; otherwise a thread is started for the new task.
    if (idle_ >= queue_.size()) {
        wake_.notify_one();
        return true;
    }
    try {
        threads_.emplace_back([this] { worker(); });
    } catch (const std::system_error&) {
        // Creation failed but an existing thread will take the task later.
        if (!threads_.empty()) return true;
        queue_.pop_back();
        return false;
    }
    return true;
}

size_t BlockingPool::threads() const {
    std::lock_guard lock(mutex_);
    return threads_.size();
}

void BlockingPool::worker() {
    sys::set_current_thread_name(thread_name_);
    for (;;) {
        std::function<void()> task;
        {
            std::unique_lock lock(mutex_);
            idle_ += 1;
            wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
            idle_ -= 1;
            if (queue_.empty()) return;
            task = std::move(queue_.front());
            queue_.pop_front();
        }
        task();
    }
}

}  // namespace tavik
