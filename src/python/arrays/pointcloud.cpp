// The Python class `PointCloud`: N points of F values each in the global
// pool, exchanged with numpy without copies.
#include <fmt/format.h>

#include <cstring>
#include <string>

#include "python/arrays/pool_value.hpp"
#include "python/arrays/tensor_registry.hpp"
#include "python/arrays/pool_value_classes.hpp"
#include "python/kit/kit.hpp"

namespace tavik::py {
namespace {

using CloudObject = PoolValueObject<PointCloud>;

// Returns nullptr, so callers can raise a ValueError and return in one statement.
PyObject* raise_value(const std::string& text) {
    raise_text(PyExc_ValueError, text);
    return nullptr;
}

// A new cloud in the global pool; RuntimeError with the class's text when the
// pool or the allocation refuses.
std::optional<PointCloud> create_cloud(uint32_t points, uint32_t fields, TensorDtype dtype) {
    keep_image_pool();
    // The creation error goes to raise_creation_failure, which appends the causes text below only
    // when the error carries no resource advice and is not the pool reporting exhaustion.
    auto cloud = PointCloud::create(points, fields, dtype);
    if (cloud) return std::move(cloud).value();
    raise_creation_failure("PointCloud", cloud.error(),
                           ". Common causes: num_points must be > 0, fields typically 3 (xyz) or 4 (xyzrgb/xyzi), or "
                           "insufficient shared memory (check: df -h /dev/shm)");
    return std::nullopt;
}

// Only num_points is required; fields defaults to 3 and dtype to "float32". Each given argument is
// converted before anything is allocated.
PyObject* cloud_new(PyTypeObject*, PyObject* args, PyObject* kwargs) {
    static const char* const names[] = {"num_points", "fields", "dtype"};
    static const ArgSpec sig("PointCloud.__new__()", names, 1);
    PyObject* a[3];
    if (!match_args(sig, args, kwargs, a)) return nullptr;
    uint32_t points = 0;
    uint32_t fields = 3;
    std::string_view text = "float32";
    if (!convert_arg(a[0], u32(), &points, "num_points")) return nullptr;
    if (a[1] && !convert_arg(a[1], u32(), &fields, "fields")) return nullptr;
    if (a[2] && !arg_utf8(a[2], &text, "dtype")) return nullptr;
    // An unknown dtype name yields nullopt, and the function returns with the error parse_dtype
    // left.
    auto dtype = parse_dtype(text);
    if (!dtype) return nullptr;
    auto cloud = create_cloud(points, fields, *dtype);
    if (!cloud) return nullptr;
    return wrap_pointcloud(std::move(*cloud));
}

// The cloud takes the array's own dtype, by numpy's name for it: a float64 (N, 3) array makes a
// float64 cloud. A dtype that parse_dtype does not know is refused rather than converted.
PyObject* from_numpy(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const char* const names[] = {"array"};
    static const ArgSpec sig("PointCloud.from_numpy()", names, 1);
    PyObject* a[1];
    if (!match_args(sig, args, nargs, kwnames, a)) return nullptr;
    ArrayFacts facts;
    if (!array_facts(a[0], facts)) return nullptr;
    const auto& shape = facts.shape;
    if (shape.size() != 2)
        return raise_value(fmt::format("Expected 2D array (N, fields), got shape {}", shape_text(shape)));
    // Keeps the uint32 casts in the create call from truncating a dimension above 4294967295.
    if (!first_dims_fit(shape, "Point count", "Field count")) return nullptr;
    auto dtype = parse_dtype(facts.dtype_name);
    if (!dtype) return nullptr;
    auto cloud = create_cloud(static_cast<uint32_t>(shape[0]), static_cast<uint32_t>(shape[1]), *dtype);
    if (!cloud) return nullptr;
    ArrayBytes bytes;
    // The bytes are read in place when the buffer is C-contiguous and little-endian; otherwise
    // numpy makes a copy, which ArrayBytes keeps alive until copy_from below.
    if (!bytes.read(facts.array.ptr())) return nullptr;
    const uint64_t n = bytes.bytes().size();
    if (n != cloud->inner().size)
        return raise_value(
            fmt::format("Array data size ({}) doesn't match point cloud size ({})", n, cloud->inner().size));
    auto copied = cloud->copy_from(bytes.bytes());
    if (!copied)
        return raise_value(fmt::format("Cannot copy the array into the point cloud: {}", copied.error().to_string()));
    return wrap_pointcloud(std::move(*cloud));
}

// ---- members ----------------------------------------------------------------------------

PyObject* count_of(const PointCloud& v) { return PyLong_FromUnsignedLongLong(v.point_count()); }
PyObject* fields_of(const PointCloud& v) {
    // values_per_point is narrowed to uint32 here and in every other place in this file that
    // reports the field count.
    return PyLong_FromUnsignedLong(static_cast<uint32_t>(v.values_per_point()));
}
// Field tests: at least 2 dimensions and the given field count.
template <bool (*Test)(uint32_t)>
PyObject* field_test(const PointCloud& v) {
    // A cloud whose tensor has fewer than two dimensions answers False to every field test,
    // whatever its field count.
    return bool_result(v.inner().dims() >= 2 && Test(static_cast<uint32_t>(v.values_per_point())));
}
// With 4 fields, is_xyz is False, has_intensity True and has_color False; with 6 fields, both
// has_intensity and has_color are True.
bool three(uint32_t f) { return f == 3; }
bool four_or_more(uint32_t f) { return f >= 4; }
bool six_or_more(uint32_t f) { return f >= 6; }

PyObject* point_at(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const char* const names[] = {"idx"};
    static const ArgSpec sig("PointCloud.point_at()", names, 1);
    PyObject* a[1];
    if (!match_args(sig, args, nargs, kwnames, a)) return nullptr;
    uint64_t idx = 0;
    if (!convert_arg(a[0], u64(), &idx, "idx")) return nullptr;
    // ValueBytes gives access to the cloud's bytes; a failure there returns with its error set.
    ValueBytes<PointCloud> v(self, "read a point");
    if (!v) return nullptr;
    auto bytes = v->point_at(idx);
    // Bounds are tested before the dtype, so an out-of-range index on a float64 cloud raises
    // ValueError, not TypeError.
    if (!bytes) return raise_value(fmt::format("Point index {} out of bounds", idx));
    if (v->inner().element_type() != TensorDtype::Float32) {
        PyErr_SetString(PyExc_TypeError, "point_at() as floats only supported for float32 point clouds");
        return nullptr;
    }
    // Reads no more floats than the row's bytes hold: 4 fields over 16 bytes give 4 values, and a
    // shorter row gives fewer.
    const size_t n = std::min<size_t>(static_cast<size_t>(v->values_per_point()), bytes->size() / 4);
    PyObject* list = PyList_New(static_cast<Py_ssize_t>(n));
    if (!list) return nullptr;
    for (size_t i = 0; i < n; ++i) {
        float f = 0;
        // memcpy reads each float without assuming the row is 4-byte aligned.
        std::memcpy(&f, bytes->data() + 4 * i, 4);
        PyObject* item = PyFloat_FromDouble(static_cast<double>(f));
        if (!item) {
            // Freeing the list also releases the items set so far; its unset slots are still null.
            Py_DECREF(list);
            return nullptr;
        }
        // PyList_SET_ITEM takes over the item's reference.
        PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), item);
    }
    return list;
}

