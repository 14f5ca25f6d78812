/*
 * Runs one function on the calling thread and on up to a requested number of pooled helper threads
 * at once, then waits for all of them. run() grows the pool on demand and publishes the work under
 * the mutex with a new generation number. It then waits on finished_ until each helper has
 * decremented active_. Workers sleep on start_ until the generation changes or the pool stops.
 */
#include "scheduling/run/dispatch_pool.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <utility>

namespace tavik {

namespace {

std::atomic<uint64_t> g_threads_started{0};

}  // namespace

DispatchPool::~DispatchPool() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    start_.notify_all();
    for (sys::OwnedThread& t : threads_) t.join();
}

uint64_t DispatchPool::threads_started_total() noexcept { return g_threads_started.load(std::memory_order_relaxed); }

size_t DispatchPool::threads() const {
    std::lock_guard lock(mutex_);
    return threads_.size();
}

void DispatchPool::run(size_t helpers, const std::function<void()>& work) {
    {
        std::lock_guard lock(mutex_);
        // A fork() child's copy: its parent's threads are not there to help.
        std::erase_if(threads_, [](const sys::OwnedThread& t) { return !t.here(); });
        while (threads_.size() < helpers) {
            try {
                // Each thread gets its position as its index; worker compares that index with
                // wanted_.
                threads_.emplace_back([this, index = threads_.size()] { worker(index); });
            } catch (const std::exception&) {
                break;  // no thread or no room for one: fewer helpers; the dispatch still completes
            }
            g_threads_started.fetch_add(1, std::memory_order_relaxed);
        }
        work_ = &work;
        // wanted_ can be smaller than helpers when thread creation failed: if 4 helpers are asked
        // for and 2 threads exist, 2 help.
        wanted_ = std::min(helpers, threads_.size());
        active_ = wanted_;
        error_ = nullptr;
        generation_ += 1;
    }
    if (helpers != 0) start_.notify_all();
    std::exception_ptr own;
    try {
        work();
    } catch (...) {
        own = std::current_exception();
    }
    std::exception_ptr helper;
    {
        // The helpers use `work` (and what it refers to) until they return.
        sys::ForkSafeCondition::Lock lock(mutex_);
        finished_.wait(lock, [&] { return active_ == 0; });
        work_ = nullptr;
        helper = std::exchange(error_, nullptr);
    }
    // The caller's own exception wins; a helper's exception is raised only when the caller's work
    // did not throw.
    if (own) std::rethrow_exception(own);
    if (helper) std::rethrow_exception(helper);
}

void DispatchPool::worker(size_t index) {
    uint64_t seen = 0;
    sys::ForkSafeCondition::Lock lock(mutex_);
    for (;;) {
        start_.wait(lock, [&] { return stopping_ || generation_ != seen; });
        if (stopping_) return;
        seen = generation_;
        // A thread beyond wanted_ records the generation but neither runs the work nor touches
        // active_.
        if (index >= wanted_) continue;
        const std::function<void()>* work = work_;
        lock.unlock();
        std::exception_ptr failed;
        try {
            (*work)();
        } catch (...) {
            failed = std::current_exception();  // handed to the caller of run()
        }
        lock.lock();
        // Only the first helper failure of a dispatch is kept.
        if (failed && !error_) error_ = std::move(failed);
        if (--active_ == 0) finished_.notify_one();
    }
}

}  // namespace tavik
