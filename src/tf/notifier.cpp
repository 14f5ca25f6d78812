/*
 * Counts updates under one mutex; waiters sleep until the count differs from the value they read.
 */
#include "tf/notifier.hpp"

namespace tavik::tf {

void TransformNotifier::notify_all() {
    {
        std::lock_guard lock(mutex_);
        ++updates_;
    }
    // Notified after unlocking; the wait predicate rechecks the counter anyway.
    cv_.notify_all();
}

uint64_t TransformNotifier::updates() const {
    std::lock_guard lock(mutex_);
    return updates_;
}

bool TransformNotifier::wait_until(uint64_t seen, std::chrono::steady_clock::time_point deadline) const {
    sys::ForkSafeCondition::Lock lock(mutex_);
    return cv_.wait_until(lock, deadline, [&] { return updates_ != seen; });
}

}  // namespace tavik::tf