// (points, fields).
ExportShape exported_shape(const PointCloud& v) {
    // These two dimensions, (points, fields), are the shape that to_numpy, __array_interface__,
    // indexing and item assignment expose.
    return {{v.point_count(), static_cast<uint32_t>(v.values_per_point())}, 2};
}

Py_ssize_t cloud_length(PyObject* self) {
    // SharedBorrow must succeed before the value is read; on failure, -1 is returned with its
    // error set.
    SharedBorrow borrow(self);
    if (!borrow) return -1;
    const uint64_t n = pool_value<PointCloud>(self).point_count();
    // The count is an unsigned 64-bit value while len() needs a Py_ssize_t, so larger counts raise
    // OverflowError.
    if (n > static_cast<uint64_t>(PY_SSIZE_T_MAX)) {
        PyErr_SetString(PyExc_OverflowError, "cannot fit the point count into an index-sized integer");
        return -1;
    }
    return static_cast<Py_ssize_t>(n);
}

// Serves both repr() and str().
PyObject* cloud_repr(PyObject* self) {
    SharedBorrow borrow(self);
    if (!borrow) return nullptr;
    const PointCloud& v = pool_value<PointCloud>(self);
    return str_result(fmt::format("PointCloud(points={}, fields={}, dtype='{}')", v.point_count(),
                                  static_cast<uint32_t>(v.values_per_point()), dtype_name(v.inner().element_type())));
}

