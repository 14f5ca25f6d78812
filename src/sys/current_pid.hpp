// The process id of the calling process without a system call on the hot
// path: read once, and read again in a child created by fork().
#pragma once

#include <sys/types.h>

namespace tavik::sys {

// getpid(), cached per process. A fork() child (glibc runs the registered
// child handler before fork returns there) starts with an empty cache.
pid_t current_pid() noexcept;

}  // namespace tavik::sys
