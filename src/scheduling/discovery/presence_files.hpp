// Presence files of a scheduler's nodes: written when a node's init succeeds,
// removed when it shuts down (the record and file format: node_presence.hpp).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/topic_metadata.hpp"
#include "sys/sys_error.hpp"

namespace tavik {

struct PresenceRequest {
    std::string name;
    std::string scheduler;
    std::vector<TopicMetadata> publishers;
    std::vector<TopicMetadata> subscribers;
    uint32_t priority = 0;
    std::optional<double> rate_hz;
};

// Writes the node's presence file. An InvalidInput error when the node's name
// may not name a file; an Io error when writing failed.
TResult<> write_presence_file(const PresenceRequest& request);

// Removes the node's presence file while it is one this process wrote (one
// another process wrote for a node of that name, a fork() parent's say,
// stays); success when there is none, and for a name that may not name one
// (nothing is touched).
TResult<> remove_presence_file(std::string_view node_name);

// The OS layer's error as the runtime's Io error.
TavikError io_error(const sys::SysError& e);

}  // namespace tavik
