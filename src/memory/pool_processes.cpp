#include "memory/pool_processes.hpp"

#include "memory/holder_locks.hpp"
#include "sys/current_pid.hpp"

namespace tavik {

uint32_t FileProcesses::own_namespace() const noexcept {
    const auto pid = static_cast<uint32_t>(sys::current_pid());
    uint64_t c = place_.load(std::memory_order_relaxed);
    if (static_cast<uint32_t>(c >> 32) == pid) return static_cast<uint32_t>(c);
    // Where /proc is another namespace's, no pid of this one can be judged
    // there: every process is judged by its life byte.
    const uint32_t own = sys::proc_shows_own_pids() ? sys::own_pid_namespace() : 0;
    uint32_t place = 0;
    // Entries only go from 0 to a namespace: every process of a namespace
    // finds the first entry that holds it.
    for (uint32_t i = 0; own != 0 && namespaces_ != nullptr && i < kPoolNamespaces && place == 0; ++i) {
        uint32_t seen = namespaces_[i].load(std::memory_order_acquire);
        if (seen == 0) (void)namespaces_[i].compare_exchange_strong(seen, own, std::memory_order_acq_rel);
        if (namespaces_[i].load(std::memory_order_acquire) == own) place = i + 1;
    }
    place_.store((uint64_t{pid} << 32) | place, std::memory_order_relaxed);
    return place;
}

uint64_t FileProcesses::self() const noexcept {
    const auto pid = static_cast<uint32_t>(sys::current_pid());
    const uint32_t ns = own_namespace();
    const bool shown = locks_ != nullptr && locks_->show_life(pool_life_byte(ns, pid));
    return pool_process(pid, sys::own_start_stamp(), ns, shown);
}

bool FileProcesses::lives(uint64_t p, sys::PermissionDenied eperm) const noexcept {
    const uint32_t pid = process_pid(p);
    if (pid == 0) return false;
    const uint32_t ns = process_ns(p);
    const uint32_t own = own_namespace();
    // A process of this namespace: its pid tells.
    if (ns != 0 && ns == own)
        return sys::is_process_alive(static_cast<pid_t>(pid), process_stamp(p), eperm);
    // This very process (its namespace not known): its own lock is not seen.
    if (ns == own && pid == static_cast<uint32_t>(sys::current_pid())) return true;
    // Another namespace: only its life byte tells, where it shows one.
    return !process_shown(p) || locks_ == nullptr || locks_->life_shown(pool_life_byte(ns, pid));
}

}  // namespace tavik
