// OccupancyGrid: a 2D grid of per-cell occupancy values, row after row (cell
// (x, y) at index y * width + x): -1 unknown, otherwise the occupancy value
// (65 and above count as occupied). It owns its cell buffer, so its topics
// carry its compact encoding: resolution, width, height, origin (Pose2D),
// data (u64 count and signed bytes), frame_id (32 bytes), metadata (64
// bytes), timestamp_ns; 156 bytes plus the cells.
//
// A grid received from elsewhere may hold more or fewer cells than
// width x height: readers bound what they index by both.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/compact.hpp"
#include "messages/geometry.hpp"

namespace tavik::msg {

struct OccupancyGrid {
    static constexpr int8_t kUnknown = -1;

    float resolution{};  // m per cell edge
    uint32_t width{};    // cells per row
    uint32_t height{};   // rows
    Pose2D origin{};     // pose of the grid in the world frame
    std::vector<int8_t> data;
    uint8_t frame_id[32]{};  // text field
    uint8_t metadata[64]{};  // free-form bytes, carried unchanged
    uint64_t timestamp_ns{};

    static constexpr MessageId kId = MessageId::OccupancyGrid;
    static constexpr std::string_view kTypePath = catalogue_entry(kId).type_path;
    static constexpr bool kSerialized = true;
    static constexpr uint32_t kRecordSize = catalogue_entry(kId).size;
    static constexpr uint32_t kRecordAlign = catalogue_entry(kId).align;

    // width x height unknown cells (the product taken in 64 bits), stamped now.
    static OccupancyGrid create(uint32_t width, uint32_t height, float resolution, const Pose2D& origin);

    void encode(compact::Writer& w) const;
    // On failure the reader holds the error (early end, or a cell count larger
    // than the input left).
    static OccupancyGrid decode(compact::Reader& r);

    // Every field in order, the whole cell buffer included.
    std::string debug_text() const;

    bool operator==(const OccupancyGrid&) const = default;
};

// The debug text of a growable sequence: "[a, b, c]".
template <class T>
void debug_sequence(std::string& out, const std::vector<T>& values) {
    out += '[';
    for (size_t i = 0; i < values.size(); ++i) {
        if (i) out += ", ";
        debug_value(out, values[i]);
    }
    out += ']';
}

}  // namespace tavik::msg
