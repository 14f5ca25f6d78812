// MessagePack to Python, for generic topics: the payload is read once, front
// to back, straight into Python objects (no intermediate value tree).
//
// A payload comes from shared memory and may be hostile: every count is
// checked against the bytes left before anything is built for it, strings
// must be valid UTF-8, map keys must be strings, and containers nest at most
// kMaxGenericDepth levels ("depth limit exceeded"). Bytes after the first
// value are ignored.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "python/kit/kit.hpp"
#include "python/kit/python_text.hpp"
#include "python/topic/topic_msgpack.hpp"

namespace tavik::py {
namespace {

// Why a payload was refused; empty when the interpreter failed instead (its
// error is set).
struct Refusal {
    const char* text = nullptr;
};

constexpr const char* kShort = "insufficient bytes";

class Decoder {
public:
    Decoder(const std::uint8_t* p, const std::uint8_t* end) : p_(p), end_(end) {}

    // A new reference, or nullptr with `why` filled or the Python error set.
    PyObject* value(std::size_t depth) {
        if (p_ == end_) return refuse(kShort);
        const std::uint8_t b = *p_++;
        if (b <= 0x7f) return PyLong_FromLong(b);
        if (b >= 0xe0) return PyLong_FromLong(static_cast<std::int8_t>(b));
        if (b >= 0xa0 && b <= 0xbf) return str(b & 0x1f);
        if (b >= 0x90 && b <= 0x9f) return array(b & 0x0f, depth);
        if (b >= 0x80 && b <= 0x8f) return map(b & 0x0f, depth);
        switch (b) {
            case 0xc0: Py_RETURN_NONE;
            case 0xc2: Py_RETURN_FALSE;
            case 0xc3: Py_RETURN_TRUE;
            case 0xcc: return unsigned_int(1);
            case 0xcd: return unsigned_int(2);
            case 0xce: return unsigned_int(4);
            case 0xcf: return unsigned_int(8);
            case 0xd0: return signed_int(1);
            case 0xd1: return signed_int(2);
            case 0xd2: return signed_int(4);
            case 0xd3: return signed_int(8);
            case 0xca: {
                std::uint64_t bits = 0;
                if (!big_endian(4, bits)) return nullptr;
                float f;
                const auto narrow = static_cast<std::uint32_t>(bits);
                std::memcpy(&f, &narrow, sizeof f);
                return floating(f);
            }
            case 0xcb: {
                std::uint64_t bits = 0;
                if (!big_endian(8, bits)) return nullptr;
                double d;
                std::memcpy(&d, &bits, sizeof d);
                return floating(d);
            }
            case 0xd9: return sized(1, &Decoder::str);
            case 0xda: return sized(2, &Decoder::str);
            case 0xdb: return sized(4, &Decoder::str);
            case 0xdc: return sized_container(2, depth, &Decoder::array);
            case 0xdd: return sized_container(4, depth, &Decoder::array);
            case 0xde: return sized_container(2, depth, &Decoder::map);
            case 0xdf: return sized_container(4, depth, &Decoder::map);
            case 0xc4: case 0xc5: case 0xc6: return refuse("byte strings are not supported");
            case 0xc7: case 0xc8: case 0xc9: case 0xd4: case 0xd5: case 0xd6: case 0xd7: case 0xd8:
                return refuse("extension types are not supported");
            default: return refuse("invalid MessagePack byte");
        }
    }

    Refusal why;

private:
    PyObject* refuse(const char* text) {
        why.text = text;
        return nullptr;
    }

    std::size_t left() const { return static_cast<std::size_t>(end_ - p_); }

    bool big_endian(std::size_t width, std::uint64_t& out) {
        if (left() < width) {
            refuse(kShort);
            return false;
        }
        out = 0;
        for (std::size_t i = 0; i < width; ++i) out = (out << 8) | p_[i];
        p_ += width;
        return true;
    }

    PyObject* unsigned_int(std::size_t width) {
        std::uint64_t v = 0;
        if (!big_endian(width, v)) return nullptr;
        return PyLong_FromUnsignedLongLong(v);
    }

    PyObject* signed_int(std::size_t width) {
        std::uint64_t v = 0;
        if (!big_endian(width, v)) return nullptr;
        const unsigned shift = static_cast<unsigned>(64 - 8 * width);
        return PyLong_FromLongLong(static_cast<std::int64_t>(v << shift) >> shift);
    }

    static PyObject* floating(double d) { return PyFloat_FromDouble(d); }

    // A str, bin, array or map whose count follows in `width` bytes.
    PyObject* sized(std::size_t width, PyObject* (Decoder::*read)(std::uint64_t)) {
        std::uint64_t n = 0;
        if (!big_endian(width, n)) return nullptr;
        return (this->*read)(n);
    }
    PyObject* sized_container(std::size_t width, std::size_t depth,
                              PyObject* (Decoder::*read)(std::uint64_t, std::size_t)) {
        std::uint64_t n = 0;
        if (!big_endian(width, n)) return nullptr;
        return (this->*read)(n, depth);
    }

