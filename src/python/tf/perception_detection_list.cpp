// DetectionList of the perception submodule: a growable list of detections
// held by value (every read hands out a new Detection), with filters, plain
// dicts for JSON and a byte form that concatenates the 72-byte forms.
#include <fmt/format.h>

#include <vector>

#include "python/tf/perception.hpp"

namespace tavik::py {
namespace {

using Detections = std::vector<DetectionValue>;

// The iterator holds its own copy of the list taken when iteration starts. Later appends are not
// seen, and the iterator needs no borrow on the list.
struct ListIter {
    Detections snapshot;
    std::size_t next = 0;
};

PyObject* new_list(Detections d) { return box(kDetectionList, std::move(d)); }

// Takes no arguments and always starts empty.
PyObject* construct(PyObject*, PyObject* const* args, std::size_t nargsf, PyObject* kwnames) {
    static const ArgSpec sig("DetectionList.__new__()");
    if (!match_args(sig, args, static_cast<Py_ssize_t>(nargsf), kwnames, nullptr)) return nullptr;
    return new_list({});
}

// The argument is converted before the list's exclusive borrow is taken, so the detection's shared
// borrow is already released by then.
PyObject* append(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const char* const names[] = {"detection"};
    static const ArgSpec sig("DetectionList.append()", names, 1);
    PyObject* a[1];
    if (!match_args(sig, args, nargs, kwnames, a)) return nullptr;
    DetectionValue d;
    if (!coerce_detection(a[0], &d)) return nullptr;
    ExclusiveBorrow borrow(self);
    if (!borrow) return nullptr;
    try {
        unbox<Detections>(self).push_back(std::move(d));
    } catch (const std::bad_alloc&) {
        return PyErr_NoMemory();
    }
    Py_RETURN_NONE;
}

// Any element that is not a detection fails the whole call, and no list is returned. owned
// releases the item sequence on every return path.
PyObject* from_list(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const char* const names[] = {"detections"};
    static const ArgSpec sig("DetectionList.from_list()", names, 1);
    PyObject* a[1];
    if (!match_args(sig, args, nargs, kwnames, a)) return nullptr;
    // Sequences of either Detection class are accepted, element by element, through
    // coerce_detection.
    PyObject* items = sequence_items(a[0]);
    if (!items) {
        add_param_note("detections");
        return nullptr;
    }
    nb::object owned = nb::steal(items);
    Detections out;
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(items);
    for (Py_ssize_t i = 0; i < n; ++i) {
        DetectionValue d;
        if (!coerce_detection(PySequence_Fast_GET_ITEM(items, i), &d)) return nullptr;
        try {
            out.push_back(std::move(d));
        } catch (const std::bad_alloc&) {
            return PyErr_NoMemory();
        }
    }
    return new_list(std::move(out));
}

// A copy of the detections that satisfy `keep`.
template <class Keep>
PyObject* filtered(PyObject* self, Keep keep) {
    SharedBorrow borrow(self);
    if (!borrow) return nullptr;
    Detections out;
    try {
        for (const auto& d : unbox<Detections>(self))
            if (keep(d)) out.push_back(d);
    } catch (const std::bad_alloc&) {
        return PyErr_NoMemory();
    }
    return new_list(std::move(out));
}

PyObject* filter_class(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const char* const names[] = {"class_name"};
    static const ArgSpec sig("DetectionList.filter_class()", names, 1);
    PyObject* a[1];
    if (!match_args(sig, args, nargs, kwnames, a)) return nullptr;
    std::string name;
    if (!arg_string(a[0], &name, "class_name")) return nullptr;
    // The match compares bytes exactly and is case-sensitive.
    return filtered(self, [&](const DetectionValue& d) { return d.class_name == name; });
}

PyObject* filter_confidence(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const char* const names[] = {"threshold"};
    static const ArgSpec sig("DetectionList.filter_confidence()", names, 1);
    PyObject* a[1];
    if (!match_args(sig, args, nargs, kwnames, a)) return nullptr;
    float threshold = 0;
    if (!arg(a[0], f32(), &threshold, "threshold")) return nullptr;
    // The test is inclusive like is_confident, and NaN confidences are dropped.
    return filtered(self, [&](const DetectionValue& d) { return d.confidence >= threshold; });
}

PyObject* to_bytes(const Detections& list) {
    // The result is 72 bytes per detection. An empty list gives empty bytes.
    PyObject* out = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(list.size() * kDetectionBytes));
    if (!out) return nullptr;
    auto* p = reinterpret_cast<unsigned char*>(PyBytes_AS_STRING(out));
    for (std::size_t i = 0; i < list.size(); ++i) detection_to_bytes(list[i], p + i * kDetectionBytes);
    return out;
}

PyObject* from_bytes(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const char* const names[] = {"data"};
    static const ArgSpec sig("DetectionList.from_bytes()", names, 1);
    PyObject* a[1];
    if (!match_args(sig, args, nargs, kwnames, a)) return nullptr;
    std::string_view data;
    if (!arg_bytes(a[0], &data, "data")) return nullptr;
    Detections out;
    const auto* p = reinterpret_cast<const unsigned char*>(data.data());
    try {
        // Only whole records are read, so 150 bytes give two detections and the last 6 bytes are
        // ignored. Empty bytes give an empty list.
        for (std::size_t i = 0; i < data.size() / kDetectionBytes; ++i)
            out.push_back(detection_from_bytes(p + i * kDetectionBytes));
    } catch (const std::bad_alloc&) {
        return PyErr_NoMemory();
    }
    return new_list(std::move(out));
}

// set takes ownership of each value, so a null from a constructor is caught and nothing leaks. The
// first failure returns null and frees the dict. bbox is a tuple (x, y, width, height) of Python
// floats.
PyObject* detection_dict(const DetectionValue& d) {
    nb::object dict = nb::steal(PyDict_New());
    if (!dict.is_valid()) return nullptr;
    auto set = [&](const char* key, PyObject* value) {
        nb::object v = nb::steal(value);
        return v.is_valid() && PyDict_SetItemString(dict.ptr(), key, v.ptr()) == 0;
    };
    if (!set("class_name", utf8_str(d.class_name)) || !set("confidence", PyFloat_FromDouble(d.confidence)) ||
        !set("class_id", PyLong_FromUnsignedLong(d.class_id)) ||
        !set("instance_id", PyLong_FromUnsignedLong(d.instance_id)) ||
        !set("bbox", Py_BuildValue("(dddd)", double{d.bbox.x}, double{d.bbox.y}, double{d.bbox.width},
                                   double{d.bbox.height})))
        return nullptr;
    return dict.release().ptr();
}

// A failure partway through discards the partial list.
PyObject* to_dicts(const Detections& list) {
    nb::object out = nb::steal(PyList_New(0));
    if (!out.is_valid()) return nullptr;
    for (const auto& d : list) {
        nb::object item = nb::steal(detection_dict(d));
        if (!item.is_valid() || PyList_Append(out.ptr(), item.ptr()) != 0) return nullptr;
    }
    return out.release().ptr();
}

// Returns -1 when the borrow fails, as the mapping length protocol expects.
Py_ssize_t length(PyObject* self) {
    SharedBorrow borrow(self);
    if (!borrow) return -1;
    return static_cast<Py_ssize_t>(unbox<Detections>(self).size());
}

// Returns a new Detection copied from the list, so later changes to the list do not reach it.
PyObject* subscript(PyObject* self, PyObject* key) {
    std::uint64_t index = 0;
    if (!arg(key, u64(), &index, "index")) return nullptr;
    SharedBorrow borrow(self);
    if (!borrow) return nullptr;
    const auto& list = unbox<Detections>(self);
    if (index >= list.size()) {
        PyErr_SetString(PyExc_IndexError, "Index out of range");
        return nullptr;
    }
    return box(kDetection, list[index]);
}

PyObject* iter(PyObject* self) {
    SharedBorrow borrow(self);
    if (!borrow) return nullptr;
    // The copy is made under the shared borrow, so a concurrent append cannot tear it.
    return box(kDetectionListIter, ListIter{unbox<Detections>(self), 0});
}

PyObject* repr(const Detections& list) { return utf8_str(fmt::format("DetectionList({} detections)", list.size())); }

// Iterators return themselves from iter(), as the iterator protocol requires.
PyObject* iter_self(PyObject* self) { return Py_NewRef(self); }

PyObject* iter_next(PyObject* self) {
    ExclusiveBorrow borrow(self);
    // The borrow is exclusive because next is advanced.
    if (!borrow) return nullptr;
    auto& it = unbox<ListIter>(self);
    if (it.next >= it.snapshot.size()) return nullptr;  // StopIteration
    return box(kDetection, it.snapshot[it.next++]);
}

const PyMethodDef kMethods[] = {
    method("append", append, "append($self, detection)\n--\n\nAdd a detection"),
    static_method("from_list", from_list, "from_list(detections)\n--\n\nCreate from list of detections"),
    method("filter_class", filter_class, "filter_class($self, class_name)\n--\n\nFilter by class name"),
    method("filter_confidence", filter_confidence,
           "filter_confidence($self, threshold)\n--\n\nFilter by confidence threshold"),
    method("to_bytes", value_reader<"DetectionList.to_bytes()", Detections, to_bytes>,
           "to_bytes($self)\n--\n\nConvert to bytes for IPC (all detections concatenated)"),
    static_method("from_bytes", from_bytes, "from_bytes(data)\n--\n\nCreate from bytes"),
    method("to_dicts", value_reader<"DetectionList.to_dicts()", Detections, to_dicts>,
           "to_dicts($self)\n--\n\nConvert to list of dicts (for JSON serialization)"),
};

const PyType_Slot kSlots[] = {
    {Py_tp_repr, reinterpret_cast<void*>(value_slot<Detections, repr>)},
    {Py_mp_length, reinterpret_cast<void*>(length)},
    {Py_mp_subscript, reinterpret_cast<void*>(subscript)},
    {Py_tp_iter, reinterpret_cast<void*>(iter)},
};

const PyType_Slot kIterSlots[] = {
    {Py_tp_iter, reinterpret_cast<void*>(iter_self)},
    {Py_tp_iternext, reinterpret_cast<void*>(iter_next)},
};

}  // namespace

// DetectionList has no getters; all access goes through the methods and slots.
const ValueClass kDetectionList =
    value_class<Detections>("DetectionList", "DetectionList()\n--\n\n", construct, kMethods, {}, kSlots);

// The iterator class has no constructor, so only DetectionList's iter slot creates one.
const ValueClass kDetectionListIter =
    value_class<ListIter>("PyDetectionListIter", nullptr, nullptr, {}, {}, kIterSlots);

}  // namespace tavik::py
