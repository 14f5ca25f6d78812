// Process liveness from the Linux process table.
//
// "/proc/<pid>/stat": the text after the last ")" (the command name may hold
// any character) split at white space; token 1 is the state letter, token 20
// the start time in clock ticks since boot. The start time tells a recycled
// pid from the process that had it first.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string_view>

namespace tavik::sys {

// Start time of `pid` in clock ticks since boot; 0 when unknown.
uint64_t pid_start_time(pid_t pid) noexcept;
// True when the state letter of `pid` is "Z", "X" or "x"; false when the
// process table cannot be read (a vanished process is not a zombie).
bool is_zombie(pid_t pid) noexcept;

// The same readings from the text of a stat file (tests).
uint64_t stat_start_time(std::string_view stat_text) noexcept;
bool stat_is_zombie(std::string_view stat_text) noexcept;

// What a signal-0 probe refused with EPERM (the process exists but belongs
// to someone else) means to the caller.
enum class PermissionDenied { CountsAlive, CountsDead };

// pid > 0, kill(pid, 0) succeeds (or fails with EPERM when that counts as
// alive) and the process is not a zombie. The stale-namespace sweep counts
// EPERM as alive; the participant table and the tensor pool count it as dead.
bool is_process_alive(pid_t pid, PermissionDenied eperm) noexcept;

// A process as shared files name it: its pid and the low 32 bits of its
// start time, its stamp (0: unknown). The stamp tells the process from a
// later one that was given the same pid.
constexpr uint32_t start_stamp(uint64_t start_time) noexcept { return static_cast<uint32_t>(start_time); }
// This process's start time (0: unknown) and stamp, read once per process
// (again in a fork() child, whatever its pid) through /proc/self, never
// through its pid.
uint64_t own_start_time() noexcept;
uint32_t own_start_stamp() noexcept;
// Whether /proc names processes by their pids in this process's pid
// namespace: false in a namespace that uses the /proc of another (a
// container without a /proc of its own), where /proc/<pid> of a pid of this
// namespace is another process or none, and a pid cannot be judged.
bool proc_shows_own_pids() noexcept;
// The byte a shared file keeps beside a stamp to tie it to the pid it was
// written for (never 0, which stands for a stamp nobody vouches for). A
// reader trusts a stamp only when the byte matches the pid the file names
// now: a program that writes pids but knows nothing of stamps (an earlier
// version) leaves another process's stamp behind, which must not be taken
// for its own. Two different pids share the byte of one stamp once in 255.
constexpr uint8_t stamp_check(uint32_t pid, uint32_t stamp) noexcept {
    uint32_t x = pid * 0x9E3779B1u ^ stamp * 0x85EBCA77u;
    x ^= x >> 16;
    x *= 0x7FEB352Du;
    x ^= x >> 15;
    return static_cast<uint8_t>(x % 255u + 1u);
}
// The stamp to judge `pid` by: `stamp` when `check` ties it to `pid`, else 0
// (unknown).
constexpr uint32_t vouched_stamp(uint32_t pid, uint32_t stamp, uint8_t check) noexcept {
    return stamp != 0 && check == stamp_check(pid, stamp) ? stamp : 0;
}
// As is_process_alive, and when `stamp` is not 0, the process that has the
// pid now started at that time (a start time that cannot be read does not
// count against it).
bool is_process_alive(pid_t pid, uint32_t stamp, PermissionDenied eperm) noexcept;

// The pid namespace this process's pid lives in: the inode number of
// /proc/self/ns/pid (0: it cannot be read). A pid means a process only in
// its own namespace: a process that shares files with processes of other
// pid namespaces (a container that shares /dev/shm but has a pid namespace
// of its own) writes this beside its pid, so that a reader of another
// namespace knows it cannot judge that pid. Read once per process (again in
// a fork() child, which may live in a namespace its parent made).
uint32_t own_pid_namespace() noexcept;

}  // namespace tavik::sys
