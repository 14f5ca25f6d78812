// TrackingHeader: one frame of tracker output: how many TrackedObject records
// follow, the frame number, the time and the totals.
#include "messages/tracking.hpp"
#include "python/kit/msg_method.hpp"
#include "python/messages/msg_classes.hpp"

namespace tavik::py {
namespace {

using msg::TrackedObject;
using msg::TrackingHeader;

PyObject* data_size(const TrackingHeader& h) {
    // num_tracks is widened to 64 bits before the multiply, so even 2^32-1 tracks times the record
    // size cannot overflow. For example, 3 tracks give 3 * sizeof(TrackedObject).
    return PyLong_FromUnsignedLongLong(std::uint64_t{h.num_tracks} * sizeof(TrackedObject));
}

const TrackingHeader kDefaults{};

// Only these two are constructor arguments; timestamp_ns, total_tracks and active_tracks start at
// zero and are set through their properties.
const Param kParams[] = {
    {"num_tracks", u32(), offsetof(TrackingHeader, num_tracks)},
    {"frame_id", u32(), offsetof(TrackingHeader, frame_id)},
};

// No rule ties the counts together: num_tracks, active_tracks and total_tracks are stored
// independently, and none is checked against the others.
const Field kFields[] = {
    {"num_tracks", u32(), offsetof(TrackingHeader, num_tracks), Access::ReadWrite, "v", "Tracks in this frame"},
    {"frame_id", u32(), offsetof(TrackingHeader, frame_id), Access::ReadWrite, "v", "Frame number"},
    {"timestamp_ns", u64(), offsetof(TrackingHeader, timestamp_ns), Access::ReadWrite, "v",
     "Timestamp in nanoseconds since the UNIX epoch"},
    {"total_tracks", u64(), offsetof(TrackingHeader, total_tracks), Access::ReadWrite, "v",
     "Tracks created since the tracker started"},
    {"active_tracks", u32(), offsetof(TrackingHeader, active_tracks), Access::ReadWrite, "v", "Active tracks"},
};

// The three values fill the repr template's placeholders in order.
const ReprArg kRepr[] = {
    {offsetof(TrackingHeader, num_tracks), u32()},
    {offsetof(TrackingHeader, frame_id), u32()},
    {offsetof(TrackingHeader, active_tracks), u32()},
};

const PyMethodDef kMethods[] = {
    method("data_size", reader<"TrackingHeader.data_size()", TrackingHeader, data_size>,
           "data_size($self)\n--\n\nBytes of the TrackedObject records that follow (96 each)."),
};

}  // namespace

const MsgClass PyTrackingHeader{
    .record = record_info<TrackingHeader>(),
    .doc = "TrackingHeader(num_tracks=0, frame_id=0)\n--\n\nHeader for tracking frame data",
    .topic_name = "tracking_header",
    .defaults = &kDefaults,
    .params = kParams,
    .fields = kFields,
    .repr_template = "TrackingHeader(tracks={}, frame={}, active={})",
    .repr_args = kRepr,
    .methods = kMethods,
    .int_range = IntRange::Conversion,
};

}  // namespace tavik::py
