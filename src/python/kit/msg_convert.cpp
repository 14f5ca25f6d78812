/*
 * Converts between Python objects and the raw bytes of record fields, choosing the conversion by a
 * field's `Conv` kind, and builds the argument errors those conversions raise. Writing goes in two
 * steps: `stage` converts and checks a value into a `Staged` scratch area without touching the
 * record, and `commit` then copies or moves it into the field, so a failed conversion leaves the
 * field as it was. `ItemBuffer` is a fast path for arrays that reads a 1-D buffer directly when
 * its item format converts without loss; other inputs are converted item by item. Failures add a
 * "while processing" note naming the parameter, and type errors name the expected class, with its
 * full module path when two classes share a name.
 */
#include "python/kit/msg_convert.hpp"

#include <fmt/format.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "core/format.hpp"
#include "messages/text_field.hpp"
#include "python/kit/import_gate.hpp"
#include "python/kit/kit.hpp"
#include "python/kit/msg_borrow.hpp"
#include "python/kit/msg_class.hpp"
#include "python/kit/raised_chain.hpp"

namespace tavik::py {
namespace {

// Copies through memcpy so `dst` need not be aligned for T; fields are reached by byte offset
// inside a record.
template <class T>
void store(void* dst, T v) {
    std::memcpy(dst, &v, sizeof v);
}

// Reads by memcpy for the same reason as `store`: the source is an unaligned offset into record
// bytes.
template <class T>
T load(const void* src) {
    T v;
    std::memcpy(&v, src, sizeof v);
    return v;
}

// The int `index` as the argument-error text shows it: its digits, or its
// size when it is too long to read.
std::string int_text(PyObject* index) {
    // The limit counts characters of str(index), including a minus sign; 2**200 has 61 digits and
    // is shown as the phrase. A failed str() or UTF-8 read clears its error and gets the phrase
    // too.
    PyObject* text = PyObject_Str(index);
    Py_ssize_t n = 0;
    const char* utf8 = text ? PyUnicode_AsUTF8AndSize(text, &n) : nullptr;
    std::string shown;
    if (utf8 && n <= 40) {
        shown.assign(utf8, static_cast<std::size_t>(n));
    } else {
        PyErr_Clear();
        shown = "an integer of more than 40 digits";
    }
    Py_XDECREF(text);
    return shown;
}

// The text an integer outside a field narrower than 64 bits begins with.
constexpr const char* kOutOfRange = "out of range integral type conversion attempted";

// The OverflowError of `index`, an int outside [lo, hi] of T (`overflow`:
// beyond the signed 64-bit range, as PyLong_AsLongLongAndOverflow said), in
// the wording `range`.
template <class T>
void raise_out_of_range(PyObject* index, int overflow, IntRange range) {
    // The bounds are widened to long long and unsigned long long so fmt prints them exactly; for
    // uint8 and the value 300 the Bounds wording gives "out of range integral type conversion
    // attempted: expected an integer from 0 to 255, got 300", and a 64-bit field gets the detail
    // without the prefix.
    constexpr auto lo = static_cast<long long>(std::numeric_limits<T>::min());
    constexpr auto hi = static_cast<unsigned long long>(std::numeric_limits<T>::max());
    if (range == IntRange::Bounds) {
        // A field narrower than 64 bits is refused in the wording callers
        // match, the range and the value after it.
        const std::string detail = fmt::format("expected an integer from {} to {}, got {}", lo, hi, int_text(index));
        raise_text(PyExc_OverflowError, sizeof(T) < 8 ? fmt::format("{}: {}", kOutOfRange, detail) : detail);
        return;
    }
    // With the other wording, a 64-bit field or a value beyond int64 is handed to the host's own
    // conversion so its OverflowError text is raised; if that call raises nothing, the fixed text
    // below is used.
    if (sizeof(T) == 8 || overflow != 0) {
        // The host's own conversion refuses it, with its own text.
        if constexpr (std::is_unsigned_v<T> && sizeof(T) == 8) {
            (void)PyLong_AsUnsignedLongLong(index);
        } else {
            (void)PyLong_AsLong(index);
        }
        if (PyErr_Occurred()) return;
    }
    raise_text(PyExc_OverflowError, kOutOfRange);
}

// An integer (an int or an object with __index__; a float is refused with
// the host's TypeError) within [lo, hi]; OverflowError in the wording
// `range` otherwise.
template <class T>
bool to_integer(PyObject* o, T* out, IntRange range) {
    // PyNumber_Index accepts int and objects with __index__ and raises TypeError for a float, so
    // 1.0 is never truncated into an integer field.
    constexpr auto lo = static_cast<long long>(std::numeric_limits<T>::min());
    constexpr auto hi = static_cast<unsigned long long>(std::numeric_limits<T>::max());
    PyObject* index = PyNumber_Index(o);
    if (!index) return false;
    int overflow = 0;
    // Values inside the signed 64-bit range come back exactly; `overflow` is +1 or -1 for values
    // beyond it, with v then -1 and no error set.
    const long long v = PyLong_AsLongLongAndOverflow(index, &overflow);
    bool ok = false;
    if (v == -1 && PyErr_Occurred()) {
        Py_DECREF(index);
        return false;
    }
    if (overflow == 0) {
        // The lower and upper checks are split so the unsigned upper bound is never compared with
        // a negative value: for uint8, -1 fails `v >= lo`, and for uint16, 70000 fails against
        // 65535.
        ok = v >= lo && (v < 0 || static_cast<unsigned long long>(v) <= hi);
        if (ok) *out = static_cast<T>(v);
    } else if (overflow > 0 && hi > static_cast<unsigned long long>(std::numeric_limits<long long>::max())) {
        const unsigned long long u = PyLong_AsUnsignedLongLong(index);
        ok = !(u == static_cast<unsigned long long>(-1) && PyErr_Occurred());
        if (ok) *out = static_cast<T>(u);
        else PyErr_Clear();
    }
    // The index object is still held here because the error text shows its value; it is released
    // only after the message is built.
    if (!ok) raise_out_of_range<T>(index, overflow, range);
    Py_DECREF(index);
    return ok;
}

// The returned text points into `holder`, which the caller must release only after using the name;
// when the qualname cannot be read, the type's tp_name is used and the error is cleared.
const char* type_qualname(PyObject* o, PyObject*& holder) {
    holder = PyType_GetQualName(Py_TYPE(o));
    const char* name = holder ? PyUnicode_AsUTF8(holder) : nullptr;
    if (!name) {
        PyErr_Clear();
        name = Py_TYPE(o)->tp_name;
    }
    return name;
}

// Matched by type name so numpy never has to be imported; both spellings of its bool scalar type
// are covered.
bool is_numpy_bool(PyObject* o) {
    const char* name = Py_TYPE(o)->tp_name;
    return std::strcmp(name, "numpy.bool_") == 0 || std::strcmp(name, "numpy.bool") == 0;
}

// collections.abc.Sequence, looked up once; nullptr when it cannot be. A
// first import that a SystemExit or KeyboardInterrupt cut short (it runs
// Python code) leaves that set, and the next call looks again.
PyObject* abc_sequence() {
    // The cache is filled only once the lookup finishes: after an ordinary failure, whose error is
    // cleared, it caches nullptr for good, and callers then treat nothing as a registered
    // Sequence.
    static bool looked = false;
    static PyObject* cls = nullptr;
    if (looked) return cls;
    PyObject* module = import_module("collections.abc");
    PyObject* found = module ? PyObject_GetAttrString(module, "Sequence") : nullptr;
    Py_XDECREF(module);
    if (!found && !clear_ordinary_error()) return nullptr;
    looked = true;
    cls = found;
    return cls;
}

std::size_t elem_size(const Conv& c) { return scalar_size(c.elem); }

// The element kind of a buffer format ("f", "<f", "=d", "@B", ...) whose items
// convert to a field of kind `elem` without any possible failure and with the
// value the item-by-item rule gives; nothing for every other format.
std::optional<Kind> lossless_source(const char* format, Kind elem) {
    // A missing format means unsigned bytes under the buffer protocol. Only one native, standard
    // or little-endian prefix is skipped, so a big-endian format such as ">d" or a multi-character
    // format gets nothing.
    if (!format) format = "B";
    if (*format == '@' || *format == '=' || *format == '<') ++format;
    if (format[0] == '\0' || format[1] != '\0') return std::nullopt;
    switch (format[0]) {
        // A float source suits either float width: F32 to F64 is exact, and F64 to F32 rounds just
        // as `to_f32` would for each item.
        case 'f': return elem == Kind::F32 || elem == Kind::F64 ? std::optional(Kind::F32) : std::nullopt;
        case 'd': return elem == Kind::F32 || elem == Kind::F64 ? std::optional(Kind::F64) : std::nullopt;
        case 'b': return elem == Kind::I8 ? std::optional(Kind::I8) : std::nullopt;
        case 'B': return elem == Kind::U8 ? std::optional(Kind::U8) : std::nullopt;
        case 'H': return elem == Kind::U16 ? std::optional(Kind::U16) : std::nullopt;
        case 'I': return elem == Kind::U32 ? std::optional(Kind::U32) : std::nullopt;
        // With a standard-size prefix 'L' has 4 bytes, not 8; the item size check in the
        // ItemBuffer constructor then rejects it for a U64 field.
        case 'L': case 'Q': return elem == Kind::U64 ? std::optional(Kind::U64) : std::nullopt;
        case 'l': case 'q': return elem == Kind::I64 ? std::optional(Kind::I64) : std::nullopt;
        case '?': return elem == Kind::Bool ? std::optional(Kind::Bool) : std::nullopt;
        default: return std::nullopt;
    }
}

}  // namespace

// Strings and objects without the buffer protocol leave the buffer unusable, and the caller falls
// back to item-by-item conversion.
ItemBuffer::ItemBuffer(PyObject* o, Kind elem) : elem_(elem) {
    if (PyUnicode_Check(o) || !PyObject_CheckBuffer(o)) return;
    // A C-contiguous view with its format is asked for, so the items lie back to back, `itemsize`
    // bytes apart, and the format can be checked.
    if (PyObject_GetBuffer(o, &view_, PyBUF_FORMAT | PyBUF_C_CONTIGUOUS) != 0) {
        // Converted item by item instead; a SystemExit or KeyboardInterrupt
        // from the object's own buffer code stays set for the caller.
        (void)clear_ordinary_error();
        return;
    }
    // Set as soon as the view is held, so the destructor releases it even when the checks below
    // leave the buffer unusable.
    held_ = true;
    const std::optional<Kind> source = lossless_source(view_.format, elem);
    // A numpy float64 array of shape (3,) for an F32 field passes: format "d", itemsize 8, source
    // F64, count 3. A 2-D array or a mismatched item size keeps the item-by-item path.
    if (view_.ndim != 1 || !source || static_cast<std::size_t>(view_.itemsize) != scalar_size(*source)) return;
    source_ = *source;
    count_ = static_cast<std::size_t>(view_.shape[0]);
    usable_ = true;
}

ItemBuffer::~ItemBuffer() {
    if (held_) PyBuffer_Release(&view_);
}

// Bool is left out even when the kinds match, so that `write` turns every nonzero byte into 1
// instead of copying it unchanged.
const void* ItemBuffer::same_items() const noexcept {
    return source_ == elem_ && elem_ != Kind::Bool ? view_.buf : nullptr;
}

// `dst` must hold count() items of the field's element size. Since lossless_source pairs different
// kinds only for the two float widths, the last branch can only be F64 read from F32.
void ItemBuffer::write(unsigned char* dst) const noexcept {
    const std::size_t n = count();
    const auto* src = static_cast<const unsigned char*>(view_.buf);
    if (same_items()) {
        // The copy is skipped for an empty buffer, whose data pointer need not be valid.
        if (n != 0) std::memcpy(dst, src, n * scalar_size(elem_));
    } else if (elem_ == Kind::Bool) {
        for (std::size_t i = 0; i < n; ++i) dst[i] = src[i] != 0 ? 1 : 0;
    } else if (elem_ == Kind::F32) {  // from double: rounded to nearest
        for (std::size_t i = 0; i < n; ++i) store(dst + 4 * i, static_cast<float>(load<double>(src + 8 * i)));
    } else {  // F64 from float: exact
        for (std::size_t i = 0; i < n; ++i) store(dst + 8 * i, static_cast<double>(load<float>(src + 4 * i)));
    }
}

// Kinds without a case here, such as the compound kinds, have no scalar size and give 0.
std::size_t scalar_size(Kind k) {
    switch (k) {
        case Kind::F64: case Kind::U64: case Kind::I64: return 8;
        case Kind::F32: case Kind::U32: return 4;
        case Kind::U16: return 2;
        case Kind::I8: case Kind::U8: case Kind::Bool: return 1;
        default: return 0;
    }
}

// The bytes a field occupies inside its record: text capacity, whole array extent, the nested
// record size, or the custom size.
std::size_t field_size(const Conv& c) {
    switch (c.kind) {
        case Kind::Text: return c.extent;
        case Kind::Array: return c.extent * elem_size(c);
        case Kind::Nested: return c.nested->record_size();
        case Kind::Custom: return c.size;
        default: return scalar_size(c.kind);
    }
}

// ---- scalars -------------------------------------------------------------------------------

bool to_f64(PyObject* o, double* out) {
    // An exact float is read directly; everything else goes through the number protocol.
    if (PyFloat_CheckExact(o)) {
        *out = PyFloat_AS_DOUBLE(o);
        return true;
    }
    // -1.0 is also a valid result, so only an error that is actually set marks a failure.
    double v = PyFloat_AsDouble(o);  // __float__, then __index__; ints too large overflow
    if (v == -1.0 && PyErr_Occurred()) return false;
    *out = v;
    return true;
}

bool to_f32(PyObject* o, float* out) {
    double v;
    if (!to_f64(o, &v)) return false;
    *out = static_cast<float>(v);  // nearest, ties to even; beyond range: infinity
    return true;
}

// Every integer width shares `to_integer`, which takes its bounds from T.
bool to_i8(PyObject* o, std::int8_t* out, IntRange range) { return to_integer(o, out, range); }
bool to_u8(PyObject* o, std::uint8_t* out, IntRange range) { return to_integer(o, out, range); }
bool to_u16(PyObject* o, std::uint16_t* out, IntRange range) { return to_integer(o, out, range); }
bool to_u32(PyObject* o, std::uint32_t* out, IntRange range) { return to_integer(o, out, range); }
bool to_i32(PyObject* o, std::int32_t* out, IntRange range) { return to_integer(o, out, range); }
bool to_u64(PyObject* o, std::uint64_t* out, IntRange range) { return to_integer(o, out, range); }
bool to_i64(PyObject* o, std::int64_t* out, IntRange range) { return to_integer(o, out, range); }

// Only Python bools and numpy bool scalars are accepted; 0 and 1 are refused with "'int' object is
// not an instance of 'bool'".
bool to_bool(PyObject* o, bool* out) {
    if (o == Py_True || o == Py_False) {
        *out = o == Py_True;
        return true;
    }
    if (is_numpy_bool(o)) {
        // Truth testing may run code and fail, which is reported as a failed conversion.
        int truth = PyObject_IsTrue(o);
        if (truth < 0) return false;
        *out = truth != 0;
        return true;
    }
    return not_an_instance(o, "bool");
}

// Both the type check and the UTF-8 read come before anything is written, so a refused value
// leaves `dst` unchanged.
bool to_text(PyObject* o, char* dst, std::size_t capacity) {
    if (!PyUnicode_Check(o)) return not_an_instance(o, "str");
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(o, &size);  // UnicodeEncodeError for lone surrogates
    if (!utf8) return false;
    // Cut by bytes to capacity - 1; every following byte is zeroed.
    msg::write_text({reinterpret_cast<std::uint8_t*>(dst), capacity},
                    {utf8, static_cast<std::size_t>(size)});
    return true;
}

// Each case converts into a local first and stores it only on success, so `dst` is unchanged on
// failure; a bool is stored as one byte, 0 or 1.
bool to_scalar(PyObject* o, Kind k, void* dst, IntRange range) {
    switch (k) {
        case Kind::F64: { double v{}; if (!to_f64(o, &v)) return false; store(dst, v); return true; }
        case Kind::F32: { float v{}; if (!to_f32(o, &v)) return false; store(dst, v); return true; }
        case Kind::I8: { std::int8_t v{}; if (!to_i8(o, &v, range)) return false; store(dst, v); return true; }
        case Kind::U8: { std::uint8_t v{}; if (!to_u8(o, &v, range)) return false; store(dst, v); return true; }
        case Kind::U16: { std::uint16_t v{}; if (!to_u16(o, &v, range)) return false; store(dst, v); return true; }
        case Kind::U32: { std::uint32_t v{}; if (!to_u32(o, &v, range)) return false; store(dst, v); return true; }
        case Kind::U64: { std::uint64_t v{}; if (!to_u64(o, &v, range)) return false; store(dst, v); return true; }
        case Kind::I64: { std::int64_t v{}; if (!to_i64(o, &v, range)) return false; store(dst, v); return true; }
        case Kind::Bool: {
            bool v = false;
            if (!to_bool(o, &v)) return false;
            store(dst, static_cast<unsigned char>(v));
            return true;
        }
        default:
            PyErr_SetString(PyExc_SystemError, "not a scalar field kind");
            return false;
    }
}

// Returns a new reference to a tuple or list that the caller reads with the PySequence_Fast macros
// and must release.
PyObject* sequence_items(PyObject* o) {
    if (PyUnicode_Check(o)) {
        PyErr_SetString(PyExc_TypeError,
                        "Can't extract `str` to `Vec`: expected a sequence (a list, tuple or array), not a str");
        return nullptr;
    }
    // Element conversions run Python code (__float__, __index__) that may
    // change or empty the caller's list: the items are read from a private
    // tuple that holds its own references.
    if (PyTuple_CheckExact(o)) {
        // An exact tuple cannot change, so taking a reference is enough; tuple and list subclasses
        // go through the generic path.
        Py_INCREF(o);
        return o;
    }
    if (PyList_CheckExact(o)) return PyList_AsTuple(o);
    // An object without the sequence protocol is still accepted when it is registered as a
    // collections.abc.Sequence, and is then read by iteration.
    if (!PySequence_Check(o)) {
        PyObject* abc = abc_sequence();
        // No class and no error means the lookup failed in an ordinary way, which is treated as
        // not being a Sequence.
        if (!abc && PyErr_Occurred()) return nullptr;
        int is_seq = abc ? PyObject_IsInstance(o, abc) : 0;
        if (is_seq < 0) return nullptr;
        if (!is_seq) {
            not_an_instance(o, "Sequence");
            return nullptr;
        }
    }
    return PySequence_List(o);  // a new list of the elements in iteration order
}

// ---- reading ---------------------------------------------------------------------------------

PyObject* scalar_to_py(const void* src, Kind k) {
    switch (k) {
        case Kind::F64: return PyFloat_FromDouble(load<double>(src));
        case Kind::F32: return PyFloat_FromDouble(static_cast<double>(load<float>(src)));
        case Kind::I8: return PyLong_FromLong(load<std::int8_t>(src));
        case Kind::U8: return PyLong_FromUnsignedLong(load<std::uint8_t>(src));
        case Kind::U16: return PyLong_FromUnsignedLong(load<std::uint16_t>(src));
        case Kind::U32: return PyLong_FromUnsignedLong(load<std::uint32_t>(src));
        case Kind::U64: return PyLong_FromUnsignedLongLong(load<std::uint64_t>(src));
        case Kind::I64: return PyLong_FromLongLong(load<std::int64_t>(src));
        // Any nonzero stored byte reads back as True.
        case Kind::Bool: return PyBool_FromLong(load<unsigned char>(src) != 0);
        default:
            PyErr_SetString(PyExc_SystemError, "not a scalar field kind");
            return nullptr;
    }
}

// "replace" lets a multi-byte character that the capacity cut in half decode to a replacement
// character instead of raising.
PyObject* text_to_py(const char* src, std::size_t capacity) {
    std::string_view bytes = msg::text_bytes({reinterpret_cast<const std::uint8_t*>(src), capacity});
    return PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), "replace");
}

