#include "sys/current_pid.hpp"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

namespace tavik::sys {
namespace {

std::atomic<pid_t> g_pid{0};  // 0: not read yet in this process
// This process's token: one more in each fork() child than in its parent, so
// it grows along every line of descent, the only processes that share memory.
std::atomic<uint64_t> g_token{1};

void forget_pid() noexcept {
    g_pid.store(0, std::memory_order_relaxed);
    g_token.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

pid_t current_pid() noexcept {
    pid_t pid = g_pid.load(std::memory_order_relaxed);
    if (pid == 0) {
        // Registered once, before the first pid is cached. Under a once, not
        // a static's guard: the registration may wait for glibc's list of
        // fork handlers, which a thread that forks meanwhile holds through
        // the fork, and a child forked then registers it again (forgetting
        // twice is harmless) instead of waiting for ever on the guard.
        static constinit std::once_flag registered;
        std::call_once(registered, [] { (void)::pthread_atfork(nullptr, nullptr, forget_pid); });
        pid = ::getpid();
        g_pid.store(pid, std::memory_order_relaxed);
    }
    return pid;
}

uint64_t process_token() noexcept {
    // The child step that changes it is registered by the first call of
    // current_pid(), before any value can be stamped with the token.
    (void)current_pid();
    return g_token.load(std::memory_order_relaxed);
}

}  // namespace tavik::sys
