// Conversions between Python values and the fields of catalogue records, as
// every message class applies them to constructor arguments, property values
// and method arguments.
//
//   f64          float, int, or anything with __float__/__index__
//   f32          as f64, then rounded to the nearest single-precision value
//   i8, u8, u16, u32, i32, u64, i64  int or __index__ (floats refused);
//                outside the width: OverflowError in the class's wording
//                (IntRange), "out of range integral type conversion
//                attempted: expected an integer from 0 to 255, got 256"
//                unless the class chose another
//   bool         True/False or a numpy boolean scalar, nothing else
//   text         str, stored as UTF-8 cut by bytes to capacity - 1, NUL-filled
//   array        any sequence but str; the first min(n, N) elements are stored,
//                the elements beyond them keep what they held
//   nested       an object of exactly the nested message class
//
// A failed conversion keeps its exception and gets the note
// "while processing '<parameter>'" (convert_arg).
#pragma once

#include <Python.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string_view>
#include <vector>

namespace tavik::py {

struct MsgClass;

enum class Kind : std::uint8_t { F64, F32, I8, U8, U16, U32, U64, I64, Bool, Text, Array, Nested, Custom };

// How an integer outside its field's range is refused; a message class
// chooses one for all its integer fields (MsgClass::int_range).
enum class IntRange : std::uint8_t {
    // OverflowError "out of range integral type conversion attempted:
    // expected an integer from 0 to 255, got 256" for a field narrower than
    // 64 bits; "expected an integer from 0 to 18446744073709551615, got -1"
    // for a 64-bit one.
    Bounds,
    // OverflowError "out of range integral type conversion attempted" for an
    // 8-, 16- or 32-bit field; beyond the signed 64-bit range, and outside a
    // 64-bit field, the host's own OverflowError.
    Conversion,
};

// How one field (or one argument) converts. Build it with the helpers below.
struct Conv {
    Kind kind = Kind::F64;
    Kind elem = Kind::F64;              // element kind of an Array (a number or Bool)
    std::uint32_t extent = 0;           // bytes of a Text field, elements of an Array
    const MsgClass* nested = nullptr;   // class of a Nested field
    // A Custom conversion writes `size` bytes at the destination.
    int (*from_py)(PyObject* src, void* dst) = nullptr;  // 0, or -1 with the error set
    PyObject* (*to_py)(const void* src) = nullptr;
    std::uint32_t size = 0;
};

constexpr Conv f64() { return {Kind::F64}; }
constexpr Conv f32() { return {Kind::F32}; }
constexpr Conv i8() { return {Kind::I8}; }
constexpr Conv u8() { return {Kind::U8}; }
constexpr Conv u16() { return {Kind::U16}; }
constexpr Conv u32() { return {Kind::U32}; }
constexpr Conv u64() { return {Kind::U64}; }
constexpr Conv i64() { return {Kind::I64}; }
constexpr Conv boolean() { return {Kind::Bool}; }
constexpr Conv text(std::uint32_t capacity) { return {Kind::Text, Kind::F64, capacity}; }
constexpr Conv array(Kind elem, std::uint32_t length) { return {Kind::Array, elem, length}; }
constexpr Conv nested(const MsgClass& cls) { return {Kind::Nested, Kind::F64, 0, &cls}; }
constexpr Conv custom(int (*from)(PyObject*, void*), PyObject* (*to)(const void*), std::uint32_t size) {
    return {Kind::Custom, Kind::F64, 0, nullptr, from, to, size};
}

// Bytes of one value of a scalar kind.
std::size_t scalar_size(Kind k);
// Bytes the field occupies in the record.
std::size_t field_size(const Conv& c);

// ---- scalar conversions: true, or false with the host's exception set -------
bool to_f64(PyObject* o, double* out);
bool to_f32(PyObject* o, float* out);
bool to_i8(PyObject* o, std::int8_t* out, IntRange range = IntRange::Bounds);
bool to_u8(PyObject* o, std::uint8_t* out, IntRange range = IntRange::Bounds);
bool to_u16(PyObject* o, std::uint16_t* out, IntRange range = IntRange::Bounds);
bool to_u32(PyObject* o, std::uint32_t* out, IntRange range = IntRange::Bounds);
bool to_i32(PyObject* o, std::int32_t* out, IntRange range = IntRange::Bounds);
bool to_u64(PyObject* o, std::uint64_t* out, IntRange range = IntRange::Bounds);
bool to_i64(PyObject* o, std::int64_t* out, IntRange range = IntRange::Bounds);
bool to_bool(PyObject* o, bool* out);
// Fill `capacity` bytes: the UTF-8 text cut by bytes to capacity - 1, then NULs.
bool to_text(PyObject* o, char* dst, std::size_t capacity);
// A scalar of kind `k` written at `dst`; an integer out of range is refused
// in the wording `range`.
bool to_scalar(PyObject* o, Kind k, void* dst, IntRange range = IntRange::Bounds);

// The sequence rule of array fields: a str fails with TypeError
// "Can't extract `str` to `Vec`: expected a sequence (a list, tuple or
// array), not a str", a non-sequence with
// TypeError "'<type>' object is not an instance of 'Sequence'". On success
// returns a new reference to a tuple or list of the items that no Python
// code can reach (a caller's list is copied), so converting its elements,
// which runs Python code, never reads a container that code can empty.
PyObject* sequence_items(PyObject* o);

// The items of a one-dimensional C-contiguous buffer (bytes, a numpy array,
// an array.array, a memoryview) whose item type converts to kind `elem`
// without any possible failure and to the value the item-by-item rule gives
// (the same type, float and double either way, booleans): they are copied in
// one pass, without a Python object per item. Any other object converts item
// by item.
class ItemBuffer {
public:
    // Holds the buffer of `o` when it is such a buffer; false otherwise (no
    // error is set).
    ItemBuffer(PyObject* o, Kind elem);
    ItemBuffer(const ItemBuffer&) = delete;
    ItemBuffer& operator=(const ItemBuffer&) = delete;
    ~ItemBuffer();
    explicit operator bool() const noexcept { return usable_; }

