#include "sys/current_pid.hpp"

#include <pthread.h>
#include <unistd.h>

#include <atomic>

namespace tavik::sys {
namespace {

std::atomic<pid_t> g_pid{0};  // 0: not read yet in this process

void forget_pid() noexcept { g_pid.store(0, std::memory_order_relaxed); }

}  // namespace

pid_t current_pid() noexcept {
    pid_t pid = g_pid.load(std::memory_order_relaxed);
    if (pid == 0) {
        // Registered once, before the first pid is cached.
        static const bool registered = ::pthread_atfork(nullptr, nullptr, forget_pid) == 0;
        (void)registered;
        pid = ::getpid();
        g_pid.store(pid, std::memory_order_relaxed);
    }
    return pid;
}

}  // namespace tavik::sys
