// PointCloudBuffer of the perception submodule: a process-private, growable
// list of points with a frame name, exchanged with numpy and as a
// self-describing byte block (64-byte header, then x, y, z per point).
#include <algorithm>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "python/kit/import_gate.hpp"
#include "python/kit/thread_end.hpp"
#include "python/tf/perception.hpp"

namespace tavik::py {
namespace {

// coords is flat and always holds a multiple of three floats, because every writer appends exactly
// three per point. count() therefore never drops a remainder.
struct Cloud {
    std::vector<float> coords;  // x, y, z per point
    std::string frame_id;
    // layout only records the source column count for the byte header. Extra columns are never
    // stored. Buffers made by the constructor or add_point keep 0.
    std::uint32_t layout = 0;  // 0: three columns given, 2: four or more
    std::size_t count() const { return coords.size() / 3; }
};

// capacity and frame_id are both optional. capacity is read as an unsigned 64-bit value and only
// sizes the reservation; it sets no limit on the point count.
PyObject* construct(PyObject*, PyObject* const* args, std::size_t nargsf, PyObject* kwnames) {
    static const char* const names[] = {"capacity", "frame_id"};
    static const ArgSpec sig("PointCloudBuffer.__new__()", names, 0);
    PyObject* a[2];
    if (!match_args(sig, args, static_cast<Py_ssize_t>(nargsf), kwnames, a)) return nullptr;
    std::uint64_t capacity = 0;
    Cloud c;
    if (a[0] && !arg(a[0], u64(), &capacity, "capacity")) return nullptr;
    if (a[1] && !arg_string(a[1], &c.frame_id, "frame_id")) return nullptr;
    // Only a hint: a reservation that cannot be made is skipped.
    if (capacity <= c.coords.max_size() / 3) {
        try {
            c.coords.reserve(static_cast<std::size_t>(capacity) * 3);
        } catch (const std::exception&) {
        }
    }
    return box(kPointCloudBuffer, std::move(c));
}

PyObject* get_frame_id(const Cloud& c) { return utf8_str(c.frame_id); }

// All three coordinates are required. They are converted before the exclusive borrow is taken, so
// a bad argument returns without touching the buffer.
PyObject* add_point(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const char* const names[] = {"x", "y", "z"};
    static const ArgSpec sig("PointCloudBuffer.add_point()", names, 3);
    PyObject* a[3];
    if (!match_args(sig, args, nargs, kwnames, a)) return nullptr;
    float v[3];
    for (int i = 0; i < 3; ++i)
        if (!arg(a[i], f32(), &v[i], names[i])) return nullptr;
    ExclusiveBorrow borrow(self);
    if (!borrow) return nullptr;
    try {
        // The append happens under the exclusive borrow. An allocation failure becomes MemoryError
        // instead of escaping as a C++ exception.
        unbox<Cloud>(self).coords.insert(unbox<Cloud>(self).coords.end(), v, v + 3);
    } catch (const std::exception&) {
        return PyErr_NoMemory();
    }
    Py_RETURN_NONE;
}

// numpy first makes the input contiguous and then makes a float32 copy of it. Any array-like that
// numpy can convert is therefore accepted, and ints or float64 values are narrowed. Only the first
// three columns are kept, so a (5, 4) array gives 5 points, 15 floats and layout 2.
PyObject* from_numpy(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const char* const names[] = {"array", "frame_id"};
    static const ArgSpec sig("PointCloudBuffer.from_numpy()", names, 1);
    PyObject* a[2];
    if (!match_args(sig, args, nargs, kwnames, a)) return nullptr;
    Cloud c;
    if (a[1] && !arg_string(a[1], &c.frame_id, "frame_id")) return nullptr;
    nb::object numpy = nb::steal(import_module("numpy"));
    if (!numpy.is_valid()) return nullptr;
    nb::object contiguous =
        nb::steal(call_python([&] { return PyObject_CallMethod(numpy.ptr(), "ascontiguousarray", "O", a[0]); }));
    if (!contiguous.is_valid()) return nullptr;
    nb::object arr =
        nb::steal(call_python([&] { return PyObject_CallMethod(contiguous.ptr(), "astype", "s", "float32"); }));
    if (!arr.is_valid()) return nullptr;
    nb::object shape = nb::steal(PyObject_GetAttrString(arr.ptr(), "shape"));
    if (!shape.is_valid()) return nullptr;
    std::vector<std::uint64_t> dims;
    // A shape that is not a tuple leaves dims empty, which the check below rejects.
    if (PyTuple_Check(shape.ptr())) {
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(shape.ptr()); ++i) {
            std::uint64_t d = 0;
            if (!to_u64(PyTuple_GET_ITEM(shape.ptr(), i), &d)) return nullptr;
            dims.push_back(d);
        }
    }
    // Any two-dimensional shape with three or more columns passes. A one-dimensional array or (N,
    // 2) is refused.
    if (dims.size() != 2 || dims[1] < 3) {
        PyErr_SetString(PyExc_ValueError, "Array must be (N, 3) or (N, 4)");
        return nullptr;
    }
    const std::uint64_t rows = dims[0], cols = dims[1];
    c.layout = cols == 3 ? 0 : 2;
    // The float32 array is C-contiguous: read its buffer directly.
    Py_buffer view;
    if (PyObject_GetBuffer(arr.ptr(), &view, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT) != 0) return nullptr;
    // Confirms that the buffer holds exactly rows * cols four-byte items before reading. For
    // example, shape (2, 4) must give a len of 32.
    const bool ok = view.itemsize == 4 && static_cast<std::uint64_t>(view.len) == rows * cols * 4;
    if (ok) {
        const auto* src = static_cast<const float*>(view.buf);
        try {
            c.coords.reserve(static_cast<std::size_t>(rows) * 3);
            // Row i starts at i * cols. With four columns, row 1 starts at src + 4 and its fourth
            // value is skipped.
            for (std::uint64_t i = 0; i < rows; ++i) c.coords.insert(c.coords.end(), src + i * cols, src + i * cols + 3);
        } catch (const std::exception&) {
            // The view is released on every path before returning, including this error path.
            PyBuffer_Release(&view);
            return PyErr_NoMemory();
        }
    }
    PyBuffer_Release(&view);
    if (!ok) {
        PyErr_SetString(PyExc_ValueError, "Array must be (N, 3) or (N, 4)");
        return nullptr;
    }
    return box(kPointCloudBuffer, std::move(c));
}

// Every coordinate is boxed as a Python float, and numpy.array then builds the array from that
// list, so the result's dtype is numpy's default for Python floats, not float32. An empty buffer
// reshapes to (0, 3).
PyObject* to_numpy(const Cloud& c) {
    nb::object numpy = nb::steal(import_module("numpy"));
    if (!numpy.is_valid()) return nullptr;
    nb::object list = nb::steal(PyList_New(static_cast<Py_ssize_t>(c.coords.size())));
    if (!list.is_valid()) return nullptr;
    for (std::size_t i = 0; i < c.coords.size(); ++i) {
        PyObject* f = PyFloat_FromDouble(c.coords[i]);
        if (!f) return nullptr;
        PyList_SET_ITEM(list.ptr(), static_cast<Py_ssize_t>(i), f);
    }
    nb::object arr = nb::steal(call_python([&] { return PyObject_CallMethod(numpy.ptr(), "array", "O", list.ptr()); }));
    if (!arr.is_valid()) return nullptr;
    return call_python([&] {
        // reshape takes a tuple (count, 3) built from two Py_ssize_t values.
        return PyObject_CallMethod(arr.ptr(), "reshape", "(nn)", static_cast<Py_ssize_t>(c.count()), Py_ssize_t{3});
    });
}

// The header is written in native byte order. Bytes 0-7 hold the point count, 8-11 the layout,
// 12-15 the 12 bytes per point, and 16-31 are zero. Bytes 32-63 hold the frame id, cut to 31 bytes
// so at least one NUL follows. Two points make 64 + 24 = 88 bytes.
PyObject* to_bytes(const Cloud& c) {
    const std::size_t n = c.count();
    PyObject* out = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(64 + 12 * n));
    if (!out) return nullptr;
    auto* p = reinterpret_cast<unsigned char*>(PyBytes_AS_STRING(out));
    // Zeroing the header first gives the NUL fill after the frame id and the zero bytes 16-31.
    std::memset(p, 0, 64);
    const std::uint64_t count = n;
    const std::uint32_t per_point = 12;
    std::memcpy(p, &count, 8);
    std::memcpy(p + 8, &c.layout, 4);
    std::memcpy(p + 12, &per_point, 4);
    std::memcpy(p + 32, c.frame_id.data(), std::min<std::size_t>(c.frame_id.size(), 31));
    std::memcpy(p + 64, c.coords.data(), 12 * n);
    return out;
}

