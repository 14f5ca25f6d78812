/*
 * Keeps a thread-local chain of nested calls. InSteps pushes its StepLock onto the chain and takes
 * its mutex. BetweenSteps lets go of the innermost lock while it lives and takes it back when it
 * ends.
 */
#include "sys/step_lock.hpp"

namespace tavik::sys {
namespace {

// The innermost call of this thread.
thread_local StepLock* t_innermost = nullptr;

}  // namespace

InSteps::InSteps(StepLock& lock) noexcept : lock_(lock) {
    // The link to the enclosing call is saved before the mutex is taken, so the destructor can
    // restore the chain whatever happened in between.
    lock_.outer_ = t_innermost;
    t_innermost = &lock_;
    lock_.mutex_.lock();
    lock_.held_ = true;
}

InSteps::~InSteps() {
    if (lock_.held_) lock_.mutex_.unlock();
    lock_.held_ = false;
    t_innermost = lock_.outer_;
    lock_.outer_ = nullptr;
}

// Only a lock held right now is released, so a BetweenSteps nested in another finds held_ false
// and stays null at both ends.
BetweenSteps::BetweenSteps() noexcept : lock_(t_innermost && t_innermost->held_ ? t_innermost : nullptr) {
    if (!lock_) return;
    lock_->held_ = false;
    lock_->mutex_.unlock();
}

BetweenSteps::~BetweenSteps() {
    if (!lock_) return;
    lock_->mutex_.lock();
    lock_->held_ = true;
}

}  // namespace tavik::sys
