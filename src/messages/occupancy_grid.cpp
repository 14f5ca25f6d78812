/*
 * Creates, encodes, decodes and prints occupancy grids. encode and decode walk the fields in the
 * same order, the cells as a count followed by raw bytes, and decode returns an empty grid
 * whenever the reader has failed.
 */
#include "messages/occupancy_grid.hpp"

#include "messages/stamp.hpp"

namespace tavik::msg {

OccupancyGrid OccupancyGrid::create(uint32_t width, uint32_t height, float resolution, const Pose2D& origin) {
    OccupancyGrid g{};
    g.resolution = resolution;
    g.width = width;
    g.height = height;
    g.origin = origin;
    // Widening before the multiply keeps a 70000 x 70000 grid at 4.9 billion cells instead of
    // wrapping around in 32 bits.
    g.data.assign(static_cast<size_t>(uint64_t{width} * height), kUnknown);
    g.timestamp_ns = stamp_now();
    return g;
}

void OccupancyGrid::encode(compact::Writer& w) const {
    w.f32(resolution);
    w.u32(width);
    w.u32(height);
    origin.encode(w);
    // The count is the buffer's own size, not width x height, so a grid whose cells disagree with
    // its dimensions still round-trips.
    w.count(data.size());
    w.bytes_raw(data.data(), data.size());
    w.bytes_raw(frame_id, sizeof frame_id);
    w.bytes_raw(metadata, sizeof metadata);
    w.u64(timestamp_ns);
}

OccupancyGrid OccupancyGrid::decode(compact::Reader& r) {
    OccupancyGrid g{};
    g.resolution = r.f32();
    g.width = r.u32();
    g.height = r.u32();
    g.origin = Pose2D::decode(r);
    // Checked against the input left before anything is allocated.
    r.array_into(g.data, r.count(1));
    r.bytes_raw(g.frame_id, sizeof g.frame_id);
    r.bytes_raw(g.metadata, sizeof g.metadata);
    g.timestamp_ns = r.u64();
    if (!r.ok()) return {};
    return g;
}

std::string OccupancyGrid::debug_text() const {
    std::string out = "OccupancyGrid { resolution: ";
    debug_value(out, resolution);
    out += ", width: ";
    debug_value(out, width);
    out += ", height: ";
    debug_value(out, height);
    out += ", origin: ";
    debug_value(out, origin);
    out += ", data: ";
    debug_sequence(out, data);
    out += ", frame_id: ";
    debug_value(out, frame_id);
    out += ", metadata: ";
    debug_value(out, metadata);
    out += ", timestamp_ns: ";
    debug_value(out, timestamp_ns);
    out += " }";
    return out;
}

}  // namespace tavik::msg