// Returns -1 when the borrow fails, which the mapping length protocol reads as an error already
// set.
Py_ssize_t length(PyObject* self) {
    SharedBorrow borrow(self);
    if (!borrow) return -1;
    return static_cast<Py_ssize_t>(unbox<Cloud>(self).count());
}

// The key goes through u64() before the borrow is taken. No negative-index wrap-around is done
// here.
PyObject* subscript(PyObject* self, PyObject* key) {
    std::uint64_t index = 0;
    if (!arg(key, u64(), &index, "index")) return nullptr;
    SharedBorrow borrow(self);
    if (!borrow) return nullptr;
    const Cloud& c = unbox<Cloud>(self);
    if (index >= c.count()) {
        PyErr_SetString(PyExc_IndexError, "Index out of range");
        return nullptr;
    }
    // Returns a new PointXYZ copied from the buffer, so later changes to the buffer do not reach
    // it.
    const float* p = c.coords.data() + 3 * index;
    return box(kPointXYZ, Point3f{p[0], p[1], p[2]});
}

// The frame id is inserted as-is, without quoting or escaping.
PyObject* repr(const Cloud& c) {
    return utf8_str(fmt::format("PointCloudBuffer({} points, frame='{}')", c.count(), c.frame_id));
}

// frame_id is read-only after construction.
const PyGetSetDef kGetSet[] = {{"frame_id", value_getter<Cloud, get_frame_id>, nullptr, nullptr, nullptr}};

