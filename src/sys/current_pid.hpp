// The process id of the calling process without a system call on the hot
// path: read once, and read again in a child created by fork().
#pragma once

#include <sys/types.h>

#include <cstdint>

namespace tavik::sys {

// getpid(), cached per process. A fork() child (glibc runs the registered
// child handler before fork returns there) starts with an empty cache.
pid_t current_pid() noexcept;

// A number that tells this process from every process whose memory it holds
// a copy of: the fork step of a fork() child gives the child one its parent
// never had, so what was stamped with it before a fork is known in the child
// for its parent's, whatever pid the child has (the first process of a new
// pid namespace is pid 1, as its parent may be). Never 0. What names "this
// process" in this process's memory (the owner of a descriptor, a cache of
// its own pid namespace or start stamp) is stamped with it, never with the
// pid.
uint64_t process_token() noexcept;

}  // namespace tavik::sys
