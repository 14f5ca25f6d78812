// Landmark: one 2D keypoint of a pose (body, hand, face). Single precision,
// one rounding per operation.
#include <cmath>

#include "messages/landmark.hpp"
#include "python/kit/msg_method.hpp"
#include "python/messages/msg_classes.hpp"

namespace tavik::py {
namespace {

using msg::Landmark;

// The factory takes no visibility argument; the record is built with visibility 1.0.
PyObject* visible(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const char* const names[] = {"x", "y", "index"};
    static const ArgSpec sig("Landmark.visible()", names, 3);
    PyObject* a[3];
    if (!match_args(sig, args, nargs, kwnames, a)) return nullptr;
    // The aggregate order is x, y, visibility, index, the same as kDefaults. The arguments below
    // convert straight into this record.
    Landmark l{0.0f, 0.0f, 1.0f, 0};
    if (!arg(a[0], f32(), &l.x, "x") || !arg(a[1], f32(), &l.y, "y") || !arg(a[2], u32(), &l.index, "index")) {
        return nullptr;
    }
    return wrap(PyLandmarkMsg, l);
}

// The threshold is inclusive: visibility 0.5 passes a threshold of 0.5.
bool visible_at(const Landmark& v, float threshold) { return v.visibility >= threshold; }

// The arithmetic runs in float and is widened to double only for Python. For example, (3, 4)
// against (0, 0) gives 5.0.
PyObject* distance(const Landmark& l, const Landmark& o) {
    float dx = l.x - o.x;
    float dy = l.y - o.y;
    return PyFloat_FromDouble(std::sqrt(dx * dx + dy * dy));
}

const Landmark kDefaults{0.0f, 0.0f, 1.0f, 0};

const Param kParams[] = {
    {"x", f32(), offsetof(Landmark, x)},
    {"y", f32(), offsetof(Landmark, y)},
    {"visibility", f32(), offsetof(Landmark, visibility)},
    {"index", u32(), offsetof(Landmark, index)},
};

// Every property is ReadWrite, so visibility can be set below 1.0 after visible() has built a
// keypoint.
const Field kFields[] = {
    {"x", f32(), offsetof(Landmark, x), Access::ReadWrite, "v", "X coordinate"},
    {"y", f32(), offsetof(Landmark, y), Access::ReadWrite, "v", "Y coordinate"},
    {"visibility", f32(), offsetof(Landmark, visibility), Access::ReadWrite, "v", "Visibility score (1.0 = visible)"},
    {"index", u32(), offsetof(Landmark, index), Access::ReadWrite, "v", "Keypoint number"},
};

// The repr shows x and y at one decimal and visibility at two, so keypoints close together can
// print alike.
const ReprArg kRepr[] = {
    {offsetof(Landmark, x), f32()},
    {offsetof(Landmark, y), f32()},
    {offsetof(Landmark, visibility), f32()},
    {offsetof(Landmark, index), u32()},
};

const PyMethodDef kMethods[] = {
    static_method("visible", visible, "visible(x, y, index)\n--\n\nA fully visible keypoint."),
    method("is_visible", threshold_test<"Landmark.is_visible()", Landmark, visible_at>,
           "is_visible($self, threshold)\n--\n\nWhether the visibility is at least the threshold."),
    method("distance_to", with_other<"Landmark.distance_to()", Landmark, PyLandmarkMsg, distance>,
           "distance_to($self, other)\n--\n\nEuclidean distance to another Landmark."),
};

}  // namespace

const MsgClass PyLandmarkMsg{
    .record = record_info<Landmark>(),
    .doc = "Landmark(x=0.0, y=0.0, visibility=1.0, index=0)\n--\n\n2D landmark/keypoint for pose estimation",
    .topic_name = "landmark",
    .defaults = &kDefaults,
    .params = kParams,
    .fields = kFields,
    .repr_template = "Landmark({:.1}, {:.1}, vis={:.2}, idx={})",
    .repr_args = kRepr,
    .methods = kMethods,
};

}  // namespace tavik::py
