#include "scheduling/executors/blocking_pool.hpp"

#include <algorithm>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "sys/fork_safe.hpp"
#include "sys/owned_thread.hpp"
#include "sys/thread_name.hpp"

namespace tavik {

struct BlockingPool::State {
    struct Task {
        std::function<void()> work;
        std::function<void()> publish;
    };

    std::string thread_name;
    std::chrono::nanoseconds keep_alive;
    // Made anew in a fork() child, whose copy has none of the threads
    // (sys::OwnedThread): it waits for none of them and joins none.
    mutable sys::ForkSafeMutex mutex;
    sys::ForkSafeCondition wake;
    std::deque<Task> queue;
    std::vector<sys::OwnedThread> threads;
    std::vector<sys::OwnedThread> retired;    // ended for idleness, joined later
    std::vector<std::thread::id> busy;   // the threads running a task or publishing its result
    size_t in_flight = 0;                // tasks queued or running
    bool stopping = false;
};

BlockingPool::BlockingPool(std::string thread_name, std::chrono::nanoseconds keep_alive)
    : state_(std::make_shared<State>()) {
    state_->thread_name = std::move(thread_name);
    state_->keep_alive = keep_alive;
}

BlockingPool::~BlockingPool() {
    std::vector<sys::OwnedThread> threads;
    std::vector<sys::OwnedThread> retired;
    std::vector<std::thread::id> busy;
    bool queued = false;
    {
        std::lock_guard lock(state_->mutex);
        state_->stopping = true;
        threads.swap(state_->threads);
        retired.swap(state_->retired);
        busy = state_->busy;
        queued = !state_->queue.empty();
    }
    state_->wake.notify_all();
    for (sys::OwnedThread& t : retired) t.join();
    for (sys::OwnedThread& t : threads) {
        // An idle thread ends at once; one still in a task, or that may take
        // a queued one, ends on its own.
        if (!queued && std::find(busy.begin(), busy.end(), t.get_id()) == busy.end()) {
            t.join();
        } else {
            t.detach();
        }
    }
}

void BlockingPool::reap_retired() {
    std::vector<sys::OwnedThread> done;
    {
        std::lock_guard lock(state_->mutex);
        done.swap(state_->retired);
    }
    // A retired thread has left the pool's state; it only returns.
    for (sys::OwnedThread& t : done) t.join();
}

bool BlockingPool::submit(std::function<void()> work, std::function<void()> publish) {
    reap_retired();
    State& s = *state_;
    std::unique_lock lock(s.mutex);
    // A fork() child's copy: its parent's threads are not there to take it.
    std::erase_if(s.threads, [](const sys::OwnedThread& t) { return !t.here(); });
    s.queue.push_back(State::Task{std::move(work), std::move(publish)});
    s.in_flight += 1;
    // Threads not running a task are at least as many as the queued tasks:
    // one of them takes this task as soon as it waits again.
    if (s.threads.size() >= s.in_flight) {
        s.wake.notify_one();
        return true;
    }
    try {
        s.threads.emplace_back([state = state_] { worker(state); });
    } catch (const std::system_error&) {
        if (!s.threads.empty()) return true;
        s.queue.pop_back();
        s.in_flight -= 1;
        return false;
    }
    return true;
}

size_t BlockingPool::threads() const {
    std::lock_guard lock(state_->mutex);
    return state_->threads.size();
}

void BlockingPool::worker(const std::shared_ptr<State>& state) {
    State& s = *state;
    sys::set_current_thread_name(s.thread_name);
    const std::thread::id self = std::this_thread::get_id();
    sys::ForkSafeCondition::Lock lock(s.mutex);
    for (;;) {
        const bool woken = s.wake.wait_for(lock, s.keep_alive, [&] { return s.stopping || !s.queue.empty(); });
        if (!woken) {
            // Idle for the keep-alive: leave, to be joined by the next
            // submit or the destructor.
            auto it = std::find_if(s.threads.begin(), s.threads.end(),
                                   [&](const sys::OwnedThread& t) { return t.get_id() == self; });
            if (it != s.threads.end()) {
                s.retired.push_back(std::move(*it));
                s.threads.erase(it);
            }
            return;
        }
        if (s.queue.empty()) return;  // stopping
        State::Task task = std::move(s.queue.front());
        s.queue.pop_front();
        s.busy.push_back(self);
        lock.unlock();
        task.work();
        task.work = nullptr;  // whatever it holds goes before the thread counts as free
        lock.lock();
        s.in_flight -= 1;
        if (task.publish) {
            lock.unlock();
            task.publish();
            task.publish = nullptr;
            lock.lock();
        }
        s.busy.erase(std::find(s.busy.begin(), s.busy.end(), self));
    }
}

}  // namespace tavik
