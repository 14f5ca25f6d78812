// OtherRuns: the CPUs that the real-time chains of other live runs hold on
// this host, as the host's steering account shows them, and who holds each:
// the process and its scheduler's name. A run plans its chains' CPUs around
// them and names them when it must share one.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <map>
#include <string>
#include <vector>

namespace tavik {

struct RunHolder {
    pid_t pid = 0;
    std::string scheduler;  // empty when unknown (a process that did not record it)
    bool operator==(const RunHolder&) const = default;
};

// CPU number -> the runs holding it, in the order the account lists them.
using OtherRuns = std::map<size_t, std::vector<RunHolder>>;

}  // namespace tavik