// Returns a new reference; a nested field is wrapped as a new object holding a copy of the
// record's bytes, not a view of them.
PyObject* to_python(const void* src, const Conv& c) {
    switch (c.kind) {
        case Kind::Text: return text_to_py(static_cast<const char*>(src), c.extent);
        case Kind::Array: return list_from(src, c.extent, c.elem);
        case Kind::Nested: return wrap_record(*c.nested, src);
        case Kind::Custom: return c.to_py(src);
        default: return scalar_to_py(src, c.kind);
    }
}

// PyList_SET_ITEM takes over each item's reference, so on failure releasing the list also frees
// the items already set.
PyObject* list_from(const void* src, std::size_t n, Kind elem) {
    PyObject* list = PyList_New(static_cast<Py_ssize_t>(n));
    if (!list) return nullptr;
    std::size_t step = scalar_size(elem);
    for (std::size_t i = 0; i < n; ++i) {
        PyObject* item = scalar_to_py(static_cast<const char*>(src) + i * step, elem);
        if (!item) {
            Py_DECREF(list);
            return nullptr;
        }
        PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), item);
    }
    return list;
}

PyObject* tuple_from(const void* src, std::size_t n, Kind elem) {
    PyObject* list = list_from(src, n, elem);
    if (!list) return nullptr;
    PyObject* tuple = PyList_AsTuple(list);
    Py_DECREF(list);
    return tuple;
}

