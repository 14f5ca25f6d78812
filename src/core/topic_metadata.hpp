// TopicMetadata: one topic a node uses, as the node-to-topic registry reports
// it (publishers_for_node / subscribers_for_node). The caller owns it.
#pragma once

#include <string>

namespace tavik {

struct TopicMetadata {
    std::string topic_name;
    std::string type_name;

    bool operator==(const TopicMetadata&) const = default;
};

}  // namespace tavik