const PyMethodDef kMethods[] = {
    method("add_point", add_point, "add_point($self, x, y, z)\n--\n\nAdd a point"),
    static_method("from_numpy", from_numpy,
                  "from_numpy(array, frame_id=\"\")\n--\n\nCreate from numpy array (N, 3) or (N, 4)"),
    method("to_numpy", value_reader<"PointCloudBuffer.to_numpy()", Cloud, to_numpy>,
           "to_numpy($self)\n--\n\nConvert to numpy array (N, 3)"),
    method("to_bytes", value_reader<"PointCloudBuffer.to_bytes()", Cloud, to_bytes>,
           "to_bytes($self)\n--\n\nGet bytes for IPC transmission"),
};

const PyType_Slot kSlots[] = {
    {Py_tp_repr, reinterpret_cast<void*>(value_slot<Cloud, repr>)},
    {Py_mp_length, reinterpret_cast<void*>(length)},
    {Py_mp_subscript, reinterpret_cast<void*>(subscript)},
};

}  // namespace

const ValueClass kPointCloudBuffer = value_class<Cloud>(
    "PointCloudBuffer", "PointCloudBuffer(capacity=0, frame_id=\"\")\n--\n\nPoint cloud buffer with numpy integration",
    construct, kMethods, kGetSet, kSlots);

}  // namespace tavik::py