// ---- staged writes ------------------------------------------------------------------------------

unsigned char* Staged::reserve(std::size_t n) {
    // Small sizes use the inline storage and free any earlier heap block; on allocation failure
    // the size is reset to 0 and nullptr comes back with MemoryError set.
    size_ = n;
    if (n <= sizeof inline_) {
        heap_.reset();
        return inline_;
    }
    heap_.reset(new (std::nothrow) unsigned char[n]);
    if (!heap_) {
        size_ = 0;
        PyErr_NoMemory();
    }
    return heap_.get();
}

// The value is fully converted and checked into `out` before any record byte is touched; the
// caller calls `commit` only when this returns true.
bool stage(PyObject* o, const Conv& c, Staged& out, IntRange range) {
    switch (c.kind) {
        case Kind::Text: {
            auto* dst = reinterpret_cast<char*>(out.reserve(c.extent));
            return dst && to_text(o, dst, c.extent);
        }
        case Kind::Array: {
            // The buffer path copies or widens the whole array in one pass. When the buffer is
            // unusable but an interrupt-type error is still set, that error is returned below
            // instead of falling back.
            if (const ItemBuffer buffer(o, c.elem); buffer) {
                unsigned char* dst = out.reserve(buffer.count() * elem_size(c));
                if (!dst) return false;
                buffer.write(dst);
                out.count = buffer.count();
                return true;
            }
            if (PyErr_Occurred()) return false;
            PyObject* items = sequence_items(o);
            if (!items) return false;
            Py_ssize_t n = PySequence_Fast_GET_SIZE(items);
            std::size_t step = elem_size(c);
            unsigned char* dst = out.reserve(static_cast<std::size_t>(n) * step);
            if (!dst) {
                Py_DECREF(items);
                return false;
            }
            // Every element is converted before anything is stored.
            for (Py_ssize_t i = 0; i < n; ++i) {
                if (!to_scalar(PySequence_Fast_GET_ITEM(items, i), c.elem, dst + i * step, range)) {
                    Py_DECREF(items);
                    return false;
                }
            }
            Py_DECREF(items);
            out.count = static_cast<std::size_t>(n);
            return true;
        }
        case Kind::Nested: {
            // The source object is read under a shared borrow so it cannot be changed in place
            // while it is copied.
            if (!is_instance(o, *c.nested)) return not_an_instance(o, c.nested->name());
            SharedBorrow borrow(o);
            if (!borrow) return false;
            unsigned char* dst = out.reserve(c.nested->record_size());
            if (!dst) return false;
            if (const RecordOps* owned = c.nested->record.owned) {
                if (!owned->copy(dst, record_of(o))) {
                    PyErr_NoMemory();
                    return false;
                }
                // An owned copy is a live C++ value, unlike the plain bytes of the other kinds, so
                // its destroy operation is kept with it in the staging area.
                out.destroy = owned->destroy;
                return true;
            }
            std::memcpy(dst, record_of(o), c.nested->record_size());
            return true;
        }
        case Kind::Custom: {
            // The custom conversion reports success with 0 and writes into staging memory of the
            // declared size.
            unsigned char* dst = out.reserve(c.size);
            return dst && c.from_py(o, dst) == 0;
        }
        default: {
            unsigned char* dst = out.reserve(scalar_size(c.kind));
            return dst && to_scalar(o, c.kind, dst, range);
        }
    }
}

