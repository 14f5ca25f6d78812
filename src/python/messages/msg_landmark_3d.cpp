// Landmark3D: one 3D keypoint of a pose. The record is packed (alignment 1):
// its members are read by value, never through a pointer to a member.
#include <cmath>

#include "messages/landmark.hpp"
#include "python/kit/msg_method.hpp"
#include "python/messages/msg_classes.hpp"

namespace tavik::py {
namespace {

using msg::Landmark3D;

// Members are assigned one by one onto a zeroed record and taken by value; nothing forms a pointer
// into the packed struct.
Landmark3D point(float x, float y, float z, float visibility, std::uint32_t index) {
    Landmark3D l{};
    l.x = x;
    l.y = y;
    l.z = z;
    l.visibility = visibility;
    l.index = index;
    return l;
}

PyObject* visible(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const char* const names[] = {"x", "y", "z", "index"};
    static const ArgSpec sig("Landmark3D.visible()", names, 4);
    PyObject* a[4];
    // Each argument converts into a local and is copied into the record afterwards, keeping
    // pointers off the packed members.
    if (!match_args(sig, args, nargs, kwnames, a)) return nullptr;
    float x = 0.0f, y = 0.0f, z = 0.0f;
    std::uint32_t index = 0;
    if (!arg(a[0], f32(), &x, "x") || !arg(a[1], f32(), &y, "y") || !arg(a[2], f32(), &z, "z") ||
        !arg(a[3], u32(), &index, "index")) {
        return nullptr;
    }
    // Visibility is fixed at 1.0 for this factory.
    return wrap(PyLandmark3D, point(x, y, z, 1.0f, index));
}

bool visible_at(const Landmark3D& v, float threshold) { return v.visibility >= threshold; }

// The parentheses fix the order of the float sums as (dx²+dy²)+dz². For example, (1, 2, 2) against
// the origin gives sqrt(9) = 3.0.
PyObject* distance(const Landmark3D& l, const Landmark3D& o) {
    float dx = l.x - o.x;
    float dy = l.y - o.y;
    float dz = l.z - o.z;
    return PyFloat_FromDouble(std::sqrt((dx * dx + dy * dy) + dz * dz));
}

// Drops z and keeps x, y, visibility and index, in the msg::Landmark aggregate order x, y,
// visibility, index.
PyObject* to_2d(const Landmark3D& l) {
    return wrap(PyLandmarkMsg, msg::Landmark{l.x, l.y, l.visibility, l.index});
}

// The constructor defaults match the class doc: the origin, visibility 1.0, index 0.
const Landmark3D kDefaults = point(0.0f, 0.0f, 0.0f, 1.0f, 0);

const Param kParams[] = {
    {"x", f32(), offsetof(Landmark3D, x)},
    {"y", f32(), offsetof(Landmark3D, y)},
    {"z", f32(), offsetof(Landmark3D, z)},
    {"visibility", f32(), offsetof(Landmark3D, visibility)},
    {"index", u32(), offsetof(Landmark3D, index)},
};

const Field kFields[] = {
    {"x", f32(), offsetof(Landmark3D, x), Access::ReadWrite, "v", "X coordinate"},
    {"y", f32(), offsetof(Landmark3D, y), Access::ReadWrite, "v", "Y coordinate"},
    {"z", f32(), offsetof(Landmark3D, z), Access::ReadWrite, "v", "Z coordinate"},
    {"visibility", f32(), offsetof(Landmark3D, visibility), Access::ReadWrite, "v",
     "Visibility score (1.0 = visible)"},
    {"index", u32(), offsetof(Landmark3D, index), Access::ReadWrite, "v", "Keypoint number"},
};

// These offsets fill the five placeholders of repr_template in order.
const ReprArg kRepr[] = {
    {offsetof(Landmark3D, x), f32()},          {offsetof(Landmark3D, y), f32()},
    {offsetof(Landmark3D, z), f32()},          {offsetof(Landmark3D, visibility), f32()},
    {offsetof(Landmark3D, index), u32()},
};

const PyMethodDef kMethods[] = {
    static_method("visible", visible, "visible(x, y, z, index)\n--\n\nA fully visible keypoint."),
    method("is_visible", threshold_test<"Landmark3D.is_visible()", Landmark3D, visible_at>,
           "is_visible($self, threshold)\n--\n\nWhether the visibility is at least the threshold."),
    method("distance_to", with_other<"Landmark3D.distance_to()", Landmark3D, PyLandmark3D, distance>,
           "distance_to($self, other)\n--\n\nEuclidean distance to another Landmark3D."),
    method("to_2d", reader<"Landmark3D.to_2d()", Landmark3D, to_2d>,
           "to_2d($self)\n--\n\nThe keypoint without its z coordinate, as a Landmark."),
};

}  // namespace

const MsgClass PyLandmark3D{
    .record = record_info<Landmark3D>(),
    .doc = "Landmark3D(x=0.0, y=0.0, z=0.0, visibility=1.0, index=0)\n--\n\n3D landmark/keypoint for pose estimation",
    .topic_name = "landmark3d",
    .defaults = &kDefaults,
    .params = kParams,
    .fields = kFields,
    .repr_template = "Landmark3D({:.1}, {:.1}, {:.1}, vis={:.2}, idx={})",
    .repr_args = kRepr,
    .methods = kMethods,
};

}  // namespace tavik::py
