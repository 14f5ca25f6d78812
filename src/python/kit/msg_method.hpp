// Shapes of message-class members that recur across classes, so each class
// states only its own computation:
//   reader<"Imu.is_valid()", msg::Imu, is_valid>   a method without parameters
//                                                  that reads the value
//   writer<"TrackedObject.confirm()", msg::TrackedObject, confirm>
//                                                  one that changes it in place
//   computed<msg::BoundingBox2D, area>             a read-only property
//   threshold_test<"Landmark.is_visible()", msg::Landmark, visible>
//                                                  a test of the value against
//                                                  one float `threshold`
//   with_other<"Point3.distance_to()", msg::Point3, PyPoint3, distance>
//                                                  a method reading the value
//                                                  and one `other` of its class
//   copy_with<"NavGoal.with_priority()", "priority", msg::NavGoal, PyNavGoal,
//             &msg::NavGoal::priority, u8>         a copy with one field set
//                                                  from the single argument
//   strict_text<32>()                              a text field whose reading
//                                                  gives "" for invalid UTF-8
//   entries_list(PyWaypoint, p.waypoints, p.waypoint_count)
//                                                  the entries in use of a
//                                                  fixed list, as new objects
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "messages/text_field.hpp"
#include "python/kit/kit.hpp"
#include "python/kit/msg_class.hpp"

namespace tavik::py {

// A string literal usable as a template argument.
template <std::size_t N>
struct FunctionName {
    char text[N];
    constexpr FunctionName(const char (&s)[N]) {  // NOLINT: implicit on purpose
        for (std::size_t i = 0; i < N; ++i) text[i] = s[i];
    }
};

// A method without parameters reading the value under a shared borrow.
template <FunctionName Fn, class R, PyObject* (*Body)(const R&)>
PyObject* reader(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const ArgSpec sig(Fn.text);
    if (!match_args(sig, args, nargs, kwnames, nullptr)) return nullptr;
    SharedBorrow borrow(self);
    if (!borrow) return nullptr;
    return Body(value_of<R>(self));
}

// A method without parameters changing the value under the exclusive borrow;
// it returns None.
template <FunctionName Fn, class R, void (*Body)(R&)>
PyObject* writer(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const ArgSpec sig(Fn.text);
    if (!match_args(sig, args, nargs, kwnames, nullptr)) return nullptr;
    ExclusiveBorrow borrow(self);
    if (!borrow) return nullptr;
    Body(value_of<R>(self));
    Py_RETURN_NONE;
}

// A method taking one float `threshold` and answering a test of the value
// against it. The borrow is held while the argument converts.
template <FunctionName Fn, class R, bool (*Test)(const R&, float threshold)>
PyObject* threshold_test(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const char* const names[] = {"threshold"};
    static const ArgSpec sig(Fn.text, names, 1);
    PyObject* a[1];
    if (!match_args(sig, args, nargs, kwnames, a)) return nullptr;
    SharedBorrow borrow(self);
    if (!borrow) return nullptr;
    float threshold = 0.0f;
    if (!arg(a[0], f32(), &threshold, "threshold")) return nullptr;
    return PyBool_FromLong(Test(value_of<R>(self), threshold) ? 1 : 0);
}

// A method taking one value `other` of the class `Cls` and reading it with
// the value. The borrow is held while the argument converts.
template <FunctionName Fn, class R, const MsgClass& Cls, PyObject* (*Body)(const R&, const R& other)>
PyObject* with_other(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const char* const names[] = {"other"};
    static const ArgSpec sig(Fn.text, names, 1);
    PyObject* a[1];
    if (!match_args(sig, args, nargs, kwnames, a)) return nullptr;
    SharedBorrow borrow(self);
    if (!borrow) return nullptr;
    R o;
    if (!arg_record(a[0], Cls, &o, "other")) return nullptr;
    return Body(value_of<R>(self), o);
}

// A method returning a copy of the value (of class `Cls`) with the field
// `Field` converted from its single argument `Param`. The borrow is held while
// the argument converts.
template <FunctionName Fn, FunctionName Param, class R, const MsgClass& Cls, auto Field, Conv (*ConvOf)()>
PyObject* copy_with(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const char* const names[] = {Param.text};
    static const ArgSpec sig(Fn.text, names, 1);
    PyObject* a[1];
    if (!match_args(sig, args, nargs, kwnames, a)) return nullptr;
    SharedBorrow borrow(self);
    if (!borrow) return nullptr;
    R copy = value_of<R>(self);
    if (!arg(a[0], ConvOf(), &(copy.*Field), Param.text, Cls.int_range)) return nullptr;
    return wrap(Cls, copy);
}

// The getter of a read-only property computed from the value.
template <class R, PyObject* (*Body)(const R&)>
PyObject* computed(PyObject* self, void*) {
    SharedBorrow borrow(self);
    if (!borrow) return nullptr;
    return Body(value_of<R>(self));
}

inline PyObject* bool_result(bool v) { return PyBool_FromLong(v ? 1 : 0); }

inline PyObject* str_result(std::string_view s) {
    return PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "replace");
}