// Arrays copy at most `extent` items: 5 staged items into an extent of 3 copy 3, while 2 copy 2.
// Owned nested records are move-assigned so the field's old buffers are released by the
// assignment, and everything else is copied byte for byte.
void commit(const Staged& v, const Conv& c, void* dst) {
    if (c.kind == Kind::Array) {
        const std::size_t n = std::min<std::size_t>(v.count, c.extent);
        std::memcpy(dst, v.data(), n * elem_size(c));
        return;
    }
    if (c.kind == Kind::Nested && c.nested->record.owned) {
        c.nested->record.owned->move_assign(dst, const_cast<unsigned char*>(v.data()));
        return;
    }
    std::memcpy(dst, v.data(), v.size());
}

// Text, custom and scalar values are converted straight into `dst`, while arrays and nested
// records go through staging. Any failure gets the parameter note.
bool convert_arg(PyObject* o, const Conv& c, void* dst, const char* param, IntRange range) {
    bool ok;
    switch (c.kind) {
        case Kind::Text: ok = to_text(o, static_cast<char*>(dst), c.extent); break;
        case Kind::Array:
        case Kind::Nested: {
            Staged staged;
            ok = stage(o, c, staged, range);
            if (ok) commit(staged, c, dst);
            break;
        }
        case Kind::Custom: ok = c.from_py(o, dst) == 0; break;
        default: ok = to_scalar(o, c.kind, dst, range); break;
    }
    if (!ok) add_param_note(param);
    return ok;
}

