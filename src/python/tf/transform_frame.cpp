// TransformFrame: a transform-frame tree, by frame name. This file builds
// trees, registers frames, writes transforms, and holds the class table; the
// lookups and the introspection live beside it.
#include <fmt/format.h>

#include "python/tf/transform_frame_methods.hpp"

namespace tavik::py {
namespace {

using frame_methods::name_arg;
using frame_methods::tree;
using tf::TransformFrameConfig;

// A new Python object over a new tree; ValueError for a configuration the
// store refuses.
PyObject* new_tree(const TransformFrameConfig& config) {
    // with_config returns a result rather than a tree, so a refused configuration is turned into a
    // Python exception by set_error before anything is boxed. On success the tree value is moved
    // into the new object.
    auto tree = tf::TransformFrame::with_config(config);
    if (!tree) return set_error(tree.error());
    return box(kTransformFrame, std::move(tree).value());
}

// This is __new__ with one optional argument, config. An omitted config and an explicit None both
// give the small preset. Any other object must convert as a TransformFrameConfig, or the call
// fails with the conversion error.
PyObject* construct(PyObject*, PyObject* const* args, std::size_t nargsf, PyObject* kwnames) {
    static const char* const names[] = {"config"};
    // The trailing 0 is the count of required names, so a bare TransformFrame() matches.
    static const ArgSpec sig("TransformFrame.__new__()", names, 0);
    PyObject* a[1];
    if (!match_args(sig, args, static_cast<Py_ssize_t>(nargsf), kwnames, a)) return nullptr;
    // The preset is assigned before the conversion so it is what remains whenever arg_value is not
    // called.
    TransformFrameConfig config = TransformFrameConfig::small();
    if (a[0] && a[0] != Py_None && !arg_value(a[0], kTransformFrameConfig, &config, "config")) return nullptr;
    return new_tree(config);
}

// One factory per preset. The function name is a template argument, so each instantiation gets its
// own static ArgSpec and error text. The ArgSpec has no parameter names, so the factory takes no
// arguments.
template <FunctionName Fn, TransformFrameConfig (*Preset)()>
PyObject* preset(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const ArgSpec sig(Fn.text);
    if (!match_args(sig, args, nargs, kwnames, nullptr)) return nullptr;
    return new_tree(Preset());
}

// The time stamp argument: an int, or now for None / absent.
bool timestamp_arg(PyObject* o, std::uint64_t* out) {
    // An explicit value goes through the u64 conversion, so a negative or oversized int is refused
    // under the name timestamp_ns. Only None or an omitted argument reads the clock.
    if (o && o != Py_None) return arg(o, u64(), out, "timestamp_ns");
    auto now = tf::timestamp_now();
    // timestamp_now yields nothing only in the case named by the message. The caller then returns
    // null with that internal error set.
    if (!now) {
        raise_internal("system clock before UNIX epoch");
        return false;
    }
    *out = *now;
    return true;
}

// Both names are converted before the shared hold is taken, so a conversion error returns without
// ever borrowing the object. The id comes from the store.
PyObject* register_frame(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const char* const names[] = {"name", "parent"};
    static const ArgSpec sig("TransformFrame.register_frame()", names, 1);
    PyObject* a[2];
    if (!match_args(sig, args, nargs, kwnames, a)) return nullptr;
    std::string name, parent;
    if (!name_arg(a[0], &name, "name")) return nullptr;
    // None and an omitted parent are treated alike, and both reach the store as nullopt.
    const bool has_parent = a[1] && a[1] != Py_None;
    if (has_parent && !name_arg(a[1], &parent, "parent")) return nullptr;
    // If the hold cannot be taken, the call fails here without touching the tree.
    SharedBorrow borrow(self);
    if (!borrow) return nullptr;
    // The string_view points into the local parent string, which lives until this function
    // returns, so the view stays valid for the whole store call.
    auto id = tree(self).register_frame(name, has_parent ? std::optional<std::string_view>(parent) : std::nullopt);
    if (!id) return set_error(id.error());
    // Waits try their lookup again: the new frame may complete a chain.
    tree(self).notify_waiters();
    // The id is the value that update_transform_by_id and tf_by_id accept as a frame id.
    return PyLong_FromUnsignedLong(*id);
}

// Takes two required arguments (name, transform) and an optional parent. The transform is
// converted with arg_transform before the hold, so a non-Transform fails before the tree is
// touched.
PyObject* register_static_frame(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const char* const names[] = {"name", "transform", "parent"};
    static const ArgSpec sig("TransformFrame.register_static_frame()", names, 2);
    PyObject* a[3];
    if (!match_args(sig, args, nargs, kwnames, a)) return nullptr;
    std::string name, parent;
    tf::Transform transform;
    if (!name_arg(a[0], &name, "name") || !arg_transform(a[1], &transform, "transform")) return nullptr;
    const bool has_parent = a[2] && a[2] != Py_None;
    if (has_parent && !name_arg(a[2], &parent, "parent")) return nullptr;
    SharedBorrow borrow(self);
    if (!borrow) return nullptr;
    // Unlike register_frame, this path goes straight from the store's result to the return value.
    auto id = tree(self).register_static_frame(name, transform,
                                               has_parent ? std::optional<std::string_view>(parent) : std::nullopt);
    if (!id) return set_error(id.error());
    return PyLong_FromUnsignedLong(*id);
}

// The store decides the refusals listed in the docstring. Here they only pass through set_error.
PyObject* unregister_frame(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const char* const names[] = {"name"};
    static const ArgSpec sig("TransformFrame.unregister_frame()", names, 1);
    PyObject* a[1];
    if (!match_args(sig, args, nargs, kwnames, a)) return nullptr;
    std::string name;
    if (!name_arg(a[0], &name, "name")) return nullptr;
    SharedBorrow borrow(self);
    if (!borrow) return nullptr;
    auto r = tree(self).unregister_frame(name);
    if (!r) return set_error(r.error());
    Py_RETURN_NONE;
}

// All three conversions run before the hold is taken. When timestamp_ns is None or omitted, the
// clock is read during argument conversion, before the borrow.
PyObject* update_transform(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const char* const names[] = {"name", "transform", "timestamp_ns"};
    static const ArgSpec sig("TransformFrame.update_transform()", names, 2);
    PyObject* a[3];
    if (!match_args(sig, args, nargs, kwnames, a)) return nullptr;
    std::string name;
    tf::Transform transform;
    // Zero is only an initial value: timestamp_arg either writes ts or the call returns before ts
    // is used.
    std::uint64_t ts = 0;
    if (!name_arg(a[0], &name, "name") || !arg_transform(a[1], &transform, "transform") || !timestamp_arg(a[2], &ts))
        return nullptr;
    SharedBorrow borrow(self);
    if (!borrow) return nullptr;
    auto r = tree(self).update_transform(name, transform, ts);
    if (!r) return set_error(r.error());
    Py_RETURN_NONE;
}

// frame_id is converted as u32, so an int that does not fit in 32 bits is refused at conversion,
// before any lookup.
PyObject* update_transform_by_id(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const char* const names[] = {"frame_id", "transform", "timestamp_ns"};
    static const ArgSpec sig("TransformFrame.update_transform_by_id()", names, 2);
    PyObject* a[3];
    if (!match_args(sig, args, nargs, kwnames, a)) return nullptr;
    std::uint32_t id = 0;
    tf::Transform transform;
    std::uint64_t ts = 0;
    if (!arg(a[0], u32(), &id, "frame_id") || !arg_transform(a[1], &transform, "transform") || !timestamp_arg(a[2], &ts))
        return nullptr;
    SharedBorrow borrow(self);
    if (!borrow) return nullptr;
    auto r = tree(self).update_transform_by_id(id, transform, ts);
    if (!r) return set_error(r.error());
    Py_RETURN_NONE;
}

// Takes no timestamp, unlike update_transform. The value goes straight to the store's
// set_static_transform.
PyObject* set_static_transform(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const char* const names[] = {"name", "transform"};
    static const ArgSpec sig("TransformFrame.set_static_transform()", names, 2);
    PyObject* a[2];
    if (!match_args(sig, args, nargs, kwnames, a)) return nullptr;
    std::string name;
    tf::Transform transform;
    if (!name_arg(a[0], &name, "name") || !arg_transform(a[1], &transform, "transform")) return nullptr;
    SharedBorrow borrow(self);
    if (!borrow) return nullptr;
    auto r = tree(self).set_static_transform(name, transform);
    if (!r) return set_error(r.error());
    Py_RETURN_NONE;
}

// stats() is read once, so the three counts in the text come from the same snapshot. For example,
// a tree of one static and two dynamic frames gives "TransformFrame(3 frames: 1 static, 2
// dynamic)".
PyObject* repr(const tf::TransformFrame& t) {
    const auto s = t.stats();
    return str_result(fmt::format("TransformFrame({} frames: {} static, {} dynamic)", s.total_frames,
                                  s.static_frames, s.dynamic_frames));
}

// Registered as METH_NOARGS, so the second parameter carries nothing. It reads the same clock as
// the None default of timestamp_ns, so its values compare directly with stamps written by
// update_transform.
PyObject* get_timestamp_ns(PyObject*, PyObject*) {
    auto now = tf::timestamp_now();
    if (!now) return raise_internal("system clock before UNIX epoch");
    return PyLong_FromUnsignedLongLong(*now);
}

// The "name(...)\n--\n\n" prefix in the doc string is the CPython convention from which
// __text_signature__ is taken.
PyMethodDef g_get_timestamp_ns = {"get_timestamp_ns", get_timestamp_ns, METH_NOARGS,
                                  "get_timestamp_ns()\n--\n\nGet current timestamp in nanoseconds"};

// Stringizing one token gives the Python name, the frame_methods function and the signature
// prefix, so the three cannot drift apart. For example, TAVIK_SIG(tf, "$self, src, dst", d)
// becomes method("tf", frame_methods::tf, "tf($self, src, dst)\n--\n\n" d).
#define TAVIK_SIG(name, sig, doc) method(#name, frame_methods::name, #name "(" sig ")\n--\n\n" doc)

// The four preset factories go through the same new_tree call as the constructor, so
// TransformFrame.small() builds the same tree as TransformFrame(TransformFrameConfig.small()).
const PyMethodDef kMethods[] = {
    static_method("small", preset<"TransformFrame.small()", TransformFrameConfig::small>,
                  "small()\n--\n\nCreate with small robot preset (256 frames)"),
    static_method("medium", preset<"TransformFrame.medium()", TransformFrameConfig::medium>,
                  "medium()\n--\n\nCreate with medium robot preset (1024 frames)"),
    static_method("large", preset<"TransformFrame.large()", TransformFrameConfig::large>,
                  "large()\n--\n\nCreate with large simulation preset (4096 frames)"),
    static_method("massive", preset<"TransformFrame.massive()", TransformFrameConfig::massive>,
                  "massive()\n--\n\nCreate with massive simulation preset (16384 frames)"),
    method("register_frame", register_frame,
           "register_frame($self, name, parent=None)\n--\n\nRegister a new frame\n\nReturns the new frame's id."),
    method("register_static_frame", register_static_frame,
           "register_static_frame($self, name, transform, parent=None)\n--\n\nRegister a static frame (transform "
           "never changes)"),
    method("unregister_frame", unregister_frame,
           "unregister_frame($self, name)\n--\n\nUnregister a dynamic frame\n\n"
           "A static frame is refused (RuntimeError), and so is a frame that other frames name as their\n"
           "parent (ValueError): unregister them first."),
    method("update_transform", update_transform,
           "update_transform($self, name, transform, timestamp_ns=None)\n--\n\nUpdate a frame's transform\n\n"
           "transform: New transform from parent to this frame. timestamp_ns: nanoseconds since the UNIX epoch; "
           "None means now."),
    method("update_transform_by_id", update_transform_by_id,
           "update_transform_by_id($self, frame_id, transform, timestamp_ns=None)\n--\n\nUpdate a frame's transform "
           "by ID (faster)\n\nRaises ValueError if the transform contains NaN/Inf or an invalid quaternion."),
    method("set_static_transform", set_static_transform,
           "set_static_transform($self, name, transform)\n--\n\nSet a static transform (registered once, never "
           "expires)."),
    TAVIK_SIG(tf, "$self, src, dst", "Get transform from src frame to dst frame"),
    TAVIK_SIG(tf_at, "$self, src, dst, timestamp_ns", "Get transform at specific timestamp with interpolation"),
    TAVIK_SIG(tf_at_strict, "$self, src, dst, timestamp_ns",
              "Get transform at timestamp with strict mode (no extrapolation)."),
    TAVIK_SIG(tf_at_with_tolerance, "$self, src, dst, timestamp_ns, tolerance_ns=100000000",
              "Get transform at timestamp with time tolerance for interpolation."),
    TAVIK_SIG(tf_by_id, "$self, src, dst", "Get transform by frame IDs (fastest)"),
    TAVIK_SIG(can_transform, "$self, src, dst", "Check if a transform path exists between two frames"),
    TAVIK_SIG(can_transform_at, "$self, src, dst, timestamp_ns", "Check if a transform is available at a specific timestamp."),
    TAVIK_SIG(can_transform_at_with_tolerance, "$self, src, dst, timestamp_ns, tolerance_ns",
              "Check if a transform is available at a timestamp within tolerance."),
    TAVIK_SIG(transform_point, "$self, src, dst, point", "Transform a point from one frame to another"),
    TAVIK_SIG(transform_vector, "$self, src, dst, vector",
              "Transform a 3D vector from one frame to another (rotation only)."),
    TAVIK_SIG(is_stale, "$self, name, max_age_sec=1.0", "Check if a frame's transform data is stale."),
    TAVIK_SIG(time_since_last_update, "$self, name", "Get seconds since a frame was last updated."),
    TAVIK_SIG(wait_for_transform, "$self, src, dst, timeout_sec=5.0",
              "Block until a transform between src and dst becomes available.\n\nReleases the interpreter lock while "
              "it waits; raises TavikTimeoutError when the timeout passes."),
    TAVIK_SIG(wait_for_transform_async, "$self, src, dst, timeout_sec=5.0",
              "Async-compatible wait for transform.\n\nReturns a concurrent.futures.Future that resolves to the "
              "Transform."),
    TAVIK_SIG(has_frame, "$self, name", "Check if a frame exists"),
    TAVIK_SIG(frame_id, "$self, name", "Get frame ID by name"),
    TAVIK_SIG(frame_name, "$self, id", "Get frame name by ID"),
    TAVIK_SIG(parent, "$self, name", "Get the parent frame of a given frame"),
    TAVIK_SIG(children, "$self, name", "Get all children of a frame"),
    TAVIK_SIG(all_frames, "$self", "Get all registered frame names"),
    TAVIK_SIG(frame_count, "$self", "Get number of registered frames"),
    TAVIK_SIG(frame_info, "$self, name", "Get detailed info about a specific frame."),
    TAVIK_SIG(frame_info_all, "$self", "Get detailed info for all frames."),
    TAVIK_SIG(frame_chain, "$self, src, dst", "Get the frame chain from src to dst"),
    TAVIK_SIG(format_tree, "$self", "Format frame tree as readable ASCII art."),
    TAVIK_SIG(frames_as_dot, "$self", "Export frame tree as Graphviz DOT format."),
    TAVIK_SIG(frames_as_yaml, "$self", "Export frame tree as YAML."),
    TAVIK_SIG(stats, "$self", "Get frame tree statistics."),
    TAVIK_SIG(validate, "$self", "Validate the frame tree for consistency."),
};
#undef TAVIK_SIG

// value_slot adapts repr, which takes the unwrapped tree, to the tp_repr signature.
const PyType_Slot kSlots[] = {{Py_tp_repr, reinterpret_cast<void*>(value_slot<tf::TransformFrame, repr>)}};

}  // namespace

// The class has construct as __new__, the method table above, no attributes ({}), and the repr
// slot.
const ValueClass kTransformFrame = value_class<tf::TransformFrame>(
    "TransformFrame",
    "TransformFrame(config=None)\n--\n\nA tree of named coordinate frames with time-stamped transforms between them,\n"
    "private to the process that made it.\n\n"
    "Example:\n"
    "    tf = TransformFrame()\n"
    "    tf.register_frame(\"world\")\n"
    "    tf.register_frame(\"base_link\", \"world\")\n"
    "    tf.update_transform(\"base_link\", Transform.from_translation([1.0, 0.0, 0.0]))\n"
    "    tf.tf(\"base_link\", \"world\").translation  # [1.0, 0.0, 0.0]",
    construct, kMethods, {}, kSlots);

// The registration order here is the one stated beside the declaration in transform.hpp.
void register_transform_classes(nb::module_& m) {
    export_value_class(m, kTransform);
    export_value_class(m, kTransformFrame);
    export_value_class(m, kTransformFrameConfig);
    add_function(m, &g_get_timestamp_ns);
}

}  // namespace tavik::py