// ---- text fields read strictly ---------------------------------------------------------
template <std::uint32_t N>
int strict_text_from_py(PyObject* o, void* dst) {
    return to_text(o, static_cast<char*>(dst), N) ? 0 : -1;
}

template <std::uint32_t N>
PyObject* strict_text_to_py(const void* src) {
    auto text = msg::read_text_strict({static_cast<const std::uint8_t*>(src), N});
    return str_result(text.value_or(std::string_view{}));
}

// Written like text(N); read as the bytes before the first NUL when they are
// valid UTF-8, and as "" when they are not.
template <std::uint32_t N>
constexpr Conv strict_text() {
    return custom(strict_text_from_py<N>, strict_text_to_py<N>, N);
}

// ---- fixed lists with a count of entries in use ---------------------------------------
// Only a value received from another sender can count more entries than its
// list has room for. A read of an entry beyond the room raises the internal
// error ("index out of bounds: the len is 32 but the index is 32") and reads
// nothing, while the count itself still reads as it was received.

// Whether entry `index` lies within a list of `room` entries; otherwise false
// with the internal error raised.
inline bool within_room(std::uint64_t index, std::size_t room) {
    if (index < room) return true;
    raise_out_of_bounds(room, index);
    return false;
}

// Whether `count` entries in use fit a list of `room` entries; otherwise
// false with the internal error raised at the first index past the list.
inline bool count_fits(std::uint64_t count, std::size_t room) { return count <= room || within_room(room, room); }

// A new list of new objects of `cls`, copies of entries 0 to count - 1 of
// `items` in order; a count beyond the list's room raises the internal error
// at the first index past it and builds no list.
template <class T, std::size_t Room>
PyObject* entries_list(const MsgClass& cls, const T (&items)[Room], std::size_t count) {
    if (!count_fits(count, Room)) return nullptr;
    PyObject* list = PyList_New(static_cast<Py_ssize_t>(count));
    if (!list) return nullptr;
    for (std::size_t i = 0; i < count; ++i) {
        PyObject* item = wrap(cls, items[i]);
        if (!item) {
            Py_DECREF(list);
            return nullptr;
        }
        PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), item);
    }
    return list;
}

// Conversion of a method argument that must be a str, as its UTF-8 bytes.
// False with the conversion error and the note for `param` set.
inline bool arg_utf8(PyObject* o, std::string_view* out, const char* param) {
    if (!PyUnicode_Check(o)) {
        not_an_instance(o, "str");
        add_param_note(param);
        return false;
    }
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(o, &size);
    if (!utf8) {
        add_param_note(param);
        return false;
    }
    *out = {utf8, static_cast<std::size_t>(size)};
    return true;
}

}  // namespace tavik::py