// The method table ends with the all-null entry that CPython requires.
PyMethodDef kMethods[] = {
    static_method("from_numpy", from_numpy,
                  "from_numpy(array)\n--\n\nCreate a PointCloud from a numpy array with shape (N, F)."),
    {"to_numpy", value_to_numpy<PointCloud, exported_shape>, METH_NOARGS, "to_numpy($self)\n--\n\nA numpy view of the points (zero-copy)."},
    method("point_at", point_at,
           "point_at($self, idx)\n--\n\nGet the i-th point as a list of float values (float32 only)."),
    method("set_frame_id", set_frame_id<"PointCloud.set_frame_id()", PointCloud>,
           "set_frame_id($self, id)\n--\n\nSet the frame id (at most 31 bytes are kept)."),
    method("set_timestamp_ns", set_timestamp_ns<"PointCloud.set_timestamp_ns()", PointCloud>,
           "set_timestamp_ns($self, ts)\n--\n\nSet the time stamp in nanoseconds."),
    {"is_xyz", read_method<PointCloud, field_test<three>>, METH_NOARGS,
     "is_xyz($self)\n--\n\nTrue for 3 fields per point (x, y, z)."},
    {"has_intensity", read_method<PointCloud, field_test<four_or_more>>, METH_NOARGS,
     "has_intensity($self)\n--\n\nTrue for 4 or more fields per point."},
    {"has_color", read_method<PointCloud, field_test<six_or_more>>, METH_NOARGS,
     "has_color($self)\n--\n\nTrue for 6 or more fields per point."},
    {"is_cpu", read_method<PointCloud, on_cpu<PointCloud>>, METH_NOARGS,
     "is_cpu($self)\n--\n\nTrue if the points are on the CPU."},
    {"is_cuda", read_method<PointCloud, on_cuda<PointCloud>>, METH_NOARGS,
     "is_cuda($self)\n--\n\nTrue if the points are on a CUDA device."},
    {"as_tensor", as_tensor<PointCloud>, METH_NOARGS,
     "as_tensor($self)\n--\n\nGet a tavik.Tensor view of this point cloud's data (zero-copy)."},
    {nullptr, nullptr, 0, nullptr},
};

// None of these attributes has a setter, so each is read-only; is_gpu reports the same test as the
// is_cuda method.
PyGetSetDef kGetSet[] = {
    {"point_count", read_value<PointCloud, count_of>, nullptr, nullptr, nullptr},
    {"fields_per_point", read_value<PointCloud, fields_of>, nullptr, nullptr, nullptr},
    {"dtype", read_value<PointCloud, dtype_of<PointCloud>>, nullptr, nullptr, nullptr},
    {"nbytes", read_value<PointCloud, nbytes_of<PointCloud>>, nullptr, nullptr, nullptr},
    {"frame_id", read_value<PointCloud, frame_id_of<PointCloud>>, nullptr, nullptr, nullptr},
    {"timestamp_ns", read_value<PointCloud, timestamp_of<PointCloud>>, nullptr, nullptr, nullptr},
    {"device", read_value<PointCloud, device_of<PointCloud>>, nullptr, nullptr, nullptr},
    {"is_gpu", read_value<PointCloud, on_cuda<PointCloud>>, nullptr, nullptr, nullptr},
    {"__array_interface__", value_array_interface<PointCloud, exported_shape>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The first line before "--" is the call signature that CPython exposes as __text_signature__.
constexpr const char* kDoc =
    "PointCloud(num_points, fields=3, dtype=\"float32\")\n--\n\n"
    "TAVIK PointCloud \u2014 zero-copy shared memory point cloud with numpy interop.\n\n"
    "Examples:\n"
    "    pc = PointCloud(1000)                 # 1000 xyz points\n"
    "    pc = PointCloud(1000, fields=4)       # xyzi or xyzrgb\n"
    "    pc = PointCloud.from_numpy(arr)       # from an (N, 3) or (N, 4) array\n"
    "    arr = pc.to_numpy()                   # numpy view, no copy";

// pc[key] and pc[key] = value go through a numpy view of the (points, fields) shape, so they
// follow numpy's indexing rules.
PyType_Slot kSlots[] = {
    {Py_tp_new, reinterpret_cast<void*>(cloud_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_value<PointCloud>)},
    {Py_tp_repr, reinterpret_cast<void*>(cloud_repr)},
    {Py_tp_str, reinterpret_cast<void*>(cloud_repr)},
    {Py_tp_methods, kMethods},
    {Py_tp_getset, kGetSet},
    {Py_tp_doc, const_cast<char*>(kDoc)},
    {Py_mp_length, reinterpret_cast<void*>(cloud_length)},
    {Py_mp_subscript, reinterpret_cast<void*>(item_through_numpy<PointCloud, exported_shape>)},
    {Py_mp_ass_subscript, reinterpret_cast<void*>(assign_through_numpy<PointCloud, exported_shape>)},
    {0, nullptr},
};

// The type is immutable, so its attributes cannot be set from Python.
PyType_Spec kSpec = {"builtins.PointCloud", sizeof(CloudObject), 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
                     kSlots};

// Shared by pointcloud_type and register_pointcloud, which both pass it together with kSpec.
PyObject* g_type = nullptr;

}  // namespace

PyTypeObject* pointcloud_type() { return reinterpret_cast<PyTypeObject*>(heap_type(g_type, kSpec)); }

PyObject* wrap_pointcloud(PointCloud&& cloud) {
    PyTypeObject* type = pointcloud_type();
    // A null type makes this return nullptr instead of a wrapped cloud.
    return type ? wrap_value(type, std::move(cloud)) : nullptr;
}

// Adds the class to the module under the name PointCloud.
void register_pointcloud(nb::module_& m) { export_type(m, "PointCloud", g_type, kSpec); }

}  // namespace tavik::py