    // Text of `n` bytes: a new str, or nothing (refused, or the interpreter's
    // error set).
    PyObject* text(std::uint64_t n, const char* invalid) {
        if (n > left()) return refuse(kShort);
        PyObject* s = PyUnicode_DecodeUTF8(reinterpret_cast<const char*>(p_), static_cast<Py_ssize_t>(n), "strict");
        if (!s) {
            if (!PyErr_ExceptionMatches(PyExc_UnicodeDecodeError)) return nullptr;
            PyErr_Clear();
            return refuse(invalid);
        }
        p_ += n;
        return s;
    }
    PyObject* str(std::uint64_t n) { return text(n, "invalid UTF-8 in a string"); }

    bool enter(std::uint64_t n, std::size_t least, std::size_t depth) {
        if (depth + 1 > kMaxGenericDepth) {
            refuse("depth limit exceeded");
            return false;
        }
        // Every element takes at least `least` bytes: a forged count cannot
        // reserve more than the payload holds.
        if (n > left() / least) {
            refuse(kShort);
            return false;
        }
        return true;
    }

    PyObject* array(std::uint64_t n, std::size_t depth) {
        if (!enter(n, 1, depth)) return nullptr;
        PyObject* list = PyList_New(static_cast<Py_ssize_t>(n));
        if (!list) return nullptr;
        for (std::uint64_t i = 0; i < n; ++i) {
            PyObject* item = value(depth + 1);
            if (!item) {
                Py_DECREF(list);
                return nullptr;
            }
            PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), item);
        }
        return list;
    }

    // A map's entries are inserted in ascending key order (UTF-8 bytes); of
    // repeated keys the last one counts.
    PyObject* map(std::uint64_t n, std::size_t depth) {
        if (!enter(n, 2, depth)) return nullptr;
        struct Entry {
            std::string_view key;
            PyObject* k;
            PyObject* v;
        };
        // Small maps (the common case) need no allocation.
        constexpr std::size_t kInline = 16;
        Entry inline_entries[kInline];
        std::vector<Entry> heap;
        if (n > kInline) heap.resize(static_cast<std::size_t>(n));
        Entry* entries = n > kInline ? heap.data() : inline_entries;
        std::size_t count = 0;
        auto drop = [&] {
            for (std::size_t i = 0; i < count; ++i) {
                Py_DECREF(entries[i].k);
                Py_DECREF(entries[i].v);
            }
        };
        for (; count < n; ++count) {
            std::string_view key;
            PyObject* k = this->key(key);
            PyObject* v = k ? value(depth + 1) : nullptr;
            if (!v) {
                Py_XDECREF(k);
                drop();
                return nullptr;
            }
            entries[count] = Entry{key, k, v};
        }
        auto by_key = [](const Entry& a, const Entry& b) { return a.key < b.key; };
        if (count <= kInline) {
            // Insertion sort: stable, and no buffer.
            for (std::size_t i = 1; i < count; ++i) {
                const Entry e = entries[i];
                std::size_t j = i;
                for (; j > 0 && by_key(e, entries[j - 1]); --j) entries[j] = entries[j - 1];
                entries[j] = e;
            }
        } else {
            std::stable_sort(entries, entries + count, by_key);
        }
        PyObject* dict = PyDict_New();
        bool stored = dict != nullptr;
        for (std::size_t i = 0; stored && i < count; ++i) stored = PyDict_SetItem(dict, entries[i].k, entries[i].v) == 0;
        drop();
        if (!stored) {
            Py_XDECREF(dict);
            return nullptr;
        }
        return dict;
    }

    // A map key: a str of any str form; its UTF-8 bytes are left in `bytes`.
    PyObject* key(std::string_view& bytes) {
        if (p_ == end_) return refuse(kShort);
        const std::uint8_t b = *p_++;
        std::uint64_t n = b & 0x1f;
        std::size_t width = 0;  // of a count that follows
        if (b == 0xd9) width = 1;
        else if (b == 0xda) width = 2;
        else if (b == 0xdb) width = 4;
        else if (b < 0xa0 || b > 0xbf) return refuse("map keys must be strings");
        if (width != 0 && !big_endian(width, n)) return nullptr;
        if (n > left()) return refuse(kShort);
        bytes = std::string_view(reinterpret_cast<const char*>(p_), static_cast<std::size_t>(n));
        return text(n, "invalid UTF-8 in a map key");
    }

    const std::uint8_t* p_;
    const std::uint8_t* end_;
};

std::string python_error_text() {
    PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    std::string text = "unknown error";
    if (value) {
        if (std::optional<std::string> shown = shown_str(value)) text = std::move(*shown);
    }
    PyErr_Clear();
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(tb);
    return text;
}

}  // namespace

PyObject* python_from_msgpack(std::span<const std::uint8_t> bytes) {
    Decoder decoder(bytes.data(), bytes.data() + bytes.size());
    PyObject* value = decoder.value(0);
    if (value) return value;
    if (decoder.why.text) {
        PyErr_Clear();
        PyErr_Format(PyExc_RuntimeError, "Failed to deserialize MessagePack: %s", decoder.why.text);
        return nullptr;
    }
    const std::string text = python_error_text();
    raise_text(PyExc_RuntimeError, "Failed to convert to Python: " + text);
    return nullptr;
}

}  // namespace tavik::py
