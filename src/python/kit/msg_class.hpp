// A message class is described by one table: its docstring (whose first line
// is the text signature), its default topic name, the record it holds and the
// record its constructor starts from, the constructor's parameters, its
// properties, its representation template, its equality rule, and its own
// methods. The kit turns the table into a heap type "builtins.<Name>" that
// cannot be subclassed and has no __dict__ and no weak references,
// constructed through vectorcall.
//
// Adding a class (see msg_cmd_vel.cpp, msg_quaternion.cpp):
//   1. A file src/python/messages/msg_<name>.cpp defining `const MsgClass Py<Name>`
//      (the name declared for it in msg_classes.hpp); defining it is what adds
//      it to the module, in its place in the registration order.
//   2. Parameters map to record fields by offset; omitted ones keep the value
//      of `defaults`. `finish` adjusts the record after conversion (time
//      stamps, values derived from several arguments; `given` tells which
//      arguments were passed). A Custom conversion at offset 0 may fill
//      several fields.
//   3. Fields become properties (setter argument "v" unless stated); nested
//      paths are plain offsets: offsetof(Outer, pose) + offsetof(Pose3D, position).
//   4. Methods use ArgSpec + match_args, then take the borrow they need
//      (SharedBorrow to read, ExclusiveBorrow to change in place), then
//      convert arguments with arg()/arg_record(), which attach the note.
//   5. Anything else (len, indexing) goes into `slots`; hand-written
//      properties into `getset` (use refuse_delete() for `del`).
//
// Records that own buffers (the serialised catalogue types: a grid's cells, a
// tactile array's forces) are held the same way, as live C++ values: the kit
// constructs, copies and destroys them through their RecordOps (chosen by
// record_info), and the topic layer encodes the copy it takes. Their
// growable fields are hand-written properties (`getset`) that convert into
// a new buffer first and swap it in under the exclusive borrow.
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <new>
#include <span>
#include <type_traits>
#include <utility>

#include "messages/catalogue.hpp"
#include "python/kit/msg_args.hpp"
#include "python/kit/msg_borrow.hpp"
#include "python/kit/msg_convert.hpp"
#include "python/kit/msg_object.hpp"

namespace tavik::py {

// A constructor parameter stored by its conversion at `offset` in the record.
// A Custom conversion with offset 0 can fill several fields of the record.
struct Param {
    const char* name;
    Conv conv;
    std::size_t offset;
};

enum class Access : std::uint8_t { ReadWrite, ReadOnly };

// A property over the field at `offset` (nested fields too: pose.position.x).
struct Field {
    const char* name;
    Conv conv;
    std::size_t offset;
    Access access = Access::ReadWrite;
    const char* setter_arg = "v";  // parameter named in conversion notes
    const char* doc = nullptr;
};

// One placeholder of the representation template: "{}" writes an integer in
// decimal, a bool as true/false, a float in its shortest form, a text as the
// property reads it; "{:.N}" writes a float with N decimals.
struct ReprArg {
    std::size_t offset;
    Conv conv;
};

struct MsgClassState;

// Life cycle of a record that owns buffers. The copies report an allocation
// failure by returning false (nothing constructed, the target unchanged).
struct RecordOps {
    bool (*copy)(void* dst, const void* src);    // copy-construct at dst
    void (*move)(void* dst, void* src);          // move-construct at dst
    bool (*assign)(void* dst, const void* src);  // copy-assign to a live value
    void (*move_assign)(void* dst, void* src);
    void (*destroy)(void* p);
};

template <class R>
inline constexpr RecordOps kOwnedRecordOps{
    [](void* d, const void* s) {
        try {
            new (d) R(*static_cast<const R*>(s));
            return true;
        } catch (const std::exception&) {  // bad_alloc, length_error
            return false;
        }
    },
    [](void* d, void* s) { new (d) R(std::move(*static_cast<R*>(s))); },
    [](void* d, const void* s) {
        try {
            *static_cast<R*>(d) = *static_cast<const R*>(s);
            return true;
        } catch (const std::exception&) {
            return false;
        }
    },
    [](void* d, void* s) { *static_cast<R*>(d) = std::move(*static_cast<R*>(s)); },
    [](void* p) { static_cast<R*>(p)->~R(); },
};

// The catalogue record a class holds: record_info<msg::CmdVel>().
struct RecordInfo {
    msg::MessageId id;
    std::size_t size;
    const RecordOps* owned = nullptr;  // null: a plain record, copied byte for byte
};

struct MsgClass {
    RecordInfo record;             // its name is the Python name and the topic type key
    const char* doc;               // "Name(params)\n--\n\nsummary\n\nbody"
    const char* topic_name = nullptr;      // __topic_name__, or nullptr for none
    const void* defaults = nullptr;        // record the constructor starts from (zeroed padding)
    std::span<const Param> params{};
    std::size_t required = 0;      // the first `required` parameters have no default
    // Runs after the arguments are stored; `given` has bit i set when
    // parameter i was passed. 0, or -1 with the Python error set.
    int (*finish)(void* record, std::uint64_t given) = nullptr;
    std::span<const Field> fields{};
    const char* repr_template = nullptr;
    std::span<const ReprArg> repr_args{};
    PyObject* (*repr)(PyObject* self) = nullptr;  // instead of the template
    // Equality of two records; nullptr keeps identity equality and hashing.
    // A class with equality is unhashable.
    bool (*equals)(const void* a, const void* b) = nullptr;
    std::span<const PyMethodDef> methods{};  // its own methods and static factories
    std::span<const PyGetSetDef> getset{};   // hand-written properties
    std::span<const PyType_Slot> slots{};    // further slots: sq_length, sq_item, ...
    // How its integer fields refuse a value out of range, in its
    // constructor, its setters and its methods' field arguments (copy_with).
    IntRange int_range = IntRange::Bounds;

