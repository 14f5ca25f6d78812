// Presence files: one small file per initialised node through which tools
// outside the process see which nodes run, where, on which topics.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/topic_metadata.hpp"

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
// may not name a file; any other error when writing failed.
TResult<> write_presence_file(const PresenceRequest& request);

// Removes the node's presence file; success when there is none.
TResult<> remove_presence_file(std::string_view node_name);

}  // namespace tavik
