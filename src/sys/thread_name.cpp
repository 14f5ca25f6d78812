/*
 * Keeps the calling thread's name in two places: up to 63 bytes in thread-local storage that
 * current_thread_name reads back, and up to 15 bytes handed to the kernel.
 */
#include "sys/thread_name.hpp"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace tavik::sys {

namespace {
// A fixed buffer: naming a thread never allocates and never fails.
thread_local char t_name[64] = {};
}  // namespace

void set_current_thread_name(std::string_view name) noexcept {
    const size_t kept = std::min(name.size(), sizeof t_name - 1);
    std::memcpy(t_name, name.data(), kept);
    t_name[kept] = '\0';
    char buf[16];
    // The 16-byte buffer is the kernel's limit of 15 name bytes plus the terminator, which
    // pthread_setname_np enforces.
    const size_t n = std::min(name.size(), sizeof buf - 1);
    std::memcpy(buf, name.data(), n);
    buf[n] = '\0';
    (void)::pthread_setname_np(::pthread_self(), buf);
}

std::string_view current_thread_name() noexcept { return std::string_view(t_name); }

bool is_main_thread() noexcept { return ::gettid() == ::getpid(); }

}  // namespace tavik::sys