    mutable MsgClassState* state = nullptr;  // created with the type object

    // Python name: the catalogue name (a string literal, so NUL-terminated).
    const char* name() const { return msg::catalogue_entry(record.id).name.data(); }
    std::size_t record_size() const { return record.size; }
};

template <class R>
constexpr RecordInfo record_info() {
    static_assert(alignof(R) <= 8, "message records are aligned to at most 8 bytes");
    static_assert(layout_matches<R>());
    if constexpr (std::is_trivially_copyable_v<R>) {
        return {R::kId, sizeof(R)};  // copied byte for byte
    } else {
        static_assert(R::kSerialized, "only serialised records own buffers");
        static_assert(std::is_nothrow_move_constructible_v<R> && std::is_nothrow_move_assignable_v<R>);
        return {R::kId, sizeof(R), &kOwnedRecordOps<R>};
    }
}

// The class's type object, created on first use and kept for the process.
// nullptr with the Python error set when the interpreter cannot create it.
PyTypeObject* class_type(const MsgClass& cls);

// The message class whose type object is `type`, or nullptr.
const MsgClass* class_of_type(PyTypeObject* type);

// A new object of the class holding a copy of `record`; the constructor does
// not run. nullptr with the error set when the object cannot be allocated.
PyObject* wrap_record(const MsgClass& cls, const void* record);

template <class R>
PyObject* wrap(const MsgClass& cls, const R& record) {
    return wrap_record(cls, &record);
}

// As wrap_record, moving `*record` into the new object (a record that owns
// buffers hands them over; `*record` is left moved-from).
PyObject* wrap_record_moved(const MsgClass& cls, void* record);

template <class R>
    requires(!std::is_lvalue_reference_v<R>)
PyObject* wrap(const MsgClass& cls, R&& record) {
    return wrap_record_moved(cls, &record);
}

// Copy the record at `src` of the class over the live record `dst`. False
// with MemoryError set when a buffer cannot be allocated (`dst` unchanged).
bool copy_value(const MsgClass& cls, void* dst, const void* src);

// Whether `o` is an object of the class (no subclasses exist).
bool is_instance(PyObject* o, const MsgClass& cls);

// The record of an argument that must be an object of `cls`, copied under a
// shared borrow over the live record `out`. False with the cast error and the
// note for `param` set.
bool arg_record(PyObject* o, const MsgClass& cls, void* out, const char* param);

template <class R>
bool arg_record(PyObject* o, const MsgClass& cls, R* out, const char* param) {
    return arg_record(o, cls, static_cast<void*>(out), param);
}

// Convert a method argument by `conv` into `*out`, with the note on failure;
// an integer out of range is refused in the wording `range`.
template <class T>
bool arg(PyObject* o, const Conv& conv, T* out, const char* param, IntRange range = IntRange::Bounds) {
    return convert_arg(o, conv, out, param, range);
}

// ---- methods ------------------------------------------------------------------------
// Methods and static factories take (self, args, nargs, kwnames) and match
// their arguments with an ArgSpec, so their errors read like the
// constructor's; their docstrings start with the text signature
// ("dot($self, other)\n--\n\n..." or "zero()\n--\n\n...").
using FastMethod = PyObject* (*)(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

inline PyMethodDef method(const char* name, FastMethod fn, const char* doc) {
    return {name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn)),
            METH_FASTCALL | METH_KEYWORDS, doc};
}

// Callable on the class or on an object; `self` is null.
inline PyMethodDef static_method(const char* name, FastMethod fn, const char* doc) {
    return {name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn)),
            METH_FASTCALL | METH_KEYWORDS | METH_STATIC, doc};
}

// For hand-written setters: `del` of a writable property raises
// AttributeError "property has no deleter". Returns -1.
int refuse_delete();

// ---- equality helpers ------------------------------------------------------------
// |a - b| strictly below the tolerance; NaN is never within it.
inline bool within(double a, double b, double tolerance) {
    double d = a - b;
    return (d < 0 ? -d : d) < tolerance;
}
inline bool within(float a, float b, float tolerance) {
    float d = a - b;
    return (d < 0 ? -d : d) < tolerance;
}

}  // namespace tavik::py
