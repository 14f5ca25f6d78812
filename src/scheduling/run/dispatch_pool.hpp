// DispatchPool: the persistent worker threads of the parallel ready-dispatch.
// A dispatch runs one work function on the calling thread and on some pool
// threads at once and returns when every one of them has returned. Between
// dispatches the threads sleep on a condition variable, so a cycle creates
// no thread: threads are made when a dispatch first needs them and joined
// when the pool is destroyed (at the end of the run).
//
// A work function that throws (on any of the threads) does not end the
// dispatch early: the caller still waits until every thread has returned
// from the work, since the work may use what lives on the caller's stack,
// and then rethrows the first error (its own first, else a helper's). A
// helper's error never escapes its thread.
//
// A fork() child's copy has none of the threads (sys::OwnedThread) and a
// lock and conditions of its own: destroying it waits for no thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <vector>

#include "sys/fork_safe.hpp"
#include "sys/owned_thread.hpp"

namespace tavik {

class DispatchPool {
public:
    DispatchPool() = default;
    DispatchPool(const DispatchPool&) = delete;
    DispatchPool& operator=(const DispatchPool&) = delete;
    ~DispatchPool();

    // Runs `work` on this thread and on `helpers` pool threads (fewer when no
    // more threads can be made), returning once all have returned; rethrows
    // the first error after that (see above).
    void run(size_t helpers, const std::function<void()>& work);

    // The pool threads made so far (they live until the pool goes).
    size_t threads() const;

    // Pool threads made by every pool of this process so far.
    static uint64_t threads_started_total() noexcept;

private:
    void worker(size_t index);

    mutable sys::ForkSafeMutex mutex_;
    sys::ForkSafeCondition start_;
    sys::ForkSafeCondition finished_;
    std::vector<sys::OwnedThread> threads_;
    const std::function<void()>* work_ = nullptr;
    uint64_t generation_ = 0;  // one per dispatch
    size_t wanted_ = 0;        // threads taking part in the current dispatch
    size_t active_ = 0;        // of those, still working
    std::exception_ptr error_;  // the first error a helper met in this dispatch
    bool stopping_ = false;
};

}  // namespace tavik