// The error is normalised so that `value` is an exception instance with add_note; for a parameter
// "v" the note reads "while processing 'v'".
void add_param_note(const char* param) {
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    if (!type) return;
    PyErr_NormalizeException(&type, &value, &traceback);
    if (value) {
        PyObject* note = PyUnicode_FromFormat("while processing '%s'", param);
        PyObject* r = note ? PyObject_CallMethod(value, "add_note", "O", note) : nullptr;
        Py_XDECREF(note);
        if (r) {
            Py_DECREF(r);
        } else if (!clear_ordinary_error()) {
            // An add_note of the program's own that asked to end (or Ctrl+C
            // landing in it): that comes out, the error it was noting in its
            // chain.
            if (traceback) PyException_SetTraceback(value, traceback);
            Py_XDECREF(type);
            Py_XDECREF(traceback);
            restore_raised(chain_raised(value, fetch_raised()));
            return;
        }
        // Otherwise a host without notes raises the error as it is.
    }
    // The traceback is put back on the instance before the error is restored, and the restore
    // takes over the fetched references.
    if (traceback) PyException_SetTraceback(value, traceback);
    PyErr_Restore(type, value, traceback);
}

namespace {

// Always returns false, so callers can write `return arg_refused(...)`.
bool raise_noted(PyObject* type, const char* param, std::string_view text) {
    raise_text(type, text);
    add_param_note(param);
    return false;
}

}  // namespace

