// FrameInfo and FrameStats: descriptions of one frame and of a whole tree.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace tavik::tf {

struct FrameInfo {
    std::string name;
    uint32_t id = 0;
    std::optional<std::string> parent;  // none for a root or an unnamed parent id
    bool is_static = false;
    size_t children_count = 0;
    size_t depth = 0;  // frames above this one
    // (oldest, newest) buffered timestamps of a dynamic frame with data, unless
    // both are 0.
    std::optional<std::pair<uint64_t, uint64_t>> time_range;

    bool operator==(const FrameInfo&) const = default;
};

struct FrameStats {
    size_t total_frames = 0;
    size_t static_frames = 0;
    size_t dynamic_frames = 0;
    size_t max_frames = 0;
    size_t history_len = 0;
    size_t tree_depth = 0;
    size_t root_count = 0;

    bool operator==(const FrameStats&) const = default;
};

}  // namespace tavik::tf
