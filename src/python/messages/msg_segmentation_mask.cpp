// SegmentationMask: the header of a segmentation mask (size, kind, classes);
// the pixels travel separately. The frame name reads as "" when its bytes are
// not valid UTF-8.
#include <fmt/format.h>

#include "messages/segmentation.hpp"
#include "python/kit/msg_method.hpp"
#include "python/messages/msg_classes.hpp"

namespace tavik::py {
namespace {

using msg::SegmentationMask;

// An instance mask has no classes; kinds other than instance and panoptic
// are semantic.
SegmentationMask of_kind(SegmentationMask m) {
    // An instance mask carries no class count, so any num_classes given for it is dropped; for
    // example, instance 640x480 with 5 classes ends with 0 classes.
    if (m.mask_type == SegmentationMask::kInstance) {
        m.num_classes = 0;
    } else if (m.mask_type != SegmentationMask::kPanoptic) {
        // Any mask_type value other than the instance and panoptic constants is rewritten here.
        // For example, a constructor call with mask_type=7 yields a semantic mask.
        m.mask_type = SegmentationMask::kSemantic;
    }
    return m;
}

// Runs of_kind over a record that the generic constructor has filled in. The second argument is
// ignored, and the function returns 0 on every path, so it never reports an error.
int finish(void* record, std::uint64_t) {
    auto& m = *static_cast<SegmentationMask*>(record);
    // of_kind works on a copy, so its result has to be assigned back into the record.
    m = of_kind(m);
    return 0;
}

// This is the shared body of the three static constructors. The signature's name count decides
// whether a third argument, num_classes, is read.
PyObject* factory(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, const ArgSpec& sig,
                  std::uint32_t kind) {
    // The slots are zero-initialised so that an unused third slot stays null.
    PyObject* a[3] = {};
    if (!match_args(sig, args, nargs, kwnames, a)) return nullptr;
    // Value-initialisation leaves the time stamp, sequence number, frame name and class count at
    // zero. The class count is only overwritten when the signature reads it.
    SegmentationMask m{};
    // The kind is set directly and this path never goes through finish. instance() still ends with
    // zero classes, because its two-name signature never reads num_classes.
    m.mask_type = kind;
    if (!arg(a[0], u32(), &m.width, "width") || !arg(a[1], u32(), &m.height, "height")) return nullptr;
    // The count of 3 is only reached through the semantic and panoptic signatures, which share
    // kWithClasses.
    if (sig.count == 3 && !arg(a[2], u32(), &m.num_classes, "num_classes")) return nullptr;
    return wrap(PySegmentationMask, m);
}

const char* const kWithClasses[] = {"width", "height", "num_classes"};
const char* const kSizeOnly[] = {"width", "height"};

PyObject* semantic(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const ArgSpec sig("SegmentationMask.semantic()", kWithClasses, 3);
    return factory(args, nargs, kwnames, sig, SegmentationMask::kSemantic);
}
PyObject* instance(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const ArgSpec sig("SegmentationMask.instance()", kSizeOnly, 2);
    return factory(args, nargs, kwnames, sig, SegmentationMask::kInstance);
}
PyObject* panoptic(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const ArgSpec sig("SegmentationMask.panoptic()", kWithClasses, 3);
    return factory(args, nargs, kwnames, sig, SegmentationMask::kPanoptic);
}

// Each predicate compares against one exact kind constant. After finish or a factory, exactly one
// of the three holds.
PyObject* is_semantic(const SegmentationMask& m) { return bool_result(m.mask_type == SegmentationMask::kSemantic); }
PyObject* is_instance(const SegmentationMask& m) { return bool_result(m.mask_type == SegmentationMask::kInstance); }
PyObject* is_panoptic(const SegmentationMask& m) { return bool_result(m.mask_type == SegmentationMask::kPanoptic); }

// Both sides are widened to 64 bits before the multiply. For example, 65536 x 65536 gives
// 4294967296 instead of wrapping to 0 in 32 bits.
std::uint64_t pixels(const SegmentationMask& m) { return std::uint64_t{m.width} * std::uint64_t{m.height}; }
PyObject* data_size(const SegmentationMask& m) { return PyLong_FromUnsignedLongLong(pixels(m)); }
// Two bytes per pixel, so a 640x480 mask gives 614400, against 307200 from data_size.
PyObject* data_size_u16(const SegmentationMask& m) { return PyLong_FromUnsignedLongLong(pixels(m) * 2); }

PyObject* repr(PyObject* self) {
    const SegmentationMask& m = value_of<SegmentationMask>(self);
    return str_result(fmt::format("SegmentationMask({}x{}, {}, {} classes)", m.width, m.height, m.mask_type_name(),
                                  m.num_classes));
}

// All fields default to zero; by the field docs a mask_type of 0 is semantic.
const SegmentationMask kDefaults{};

// The constructor keywords, in the order the class doc lists them, each written at its record
// offset.
const Param kParams[] = {
    {"width", u32(), offsetof(SegmentationMask, width)},
    {"height", u32(), offsetof(SegmentationMask, height)},
    {"mask_type", u32(), offsetof(SegmentationMask, mask_type)},
    {"num_classes", u32(), offsetof(SegmentationMask, num_classes)},
};

// mask_type and frame_id are read-only, so after construction the kind changes only by building a
// new object. The other five fields can be assigned freely, and no assignment passes through
// finish.
const Field kFields[] = {
    {"width", u32(), offsetof(SegmentationMask, width), Access::ReadWrite, "v", "Mask width (pixels)"},
    {"height", u32(), offsetof(SegmentationMask, height), Access::ReadWrite, "v", "Mask height (pixels)"},
    {"num_classes", u32(), offsetof(SegmentationMask, num_classes), Access::ReadWrite, "v", "Number of classes"},
    {"mask_type", u32(), offsetof(SegmentationMask, mask_type), Access::ReadOnly, "v",
     "0 semantic, 1 instance, 2 panoptic"},
    {"timestamp_ns", u64(), offsetof(SegmentationMask, timestamp_ns), Access::ReadWrite, "v",
     "Timestamp in nanoseconds"},
    {"seq", u64(), offsetof(SegmentationMask, seq), Access::ReadWrite, "v", "Sequence number"},
    {"frame_id", strict_text<32>(), offsetof(SegmentationMask, frame_id), Access::ReadOnly, "v", "Frame name"},
};

const PyMethodDef kMethods[] = {
    static_method("semantic", semantic, "semantic(width, height, num_classes)\n--\n\nA semantic mask header."),
    static_method("instance", instance, "instance(width, height)\n--\n\nAn instance mask header (no classes)."),
    static_method("panoptic", panoptic, "panoptic(width, height, num_classes)\n--\n\nA panoptic mask header."),
    method("is_semantic", reader<"SegmentationMask.is_semantic()", SegmentationMask, is_semantic>,
           "is_semantic($self)\n--\n\n"),
    method("is_instance", reader<"SegmentationMask.is_instance()", SegmentationMask, is_instance>,
           "is_instance($self)\n--\n\n"),
    method("is_panoptic", reader<"SegmentationMask.is_panoptic()", SegmentationMask, is_panoptic>,
           "is_panoptic($self)\n--\n\n"),
    method("data_size", reader<"SegmentationMask.data_size()", SegmentationMask, data_size>,
           "data_size($self)\n--\n\nSize of a mask with one byte per pixel (width * height)."),
    method("data_size_u16", reader<"SegmentationMask.data_size_u16()", SegmentationMask, data_size_u16>,
           "data_size_u16($self)\n--\n\nSize of the u16 data array (for instance/panoptic masks)."),
};

}  // namespace

// Binds the record layout, constructor parameters, finish step, attributes, repr and methods into
// the Python class published on the "segmentation_mask" topic.
const MsgClass PySegmentationMask{
    .record = record_info<SegmentationMask>(),
    .doc = "SegmentationMask(width=0, height=0, mask_type=0, num_classes=0)\n--\n\n"
           "Segmentation mask header (semantic, instance, or panoptic)",
    .topic_name = "segmentation_mask",
    .defaults = &kDefaults,
    .params = kParams,
    .finish = finish,
    .fields = kFields,
    .repr = repr,
    .methods = kMethods,
};

}  // namespace tavik::py