// For example, expected "a positive number" and got "-1" raise "expected a positive number, got
// -1", with the note for `param`.
bool arg_error(PyObject* type, const char* param, std::string_view expected, std::string_view got) {
    return raise_noted(type, param, fmt::format("expected {}, got {}", expected, got));
}

bool arg_refused(const char* param, std::string_view text, PyObject* type) { return raise_noted(type, param, text); }

// nearbyint uses the current rounding mode, which is round-to-nearest-even by default, so 1.5e-9
// seconds becomes 2 ns. The negated test also refuses NaN, which fails every comparison and is
// reported with the too-big wording; 1e10 seconds gives 1e19 ns and is refused.
bool seconds_to_nanos(double seconds, std::chrono::nanoseconds* out, const char* param) {
    const double ns = std::nearbyint(seconds * 1e9);
    // A duration holds about 292 years (2^63 ns).
    if (!(seconds >= 0.0 && ns < 9.2e18))
        return arg_refused(param,
                           fmt::format("{}: expected a number of seconds from 0 to 9.2e9 (about 292 years), got {}",
                                       seconds < 0.0 ? kNegativeSeconds : kSecondsTooBig, short_float(seconds)));
    *out = std::chrono::nanoseconds(static_cast<std::int64_t>(ns));
    return true;
}

