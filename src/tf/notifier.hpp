// TransformNotifier: wakes threads waiting for a transform to be written.
//
// Every successful transform update bumps an update counter under the
// notifier's mutex and wakes all waiters. A waiter reads the counter before it
// tries its lookup and then sleeps only while the counter still has that
// value, checked under the same mutex: an update that lands between a failed
// lookup and the sleep is never missed. Mutex and condition are safe across
// fork(): a child's update never waits for its parent's waiters.
#pragma once

#include <chrono>
#include <cstdint>

#include "sys/fork_safe.hpp"

namespace tavik::tf {

class TransformNotifier {
public:
    // Called after each successful update.
    void notify_all();
    // The update counter, to pass to wait_until after a failed lookup.
    uint64_t updates() const;
    // Sleeps until the counter differs from `seen` or `deadline` passes.
    // True when an update happened.
    bool wait_until(uint64_t seen, std::chrono::steady_clock::time_point deadline) const;

private:
    mutable sys::ForkSafeMutex mutex_;
    mutable sys::ForkSafeCondition cv_;
    uint64_t updates_ = 0;
};

}  // namespace tavik::tf
