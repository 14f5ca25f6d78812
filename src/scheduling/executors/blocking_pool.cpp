#include "scheduling/executors/blocking_pool.hpp"

#include <algorithm>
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
    for (std::thread& t : retired_) t.join();
}

void BlockingPool::reap_retired() {
    std::vector<std::thread> done;
    {
        std::lock_guard lock(mutex_);
        done.swap(retired_);
    }
    // A retired thread has left the pool's state; it only returns.
    for (std::thread& t : done) t.join();
}

bool BlockingPool::submit(std::function<void()> work, std::function<void()> publish) {
    reap_retired();
    std::unique_lock lock(mutex_);
    queue_.push_back(Task{std::move(work), std::move(publish)});
    in_flight_ += 1;
    // Threads not running a task are at least as many as the queued tasks:
    // one of them takes this task as soon as it waits again.
    if (threads_.size() >= in_flight_) {
        wake_.notify_one();
        return true;
    }
    try {
        threads_.emplace_back([this] { worker(); });
    } catch (const std::system_error&) {
        if (!threads_.empty()) return true;
        queue_.pop_back();
        in_flight_ -= 1;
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
    std::unique_lock lock(mutex_);
    for (;;) {
        const bool woken = wake_.wait_for(lock, keep_alive_, [&] { return stopping_ || !queue_.empty(); });
        if (!woken) {
            // Idle for the keep-alive: leave, to be joined by the next
            // submit or the destructor.
            auto self = std::find_if(threads_.begin(), threads_.end(),
                                     [](const std::thread& t) { return t.get_id() == std::this_thread::get_id(); });
            if (self != threads_.end()) {
                retired_.push_back(std::move(*self));
                threads_.erase(self);
            }
            return;
        }
        if (queue_.empty()) return;  // stopping
        Task task = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        task.work();
        task.work = nullptr;  // whatever it holds goes before the thread counts as free
        lock.lock();
        in_flight_ -= 1;
        if (!task.publish) continue;
        lock.unlock();
        task.publish();
        task.publish = nullptr;
        lock.lock();
    }
}

}  // namespace tavik
