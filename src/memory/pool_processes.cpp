#include "memory/pool_processes.hpp"

#include "memory/holder_locks.hpp"
#include "sys/current_pid.hpp"

namespace tavik {

uint64_t FileProcesses::self() const noexcept {
    const auto pid = static_cast<uint32_t>(sys::current_pid());
    const HolderLocks::Life own = locks_ != nullptr ? locks_->own_life(lives_) : HolderLocks::Life{};
    if (own.place == 0) return pool_process(pid, 0, sys::own_start_stamp());
    return pool_process(pid, own.place, own.incarnation);
}

bool FileProcesses::lives(uint64_t p, sys::PermissionDenied) const noexcept {
    if (process_pid(p) == 0) return false;
    const uint32_t place = process_life(p);
    // A process without a place cannot be told from another of its pid.
    if (place == 0 || locks_ == nullptr || lives_ == nullptr) return true;
    const HolderLocks::Life own = locks_->own_life(lives_);
    // This process holds its place alone: an earlier incarnation of it has
    // ended. (Its own lock is not seen by the kernel's test below.)
    if (place == own.place) return process_tag(p) == own.incarnation;
    // A process that took the place later counted its incarnation on.
    if (lives_[place].load(std::memory_order_acquire) != process_tag(p)) return false;
    return locks_->life_held(place);
}

}  // namespace tavik