    std::size_t count() const noexcept { return count_; }
    // The items themselves when they already have the field's type, else null.
    const void* same_items() const noexcept;
    // Writes the count() values, each of kind `elem`, at `dst`.
    void write(unsigned char* dst) const noexcept;

private:
    Py_buffer view_{};
    std::size_t count_ = 0;
    Kind source_ = Kind::U8;
    Kind elem_ = Kind::U8;
    bool held_ = false;
    bool usable_ = false;
};

// ---- reading ------------------------------------------------------------------
PyObject* scalar_to_py(const void* src, Kind k);
// Text of a fixed field: the bytes before the first NUL (all `capacity` when
// there is none), invalid UTF-8 replaced by U+FFFD.
PyObject* text_to_py(const char* src, std::size_t capacity);
// A new Python value for the field at `src`.
PyObject* to_python(const void* src, const Conv& c);

// ---- staged writes ----------------------------------------------------------------
// A converted value waiting to be stored: conversions run Python code, so a
// setter converts first and takes the object for writing only to store.
class Staged {
public:
    Staged() = default;
    ~Staged() {
        if (destroy) destroy(heap_ ? heap_.get() : inline_);
    }
    Staged(const Staged&) = delete;
    Staged& operator=(const Staged&) = delete;
    // Room for `n` bytes; null with MemoryError set when it cannot be had.
    unsigned char* reserve(std::size_t n);
    const unsigned char* data() const { return heap_ ? heap_.get() : inline_; }
    std::size_t size() const { return size_; }
    std::size_t count = 0;  // elements staged for an Array
    void (*destroy)(void*) = nullptr;  // a staged record that owns buffers

private:
    alignas(8) unsigned char inline_[512];
    std::unique_ptr<unsigned char[]> heap_;
    std::size_t size_ = 0;
};

// Convert `o` by `c` into `out` (no note attached).
bool stage(PyObject* o, const Conv& c, Staged& out, IntRange range = IntRange::Bounds);
// Store a staged value at the field `dst`: an Array takes its first
// min(n, N) elements and leaves the elements beyond them as they are; a
// nested record that owns buffers is moved over the live one.
void commit(const Staged& v, const Conv& c, void* dst);

// Stage and commit, attaching "while processing '<param>'" on failure.
bool convert_arg(PyObject* o, const Conv& c, void* dst, const char* param, IntRange range = IntRange::Bounds);

// A growable sequence (a buffer of a record that owns buffers) from any
// sequence but str, every element converted by `elem` (a scalar kind whose
// width is sizeof(T)) before `out` is replaced. False with the error set
// (MemoryError when the buffer cannot be allocated); `out` then unchanged.
template <class T>
bool to_vector(PyObject* o, Kind elem, std::vector<T>& out) {
    if (const ItemBuffer buffer(o, elem); buffer) {
        try {
            std::vector<T> fresh;
            if (const auto* same = static_cast<const T*>(buffer.same_items()); same && sizeof(T) == 1) {
                fresh.assign(same, same + buffer.count());  // one copy, no clearing first
            } else {
                fresh.resize(buffer.count());
                buffer.write(reinterpret_cast<unsigned char*>(fresh.data()));
            }
            out.swap(fresh);
        } catch (const std::exception&) {
            PyErr_NoMemory();
            return false;
        }
        return true;
    }
    Staged staged;
    if (!stage(o, Conv{Kind::Array, elem}, staged)) return false;
    try {
        const auto* first = reinterpret_cast<const T*>(staged.data());
        out.assign(first, first + staged.count);
    } catch (const std::exception&) {
        PyErr_NoMemory();
        return false;
    }
    return true;
}

// An array parameter that also takes None, which leaves the starting value:
// optional_array<double, Kind::F64, 3>() for an optional list of 3 floats.
template <class T, Kind Elem, std::uint32_t N>
int optional_array_from_py(PyObject* o, void* dst) {
    if (o == Py_None) return 0;
    const Conv c{Kind::Array, Elem, N};
    Staged staged;
    if (!stage(o, c, staged)) return -1;
    commit(staged, c, dst);
    return 0;
}
template <class T, Kind Elem, std::uint32_t N>
constexpr Conv optional_array() {
    return custom(optional_array_from_py<T, Elem, N>, nullptr, N * sizeof(T));
}

// A new list (or tuple) of the `n` elements of kind `elem` at `src`.
PyObject* list_from(const void* src, std::size_t n, Kind elem);
PyObject* tuple_from(const void* src, std::size_t n, Kind elem);

// Attach "while processing '<param>'" to the exception being raised.
void add_param_note(const char* param);

// The argument error of a value the conversion took but the function cannot
// use: `type` (ValueError, OverflowError, ...) "expected <expected>, got
// <got>", with the note naming `param`. Always returns false.
bool arg_error(PyObject* type, const char* param, std::string_view expected, std::string_view got);

// The same with a text of the function's own: `type` `text` (ValueError
// unless the function's contract names another class), with the note naming
// `param`. Always returns false.
bool arg_refused(const char* param, std::string_view text, PyObject* type = PyExc_ValueError);

// The texts a number of seconds that is no duration begins with: a negative
// one, and one that is NaN, infinite or too long.
inline constexpr std::string_view kNegativeSeconds = "cannot convert float seconds to Duration: value is negative";
inline constexpr std::string_view kSecondsTooBig =
    "cannot convert float seconds to Duration: value is either too big or NaN";

// A number of seconds as a duration rounded to the nearest nanosecond; a
// negative, NaN, infinite or longer value than a duration holds (about 292
// years) is refused with ValueError naming `param`: kNegativeSeconds or
// kSecondsTooBig, then "expected a number of seconds from 0 to 9.2e9 (about
// 292 years), got <seconds>".
bool seconds_to_nanos(double seconds, std::chrono::nanoseconds* out, const char* param);

// TypeError "'<type>' object is not an instance of '<expected>'" ("'None' is
// not an instance of '<expected>'" for None); always returns false.
bool not_an_instance(PyObject* o, const char* expected);
// The same for an expected class: when the object's class has the same name
// (tavik.Detection and tavik.perception.Detection, say), both are named with
// their modules.
bool not_an_instance(PyObject* o, PyTypeObject* expected);

}  // namespace tavik::py
