// PlaneArray: up to 16 detected planes, filled one at a time and read by
// index. A value received from elsewhere may carry a count above 16: length,
// `count` and the text form show it, and indexing a plane in use beyond the
// 16 slots (iteration comes to it after the 16th) raises the internal error
// rather than read past the record's slots.
#include <fmt/format.h>

#include "messages/perception.hpp"
#include "python/kit/msg_method.hpp"
#include "python/messages/msg_classes.hpp"

namespace tavik::py {
namespace {

using msg::PlaneArray;
using msg::PlaneDetection;

PyObject* add_plane(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const char* const names[] = {"plane"};
    static const ArgSpec sig("PlaneArray.add_plane()", names, 1);
    PyObject* a[1];
    if (!match_args(sig, args, nargs, kwnames, a)) return nullptr;
    ExclusiveBorrow borrow(self);
    if (!borrow) return nullptr;
    PlaneDetection plane;
    if (!arg_record(a[0], PyPlaneDetection, &plane, "plane")) return nullptr;
    PlaneArray& array = value_of<PlaneArray>(self);
    if (array.count >= PlaneArray::kMaxPlanes) {
        PyErr_SetString(PyExc_ValueError, "PlaneArray is full (max 16)");
        return nullptr;
    }
    array.planes[array.count] = plane;
    array.count += 1;
    Py_RETURN_NONE;
}

// a[index]: the index converts as an unsigned 64-bit integer (a negative
// index or a slice is a conversion error), then must lie below the count and
// within the slots.
PyObject* subscript(PyObject* self, PyObject* key) {
    SharedBorrow borrow(self);
    if (!borrow) return nullptr;
    std::uint64_t index = 0;
    if (!arg(key, u64(), &index, "index")) return nullptr;
    const PlaneArray& array = value_of<PlaneArray>(self);
    if (index >= array.count) {
        PyErr_SetString(PyExc_IndexError, "Index out of range");
        return nullptr;
    }
    if (!within_room(index, PlaneArray::kMaxPlanes)) return nullptr;
    return wrap(PyPlaneDetection, array.planes[index]);
}

// The sequence form of the same, which iteration uses.
PyObject* item(PyObject* self, Py_ssize_t i) {
    PyObject* key = PyLong_FromSsize_t(i);
    if (!key) return nullptr;
    PyObject* plane = subscript(self, key);
    Py_DECREF(key);
    return plane;
}

Py_ssize_t length(PyObject* self) {
    SharedBorrow borrow(self);
    if (!borrow) return -1;
    return value_of<PlaneArray>(self).count;
}

PyObject* count(const PlaneArray& a) { return PyLong_FromSize_t(a.count); }

PyObject* repr(PyObject* self) {
    return str_result(fmt::format("PlaneArray({} planes)", value_of<PlaneArray>(self).count));
}

const PlaneArray kDefaults{};

const Field kFields[] = {
    {"frame_id", text(32), offsetof(PlaneArray, frame_id), Access::ReadOnly, "v", "Frame name"},
    {"timestamp_ns", u64(), offsetof(PlaneArray, timestamp_ns), Access::ReadWrite, "v", "Timestamp in nanoseconds"},
};

const PyGetSetDef kGetSet[] = {
    {"count", computed<PlaneArray, count>, nullptr, "Number of planes (the same as len)", nullptr},
};

const PyMethodDef kMethods[] = {
    method("add_plane", add_plane,
           "add_plane($self, plane)\n--\n\nAppend a copy of the plane; ValueError when 16 are held."),
};

const PyType_Slot kSlots[] = {
    {Py_sq_length, reinterpret_cast<void*>(length)},
    {Py_mp_length, reinterpret_cast<void*>(length)},
    {Py_sq_item, reinterpret_cast<void*>(item)},
    {Py_mp_subscript, reinterpret_cast<void*>(subscript)},
};

}  // namespace

const MsgClass PyPlaneArray{
    .record = record_info<PlaneArray>(),
    .doc = "PlaneArray()\n--\n\n"
           "Array of up to 16 detected planes\n\n"
           "Example:\n"
           "    planes = PlaneArray()\n"
           "    planes.add_plane(PlaneDetection())\n"
           "    for plane in planes: ...",
    .topic_name = "plane_array",
    .defaults = &kDefaults,
    .fields = kFields,
    .repr = repr,
    .methods = kMethods,
    .getset = kGetSet,
    .slots = kSlots,
};

}  // namespace tavik::py