// None gets its own wording; other objects are named by their type's qualname.
bool not_an_instance(PyObject* o, const char* expected) {
    if (o == Py_None) {
        PyErr_Format(PyExc_TypeError, "'None' is not an instance of '%s'", expected);
        return false;
    }
    PyObject* holder = nullptr;
    const char* name = type_qualname(o, holder);
    PyErr_Format(PyExc_TypeError, "'%s' object is not an instance of '%s'", name, expected);
    Py_XDECREF(holder);
    return false;
}

namespace {
// The name by which a program reaches a class: "<module>.<qualname>", where
// a class of this module (whose __module__ is "builtins") is named after the
// public module that holds it (tavik, tavik.perception); its qualname alone
// when neither tells. nullptr with the error set.
PyObject* full_name(PyTypeObject* type) {
    // A type whose __module__ is a string other than "builtins" is named "<module>.<qualname>";
    // any other type is looked for in the loaded public modules below.
    PyObject* qualname = PyType_GetQualName(type);
    if (!qualname) return nullptr;
    PyObject* module = PyObject_GetAttrString(reinterpret_cast<PyObject*>(type), "__module__");
    if (module && PyUnicode_Check(module) && PyUnicode_CompareWithASCIIString(module, "builtins") != 0) {
        PyObject* name = PyUnicode_FromFormat("%U.%U", module, qualname);
        Py_DECREF(module);
        Py_DECREF(qualname);
        return name;
    }
    Py_XDECREF(module);
    // A metaclass's __module__ may run the program's code: what asks to end
    // comes out.
    if (!clear_ordinary_error()) {
        Py_DECREF(qualname);
        return nullptr;
    }
    // The more specific module comes first. PyImport_GetModule only looks in sys.modules and never
    // imports, and a type counts as found only when the attribute is this very type object.
    static const std::pair<const char*, const char*> kHomes[] = {{"tavik._tavik.perception", "tavik.perception"},
                                                                 {"tavik._tavik", "tavik"}};
    for (const auto& [loaded, shown] : kHomes) {
        PyObject* key = PyUnicode_FromString(loaded);
        PyObject* home = key ? PyImport_GetModule(key) : nullptr;
        Py_XDECREF(key);
        PyObject* found = home ? PyObject_GetAttr(home, qualname) : nullptr;
        Py_XDECREF(home);
        // A home that is not loaded or has no such attribute is simply skipped.
        PyErr_Clear();
        const bool here = found == reinterpret_cast<PyObject*>(type);
        Py_XDECREF(found);
        if (here) {
            PyObject* name = PyUnicode_FromFormat("%s.%U", shown, qualname);
            Py_DECREF(qualname);
            return name;
        }
    }
    return qualname;
}
}  // namespace

