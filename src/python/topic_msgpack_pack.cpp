#include "python/topic_msgpack.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <string_view>
#include <utility>

// The packer and unpacker are used header-only.
#ifndef MSGPACK_NO_BOOST
#define MSGPACK_NO_BOOST
#endif
#include <msgpack.hpp>

#include "core/compact.hpp"

namespace tavik::py {
namespace {

// Raised by the sink as soon as the encoding passes its limit.
struct PastLimit {};

// A byte sink of fixed capacity for the packer. It counts every byte the
// encoding produces and stops the encoding (PastLimit) at the first write
// that would pass the capacity, so no more work is done for a value that
// cannot be sent.
struct ByteSink {
    std::span<std::uint8_t> out;
    std::size_t length = 0;

    void write(const char* p, std::size_t n) {
        if (n > out.size() - length) {
            length += n;
            throw PastLimit{};
        }
        std::memcpy(out.data() + length, p, n);
        length += n;
    }
    // Stops the encoding when `n` more bytes cannot fit: the length then
    // counts them, a lower bound of what the whole encoding would take.
    void need(std::size_t n) {
        if (n > out.size() - length) {
            length += n;
            throw PastLimit{};
        }
    }
};

using Packer = msgpack::packer<ByteSink>;

struct Refusal {
    std::string text;
};

// An owned reference.
class Ref {
public:
    Ref() = default;
    explicit Ref(PyObject* o) noexcept : o_(o) {}
    Ref(Ref&& r) noexcept : o_(std::exchange(r.o_, nullptr)) {}
    Ref& operator=(Ref&& r) noexcept {
        std::swap(o_, r.o_);
        return *this;
    }
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    ~Ref() { Py_XDECREF(o_); }
    static Ref borrow(PyObject* o) noexcept {
        Py_INCREF(o);
        return Ref(o);
    }
    PyObject* get() const noexcept { return o_; }
    explicit operator bool() const noexcept { return o_ != nullptr; }

private:
    PyObject* o_ = nullptr;
};

void pack_utf8(Packer& pk, std::string_view text) {
    pk.pack_str(static_cast<std::uint32_t>(text.size()));
    pk.pack_str_body(text.data(), static_cast<std::uint32_t>(text.size()));
}

// Every float as float 64, whole values included (the packer's own
// pack_double would write those as integers).
void pack_float64(ByteSink& sink, double d) {
    std::uint64_t bits;
    std::memcpy(&bits, &d, sizeof bits);
    char buf[9];
    buf[0] = static_cast<char>(0xcb);
    for (int i = 0; i < 8; ++i) buf[1 + i] = static_cast<char>(bits >> (56 - 8 * i));
    sink.write(buf, sizeof buf);
}

bool utf8_view(PyObject* s, std::string_view& out) {
    Py_ssize_t n = 0;
    const char* p = PyUnicode_AsUTF8AndSize(s, &n);
    if (!p) {
        PyErr_Clear();
        return false;
    }
    out = std::string_view(p, static_cast<std::size_t>(n));
    return true;
}

// Packs a value that is no container; false with `why` filled (or the
// Python error set) when it is outside the rules. Runs no Python code.
bool pack_scalar(Packer& pk, ByteSink& sink, PyObject* o, Refusal& why) {
    if (o == Py_None) {
        pk.pack_nil();
        return true;
    }
    if (PyBool_Check(o)) {
        if (o == Py_True) pk.pack_true();
        else pk.pack_false();
        return true;
    }
    if (PyLong_Check(o)) {
        int overflow = 0;
        const long long s = PyLong_AsLongLongAndOverflow(o, &overflow);
        if (overflow == 0) {
            if (s == -1 && PyErr_Occurred()) return false;
            if (s < 0) pk.pack_int64(s);
            else pk.pack_uint64(static_cast<std::uint64_t>(s));
            return true;
        }
        if (overflow > 0) {
            const unsigned long long u = PyLong_AsUnsignedLongLong(o);
            if (!(u == static_cast<unsigned long long>(-1) && PyErr_Occurred())) {
                pk.pack_uint64(u);
                return true;
            }
            PyErr_Clear();
        }
        why.text = "int out of the 64-bit range";
        return false;
    }
    if (PyFloat_Check(o)) {
        const double d = PyFloat_AS_DOUBLE(o);
        if (std::isfinite(d)) pack_float64(sink, d);
        else pk.pack_nil();
        return true;
    }
    if (PyUnicode_Check(o)) {
        std::string_view text;
        if (!utf8_view(o, text)) {
            why.text = "str is not valid UTF-8 (it holds a lone surrogate)";
            return false;
        }
        pack_utf8(pk, text);
        return true;
    }
    why.text = std::string("unsupported type ") + Py_TYPE(o)->tp_name;
    return false;
}

bool is_container(PyObject* o) { return PyList_Check(o) || PyTuple_Check(o) || PyAnySet_Check(o) || PyDict_Check(o); }

// One dict entry: the key's UTF-8 text lives in the key object held here.
struct Entry {
    std::string_view text;
    Ref key;
    Ref value;
};

// One open container. It owns everything it will still visit: a tuple (a
// list is copied into one, a set's items are gathered into one) or the
// dict's entries in ascending key order. Python code that runs while the
// value is packed (a set subclass's __iter__, a finaliser) can then change
// or free the caller's containers without touching what is packed.
struct Open {
    Ref items;
    std::vector<Entry> entries;
    std::size_t next = 0;
    std::size_t count = 0;
};

// The least bytes an element of an array (1) or an entry of a map (2) takes.
constexpr std::size_t kLeastItemBytes = 1;
constexpr std::size_t kLeastEntryBytes = 2;

// Bytes of the header of an array or map of `n` elements.
constexpr std::size_t header_bytes(std::size_t n) { return n < 16 ? 1 : n <= 0xffff ? 3 : 5; }

// The least bytes a container of `n` elements of `least` bytes each takes.
constexpr std::size_t least_bytes(std::size_t n, std::size_t least) { return header_bytes(n) + n * least; }

// The items of set `o` in its iteration order, at most `most` of them (one
// more stops the gathering: the encoding could not fit). Iterating a set
// subclass runs its __iter__.
Ref gather_set(PyObject* o, std::size_t most) {
    Ref it(PyObject_GetIter(o));
    if (!it) return Ref();
    Ref list(PyList_New(0));
    if (!list) return Ref();
    while (PyObject* item = PyIter_Next(it.get())) {
        const int rc = PyList_Append(list.get(), item);
        Py_DECREF(item);
        if (rc != 0) return Ref();
        if (static_cast<std::size_t>(PyList_GET_SIZE(list.get())) > most) break;
    }
    if (PyErr_Occurred()) return Ref();
    return Ref(PyList_AsTuple(list.get()));
}

// Opens container `o`: takes what it holds, writes its header and pushes its
// frame. Stops the encoding (PastLimit) as soon as the container's smallest
// encoding cannot fit, before its items are copied.
bool open_container(Packer& pk, ByteSink& sink, PyObject* o, std::vector<Open>& stack, Refusal& why) {
    Open f;
    if (PyDict_Check(o)) {
        const auto n = static_cast<std::size_t>(PyDict_GET_SIZE(o));
        sink.need(least_bytes(n, kLeastEntryBytes));
        f.entries.reserve(n);
        Py_ssize_t pos = 0;
        PyObject *k = nullptr, *v = nullptr;
        // Walking a dict runs no Python code; every key and value is held
        // before anything else can.
        while (PyDict_Next(o, &pos, &k, &v)) f.entries.push_back(Entry{{}, Ref::borrow(k), Ref::borrow(v)});
        for (Entry& e : f.entries) {
            if (!PyUnicode_Check(e.key.get())) {
                why.text = std::string("dict keys must be str, not ") + Py_TYPE(e.key.get())->tp_name;
                return false;
            }
            if (!utf8_view(e.key.get(), e.text)) {
                why.text = "dict key is not valid UTF-8 (it holds a lone surrogate)";
                return false;
            }
        }
        std::sort(f.entries.begin(), f.entries.end(), [](const Entry& a, const Entry& b) { return a.text < b.text; });
        f.count = f.entries.size();
        pk.pack_map(static_cast<std::uint32_t>(f.count));
    } else {
        if (PyTuple_Check(o)) {
            f.items = Ref::borrow(o);  // immutable
        } else if (PyList_Check(o)) {
            sink.need(least_bytes(static_cast<std::size_t>(PyList_GET_SIZE(o)), kLeastItemBytes));
            f.items = Ref(PyList_AsTuple(o));
        } else {
            sink.need(least_bytes(static_cast<std::size_t>(PySet_GET_SIZE(o)), kLeastItemBytes));
            f.items = gather_set(o, sink.out.size() - sink.length);
        }
        if (!f.items) return false;
        f.count = static_cast<std::size_t>(PyTuple_GET_SIZE(f.items.get()));
        sink.need(least_bytes(f.count, kLeastItemBytes));
        pk.pack_array(static_cast<std::uint32_t>(f.count));
    }
    stack.push_back(std::move(f));
    return true;
}

// Packs `root` with an explicit stack of open containers, so the native
// stack stays flat whatever the nesting; at most kMaxGenericDepth levels.
bool pack_root(Packer& pk, ByteSink& sink, PyObject* root, Refusal& why) {
    std::vector<Open> stack;
    PyObject* value = root;  // held by the caller or by a frame below
    for (;;) {
        if (value) {
            if (!is_container(value)) {
                if (!pack_scalar(pk, sink, value, why)) return false;
            } else {
                if (stack.size() + 1 > kMaxGenericDepth) {
                    why.text = "nesting deeper than 1023 levels";
                    return false;
                }
                if (!open_container(pk, sink, value, stack, why)) return false;
            }
            value = nullptr;
        }
        if (stack.empty()) return true;
        Open& top = stack.back();
        if (top.next == top.count) {
            stack.pop_back();
            continue;
        }
        const std::size_t i = top.next++;
        if (top.items) {
            value = PyTuple_GET_ITEM(top.items.get(), static_cast<Py_ssize_t>(i));
        } else {
            pack_utf8(pk, top.entries[i].text);
            value = top.entries[i].value.get();
        }
    }
}

// ---- MessagePack to Python ---------------------------------------------------

struct DecodeError {
    std::string text;
};

bool valid_utf8(const char* p, std::size_t n) { return compact::check_utf8(std::string_view(p, n)).valid; }

// nullptr with `why` filled (a payload outside the rules) or with the Python
// error set (the interpreter could not build an object).
PyObject* to_python(const msgpack::object& o, std::size_t depth, DecodeError& why) {
    switch (o.type) {
        case msgpack::type::NIL: Py_RETURN_NONE;
        case msgpack::type::BOOLEAN: return PyBool_FromLong(o.via.boolean ? 1 : 0);
        case msgpack::type::POSITIVE_INTEGER: return PyLong_FromUnsignedLongLong(o.via.u64);
        case msgpack::type::NEGATIVE_INTEGER: return PyLong_FromLongLong(o.via.i64);
        case msgpack::type::FLOAT32:
        case msgpack::type::FLOAT64:
            if (!std::isfinite(o.via.f64)) Py_RETURN_NONE;
            return PyFloat_FromDouble(o.via.f64);
        case msgpack::type::STR:
            if (!valid_utf8(o.via.str.ptr, o.via.str.size)) {
                why.text = "invalid UTF-8 in a string";
                return nullptr;
            }
            return PyUnicode_DecodeUTF8(o.via.str.ptr, static_cast<Py_ssize_t>(o.via.str.size), "strict");
        case msgpack::type::ARRAY: {
            if (depth + 1 > kMaxGenericDepth) {
                why.text = "depth limit exceeded";
                return nullptr;
            }
            PyObject* list = PyList_New(static_cast<Py_ssize_t>(o.via.array.size));
            if (!list) return nullptr;
            for (std::uint32_t i = 0; i < o.via.array.size; ++i) {
                PyObject* item = to_python(o.via.array.ptr[i], depth + 1, why);
                if (!item) {
                    Py_DECREF(list);
                    return nullptr;
                }
                PyList_SET_ITEM(list, i, item);
            }
            return list;
        }
        case msgpack::type::MAP: {
            if (depth + 1 > kMaxGenericDepth) {
                why.text = "depth limit exceeded";
                return nullptr;
            }
            std::vector<const msgpack::object_kv*> entries;
            entries.reserve(o.via.map.size);
            for (std::uint32_t i = 0; i < o.via.map.size; ++i) {
                const msgpack::object_kv& kv = o.via.map.ptr[i];
                if (kv.key.type != msgpack::type::STR) {
                    why.text = "map keys must be strings";
                    return nullptr;
                }
                if (!valid_utf8(kv.key.via.str.ptr, kv.key.via.str.size)) {
                    why.text = "invalid UTF-8 in a map key";
                    return nullptr;
                }
                entries.push_back(&kv);
            }
            auto key = [](const msgpack::object_kv* kv) {
                return std::string_view(kv->key.via.str.ptr, kv->key.via.str.size);
            };
            // Ascending keys; of repeated keys the last one counts.
            std::stable_sort(entries.begin(), entries.end(),
                             [&](const auto* a, const auto* b) { return key(a) < key(b); });
            PyObject* dict = PyDict_New();
            if (!dict) return nullptr;
            for (const msgpack::object_kv* kv : entries) {
                PyObject* v = to_python(kv->val, depth + 1, why);
                PyObject* k = v ? PyUnicode_DecodeUTF8(kv->key.via.str.ptr,
                                                       static_cast<Py_ssize_t>(kv->key.via.str.size), "strict")
                                : nullptr;
                const bool stored = k && PyDict_SetItem(dict, k, v) == 0;
                Py_XDECREF(k);
                Py_XDECREF(v);
                if (!stored) {
                    Py_DECREF(dict);
                    return nullptr;
                }
            }
            return dict;
        }
        case msgpack::type::BIN: why.text = "byte strings are not supported"; return nullptr;
        case msgpack::type::EXT: why.text = "extension types are not supported"; return nullptr;
    }
    why.text = "unknown value type";
    return nullptr;
}

std::string python_error_text() {
    PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    std::string text = "unknown error";
    if (value) {
        if (PyObject* s = PyObject_Str(value)) {
            if (const char* c = PyUnicode_AsUTF8(s)) text = c;
            Py_DECREF(s);
        }
    }
    PyErr_Clear();
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(tb);
    return text;
}

}  // namespace

std::optional<std::size_t> msgpack_from_python(PyObject* value, std::span<std::uint8_t> out) {
    Refusal why;
    ByteSink sink{out};
    try {
        Packer pk(sink);
        if (pack_root(pk, sink, value, why)) return sink.length;
    } catch (const PastLimit&) {
        return sink.length;
    } catch (const std::bad_alloc&) {
        PyErr_SetString(PyExc_RuntimeError, "Failed to serialize to MessagePack: out of memory");
        return std::nullopt;
    } catch (const std::exception& e) {
        PyErr_Format(PyExc_RuntimeError, "Failed to serialize to MessagePack: %s", e.what());
        return std::nullopt;
    }
    if (PyErr_Occurred()) return std::nullopt;
    PyErr_Format(PyExc_TypeError, "Failed to convert Python object: %s", why.text.c_str());
    return std::nullopt;
}

PyObject* python_from_msgpack(std::span<const std::uint8_t> bytes) {
    // No container or string holds more elements than the payload has bytes:
    // the limits stop a forged count from reserving memory for it.
    const std::size_t n = bytes.size();
    const msgpack::unpack_limit limit(n, n, n, n, n, kMaxGenericDepth + 1);
    msgpack::object_handle handle;
    try {
        std::size_t offset = 0;
        handle = msgpack::unpack(reinterpret_cast<const char*>(bytes.data()), n, offset, nullptr, nullptr, limit);
    } catch (const msgpack::depth_size_overflow&) {
        PyErr_SetString(PyExc_RuntimeError, "Failed to deserialize MessagePack: depth limit exceeded");
        return nullptr;
    } catch (const std::exception& e) {
        PyErr_Format(PyExc_RuntimeError, "Failed to deserialize MessagePack: %s", e.what());
        return nullptr;
    }
    DecodeError why;
    PyObject* value = to_python(handle.get(), 0, why);
    if (value) return value;
    if (!why.text.empty()) {
        PyErr_Clear();
        PyErr_Format(PyExc_RuntimeError, "Failed to deserialize MessagePack: %s", why.text.c_str());
        return nullptr;
    }
    const std::string text = python_error_text();
    PyErr_Format(PyExc_RuntimeError, "Failed to convert to Python: %s", text.c_str());
    return nullptr;
}

}  // namespace tavik::py
