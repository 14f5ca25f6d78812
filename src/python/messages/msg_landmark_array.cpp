// LandmarkArray: the header of one set of keypoints (how many, 2D or 3D, which
// instance); the keypoints travel separately. The factories give the counts
// of the COCO and MediaPipe models.
#include "messages/landmark.hpp"
#include "python/kit/msg_method.hpp"
#include "python/messages/msg_classes.hpp"

namespace tavik::py {
namespace {

using msg::LandmarkArray;

// Any dimension other than 3 is stored as 2; for example 0 or 4 both become 2. instance_id,
// confidence, the timestamp and the box stay zero.
LandmarkArray header(std::uint32_t count, std::uint32_t dimension) {
    LandmarkArray h{};
    h.num_landmarks = count;
    h.dimension = dimension == 3 ? 3 : 2;
    return h;
}

// The constructor writes `dimension` straight from its argument, so this hook applies the same
// 2-or-3 rule afterwards. For example, LandmarkArray(dimension=7) ends with dimension 2. It
// returns 0 to report success.
int finish(void* record, std::uint64_t) {
    auto& h = *static_cast<LandmarkArray*>(record);
    h.dimension = h.dimension == 3 ? 3 : 2;
    return 0;
}

// The ArgSpec has no names and match_args gets no output array, so any argument passed is refused.
// The count and dimension are fixed at compile time for each model.
template <FunctionName Fn, std::uint32_t Count, std::uint32_t Dimension>
PyObject* model(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const ArgSpec sig(Fn.text);
    if (!match_args(sig, args, nargs, kwnames, nullptr)) return nullptr;
    return wrap(PyLandmarkArray, header(Count, Dimension));
}

PyObject* data_size(const LandmarkArray& h) {
    // Any dimension other than 2 is sized as a 3D record, which matches the 2-or-3 invariant kept
    // by header and finish.
    std::uint64_t each = h.dimension == 2 ? sizeof(msg::Landmark) : sizeof(msg::Landmark3D);
    // num_landmarks is widened to 64 bits before the multiply, so the product cannot wrap in 32
    // bits. For example, mediapipe_face gives 468 × 20 = 9360 bytes.
    return PyLong_FromUnsignedLongLong(std::uint64_t{h.num_landmarks} * each);
}

// The defaults are the same header that coco_pose() returns: 17 keypoints, 2D.
const LandmarkArray kDefaults = header(17, 2);

const Param kParams[] = {
    {"num_landmarks", u32(), offsetof(LandmarkArray, num_landmarks)},
    {"dimension", u32(), offsetof(LandmarkArray, dimension)},
};

// num_landmarks and dimension are read-only, so the 2-or-3 rule cannot be broken from Python after
// construction. The box fields have neither a constructor parameter nor a setter here.
const Field kFields[] = {
    {"num_landmarks", u32(), offsetof(LandmarkArray, num_landmarks), Access::ReadOnly, "v", "Number of keypoints"},
    {"dimension", u32(), offsetof(LandmarkArray, dimension), Access::ReadOnly, "v", "2 or 3"},
    {"instance_id", u32(), offsetof(LandmarkArray, instance_id), Access::ReadWrite, "v", "Instance number"},
    {"confidence", f32(), offsetof(LandmarkArray, confidence), Access::ReadWrite, "v", "Score of the whole set"},
    {"timestamp_ns", u64(), offsetof(LandmarkArray, timestamp_ns), Access::ReadWrite, "v",
     "Timestamp in nanoseconds"},
    {"bbox_x", f32(), offsetof(LandmarkArray, bbox_x), Access::ReadOnly, "v", "Instance box, left"},
    {"bbox_y", f32(), offsetof(LandmarkArray, bbox_y), Access::ReadOnly, "v", "Instance box, top"},
    {"bbox_width", f32(), offsetof(LandmarkArray, bbox_width), Access::ReadOnly, "v", "Instance box, width"},
    {"bbox_height", f32(), offsetof(LandmarkArray, bbox_height), Access::ReadOnly, "v", "Instance box, height"},
};

// The repr omits instance_id, the timestamp and the box.
const ReprArg kRepr[] = {
    {offsetof(LandmarkArray, num_landmarks), u32()},
    {offsetof(LandmarkArray, dimension), u32()},
    {offsetof(LandmarkArray, confidence), f32()},
};

const PyMethodDef kMethods[] = {
    static_method("coco_pose", model<"LandmarkArray.coco_pose()", 17, 2>,
                  "coco_pose()\n--\n\nHeader for the 17 keypoints of the COCO body model (2D)."),
    static_method("mediapipe_pose", model<"LandmarkArray.mediapipe_pose()", 33, 3>,
                  "mediapipe_pose()\n--\n\nHeader for the 33 keypoints of the MediaPipe pose model (3D)."),
    static_method("mediapipe_hand", model<"LandmarkArray.mediapipe_hand()", 21, 3>,
                  "mediapipe_hand()\n--\n\nHeader for the 21 keypoints of the MediaPipe hand model (3D)."),
    static_method("mediapipe_face", model<"LandmarkArray.mediapipe_face()", 468, 3>,
                  "mediapipe_face()\n--\n\nHeader for the 468 keypoints of the MediaPipe face model (3D)."),
    method("data_size", reader<"LandmarkArray.data_size()", LandmarkArray, data_size>,
           "data_size($self)\n--\n\nBytes of the keypoint records (16 per 2D keypoint, 20 per 3D keypoint)."),
};

}  // namespace

const MsgClass PyLandmarkArray{
    .record = record_info<LandmarkArray>(),
    .doc = "LandmarkArray(num_landmarks=17, dimension=2)\n--\n\n"
           "Landmark array header for pose estimation (COCO, MediaPipe, etc.)\n\n"
           "A dimension of 3 announces Landmark3D records; any other value is stored as 2.",
    .topic_name = "landmark_array",
    .defaults = &kDefaults,
    .params = kParams,
    .finish = finish,
    .fields = kFields,
    .repr_template = "LandmarkArray(n={}, dim={}, conf={:.2})",
    .repr_args = kRepr,
    .methods = kMethods,
};

}  // namespace tavik::py