// The names differ in most cases, and the short message is used. When the object's type has the
// expected qualname but is a different type, both sides get full names so the message does not
// read as "'Pose' object is not an instance of 'Pose'".
bool not_an_instance(PyObject* o, PyTypeObject* expected) {
    if (expected == nullptr) return false;  // its creation failed: that error stands
    PyObject* holder = nullptr;
    PyObject* expected_name = PyType_GetQualName(expected);
    const char* expected_text = expected_name ? PyUnicode_AsUTF8(expected_name) : nullptr;
    if (!expected_text) {
        PyErr_Clear();
        expected_text = expected->tp_name;
    }
    const bool same_name =
        o != Py_None && std::strcmp(type_qualname(o, holder), expected_text) == 0 && Py_TYPE(o) != expected;
    Py_XDECREF(holder);
    if (!same_name) {
        not_an_instance(o, expected_text);
        Py_XDECREF(expected_name);
        return false;
    }
    Py_XDECREF(expected_name);
    PyObject* given = full_name(Py_TYPE(o));
    PyObject* wanted = given ? full_name(expected) : nullptr;
    // If either full name cannot be built, the error raised while building it stands instead of
    // the TypeError.
    if (given && wanted)
        PyErr_Format(PyExc_TypeError, "'%U' object is not an instance of '%U'", given, wanted);
    Py_XDECREF(given);
    Py_XDECREF(wanted);
    return false;
}

}  // namespace tavik::py
