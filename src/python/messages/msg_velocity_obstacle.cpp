// VelocityObstacle: one moving obstacle in the plane, for velocity-obstacle
// collision avoidance.
#include "messages/navigation.hpp"
#include "python/messages/msg_classes.hpp"

namespace tavik::py {
namespace {

using msg::VelocityObstacle;

// Reads two consecutive doubles starting at `src` and returns them as a Python tuple (x, y).
PyObject* pair_to_py(const void* src) { return tuple_from(src, 2, Kind::F64); }

// The conversion back from Python is nullptr, which matches the ReadOnly access of the two fields
// that use it. Its size is 2 * sizeof(double) = 16 bytes.
constexpr Conv pair() { return custom(nullptr, pair_to_py, 2 * sizeof(double)); }

// Everything is zero except `time_horizon`, which starts at 1.0. This matches `time_horizon=1.0`
// in the class doc.
const VelocityObstacle kDefaults = [] {
    VelocityObstacle o{};
    o.time_horizon = 1.0f;
    return o;
}();

// Each pair is filled as two flat keywords: the second component sits at the pair's offset plus
// sizeof(double). This assumes the pair stores two adjacent doubles.
const Param kParams[] = {
    {"px", f64(), offsetof(VelocityObstacle, position)},
    {"py_", f64(), offsetof(VelocityObstacle, position) + sizeof(double)},
    {"vx", f64(), offsetof(VelocityObstacle, velocity)},
    {"vy", f64(), offsetof(VelocityObstacle, velocity) + sizeof(double)},
    {"radius", f32(), offsetof(VelocityObstacle, radius)},
    {"time_horizon", f32(), offsetof(VelocityObstacle, time_horizon)},
    {"obstacle_id", u32(), offsetof(VelocityObstacle, obstacle_id)},
};

const Field kFields[] = {
    {"position", pair(), offsetof(VelocityObstacle, position), Access::ReadOnly, "v", "Position (x, y)"},
    {"velocity", pair(), offsetof(VelocityObstacle, velocity), Access::ReadOnly, "v", "Velocity (x, y)"},
    {"radius", f32(), offsetof(VelocityObstacle, radius), Access::ReadWrite, "v", "Obstacle radius"},
    {"time_horizon", f32(), offsetof(VelocityObstacle, time_horizon), Access::ReadWrite, "v", "Time horizon"},
    {"obstacle_id", u32(), offsetof(VelocityObstacle, obstacle_id), Access::ReadWrite, "v", "Obstacle identifier"},
};

// The four entries feed the template's four slots: position x, position y, radius and id. Velocity
// and time_horizon are not shown.
const ReprArg kRepr[] = {
    {offsetof(VelocityObstacle, position), f64()},
    {offsetof(VelocityObstacle, position) + sizeof(double), f64()},
    {offsetof(VelocityObstacle, radius), f32()},
    {offsetof(VelocityObstacle, obstacle_id), u32()},
};

}  // namespace

const MsgClass PyVelocityObstacle{
    .record = record_info<VelocityObstacle>(),
    .doc = "VelocityObstacle(px=0.0, py_=0.0, vx=0.0, vy=0.0, radius=0.0, time_horizon=1.0, obstacle_id=0)\n--\n\n",
    .topic_name = "velocity_obstacle",
    .defaults = &kDefaults,
    .params = kParams,
    .fields = kFields,
    .repr_template = "VelocityObstacle(pos=({:.1}, {:.1}), r={:.2}, id={})",
    .repr_args = kRepr,
};

}  // namespace tavik::py
