// CPU lists in the Linux list format ("0-3,5,7"), the CPUs this process had
// when it started and the parallelism available to it.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sys/host_paths.hpp"

namespace tavik::sys {

using CpuList = std::vector<size_t>;

// The highest CPU number a range is expanded to: CPU_SETSIZE - 1. It bounds
// the memory a malformed list (such as "0-18446744073709551615") can take.
inline constexpr size_t kMaxCpuIndex = 1023;

// Comma-separated items, each trimmed; an item is an unsigned decimal number
// (optional "+") or a range "a-b" of two such numbers, expanded ascending and
// inclusive (nothing when a > b; the end is clamped to kMaxCpuIndex). Invalid
// and empty items are skipped; order and duplicates are kept. Never fails.
CpuList parse_cpu_list(std::string_view text);

// "[0, 1, 2]".
std::string format_cpu_list(const CpuList& cpus);

// An unsigned decimal number with an optional leading "+", digits only,
// within 64 bits.
bool parse_unsigned(std::string_view text, unsigned long long& out);

// Text with white space removed at both ends.
std::string_view trim(std::string_view text);

// The CPUs this process could run on when it started, ascending: the
// affinity of the thread that loaded this library, read as it loaded. A
// thread pinned since (a real-time chain, or a thread the program pinned)
// changes neither this list nor the positions read against it, so the CPU
// lists a program names keep one meaning for the whole process.
const CpuList& process_cpus();

// The CPU at `position` of process_cpus(); nothing past its end.
std::optional<size_t> process_cpu(size_t position);

// The CPUs this process may run on (process_cpus()), lowered by a cgroup CPU
// quota where one applies (read below `paths`); 1 when unknown.
size_t available_parallelism(const HostPaths& paths = HostPaths::system());

}  // namespace tavik::sys
