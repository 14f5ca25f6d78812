#include "sys/thread_name.hpp"

#include <pthread.h>

#include <algorithm>
#include <cstring>

namespace tavik::sys {

void set_current_thread_name(std::string_view name) noexcept {
    char buf[16];
    const size_t n = std::min(name.size(), sizeof buf - 1);
    std::memcpy(buf, name.data(), n);
    buf[n] = '\0';
    (void)::pthread_setname_np(::pthread_self(), buf);
}

}  // namespace tavik::sys
