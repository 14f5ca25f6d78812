/*
 * Converts Python values to MessagePack bytes and back. Encoding clears the output vector, and
 * pack_root walks the value with an explicit stack of Open frames: open_container writes each
 * list, tuple, set or dict header and pushes a frame, and pack_scalar writes each leaf. A refused
 * value carries its reason in a Refusal, which becomes a TypeError unless a Python error is
 * already set. Decoding unpacks under limits tied to the payload size, then to_python rebuilds the
 * objects recursively. Both directions cap nesting at kMaxGenericDepth, write dict keys in
 * ascending order and turn non-finite floats into nil, which decodes as None.
 */
#include "python/topic_msgpack.hpp"

#include <algorithm>
#include <cmath>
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

// A growable byte sink for the packer.
struct ByteSink {
    // The packer appends every byte here and the vector grows as needed, so this sink sets no size
    // limit of its own.
    std::vector<std::uint8_t>& out;
    void write(const char* p, std::size_t n) { out.insert(out.end(), p, p + n); }
};

using Packer = msgpack::packer<ByteSink>;

// The reason a value is outside the rules; it stays empty when the failure is a Python error
// instead.
struct Refusal {
    std::string text;
};


void pack_utf8(Packer& pk, std::string_view text) {
    pk.pack_str(static_cast<std::uint32_t>(text.size()));
    pk.pack_str_body(text.data(), static_cast<std::uint32_t>(text.size()));
}

bool utf8_view(PyObject* s, std::string_view& out) {
    Py_ssize_t n = 0;
    // A str holding a lone surrogate has no UTF-8 form and fails here; the error is cleared so the
    // caller can report its own reason. The view points into a buffer the str object owns, so it
    // lasts only as long as that str.
    const char* p = PyUnicode_AsUTF8AndSize(s, &n);
    if (!p) {
        PyErr_Clear();
        return false;
    }
    out = std::string_view(p, static_cast<std::size_t>(n));
    return true;
}

// Packs a value that is no container; false with `why` filled (or the
// Python error set) when it is outside the rules.
bool pack_scalar(Packer& pk, PyObject* o, Refusal& why) {
    if (o == Py_None) {
        pk.pack_nil();
        return true;
    }
    // bool is tested before int because it is a subclass of int: otherwise True would be packed as
    // the integer 1.
    if (PyBool_Check(o)) {
        if (o == Py_True) pk.pack_true();
        else pk.pack_false();
        return true;
    }
    if (PyLong_Check(o)) {
        int overflow = 0;
        // Out of the long long range, this sets overflow to +1 or -1 instead of raising.
        const long long s = PyLong_AsLongLongAndOverflow(o, &overflow);
        if (overflow == 0) {
            // -1 is also a real value, so only a pending error marks a failure.
            if (s == -1 && PyErr_Occurred()) return false;
            if (s < 0) pk.pack_int64(s);
            else pk.pack_uint64(static_cast<std::uint64_t>(s));
            return true;
        }
        // Above the signed range a value may still fit unsigned: 2**63 packs as uint64, while
        // 2**64 fails, its error is cleared and it is refused. Values below the signed range are
        // refused at once.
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
        // A NaN or an infinity is sent as nil, so it arrives as None.
        if (std::isfinite(d)) pk.pack_double(d);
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

// Subclasses pass these checks too, and a frozenset counts as a set.
bool is_container(PyObject* o) { return PyList_Check(o) || PyTuple_Check(o) || PyAnySet_Check(o) || PyDict_Check(o); }

// One open container: a list or tuple (borrowed: no Python code runs while
// packing, so it cannot change), a set copied into a list (owned), or a
// dict's entries in ascending key order.
struct Open {
    // The list copy of a set, released when the frame pops or by pack_root's cleanup on an early
    // return.
    PyObject* owned = nullptr;
    // Points into the list or tuple's own item array; it stays null for a dict, and pack_root
    // tells the two frame kinds apart by it.
    PyObject* const* items = nullptr;
    // Key views point into the key strings' UTF-8 buffers and hold the values borrowed from the
    // dict.
    std::vector<std::pair<std::string_view, PyObject*>> entries;
    // Index of the next element to visit; the frame is done when it reaches count.
    std::size_t next = 0;
    std::size_t count = 0;
};

// Opens container `o`: writes its header and pushes its frame.
bool open_container(Packer& pk, PyObject* o, std::vector<Open>& stack, Refusal& why) {
    Open f;
    if (PyAnySet_Check(o)) {
        // The set becomes a list so its items can be walked by index like a sequence.
        f.owned = PySequence_List(o);  // iterating a set runs no Python code
        if (!f.owned) return false;
        o = f.owned;
    }
    if (PyList_Check(o) || PyTuple_Check(o)) {
        f.items = PySequence_Fast_ITEMS(o);
        f.count = static_cast<std::size_t>(PySequence_Fast_GET_SIZE(o));
        // The header announces the count before any element, so exactly count elements must follow
        // it.
        pk.pack_array(static_cast<std::uint32_t>(f.count));
    } else {
        Py_ssize_t pos = 0;
        PyObject *k = nullptr, *v = nullptr;
        f.entries.reserve(static_cast<std::size_t>(PyDict_GET_SIZE(o)));
        while (PyDict_Next(o, &pos, &k, &v)) {
            std::string_view key;
            if (!PyUnicode_Check(k)) {
                why.text = std::string("dict keys must be str, not ") + Py_TYPE(k)->tp_name;
                return false;
            }
            if (!utf8_view(k, key)) {
                why.text = "dict key is not valid UTF-8 (it holds a lone surrogate)";
                return false;
            }
            f.entries.emplace_back(key, v);
        }
        // Keys sort by bytes, so dicts with equal contents encode the same whatever their
        // insertion order: {"b": 1, "a": 2} packs a before b.
        std::sort(f.entries.begin(), f.entries.end(),
                  [](const auto& a, const auto& b) { return a.first < b.first; });
        f.count = f.entries.size();
        pk.pack_map(static_cast<std::uint32_t>(f.count));
    }
    // The frame is pushed only after its header is written; pack_root pops it once count elements
    // follow.
    stack.push_back(std::move(f));
    return true;
}

// Packs `root` with an explicit stack of open containers, so the native
// stack stays flat whatever the nesting; at most kMaxGenericDepth levels.
bool pack_root(Packer& pk, PyObject* root, Refusal& why) {
    std::vector<Open> stack;
    // Drops the set copies of any frames still open when pack_root returns early, on a refusal or
    // an exception.
    struct Release {
        std::vector<Open>& s;
        ~Release() {
            for (Open& f : s) Py_XDECREF(f.owned);
        }
    } release{stack};
    // The next value to pack; null means the top frame chooses the next one.
    PyObject* value = root;
    for (;;) {
        if (value) {
            if (!is_container(value)) {
                if (!pack_scalar(pk, value, why)) return false;
            } else {
                // The new container would sit at depth stack.size() + 1, with the root container
                // at depth 1; anything past kMaxGenericDepth is refused before its header is
                // written.
                if (stack.size() + 1 > kMaxGenericDepth) {
                    why.text = "nesting deeper than 1023 levels";
                    return false;
                }
                if (!open_container(pk, value, stack, why)) return false;
            }
            value = nullptr;
        }
        if (stack.empty()) return true;
        Open& top = stack.back();
        // Frame finished: drop its set copy and resume the parent container.
        if (top.next == top.count) {
            Py_XDECREF(top.owned);
            stack.pop_back();
            continue;
        }
        const std::size_t i = top.next++;
        if (top.items) {
            value = top.items[i];
        } else {
            // For a dict, the key is written just before its value, giving the map its key and
            // value pairs.
            pack_utf8(pk, top.entries[i].first);
            value = top.entries[i].second;
        }
    }
}

// ---- MessagePack to Python ---------------------------------------------------

struct DecodeError {
    std::string text;
};

// Strings come from another process, so their bytes are checked before Python decodes them.
bool valid_utf8(const char* p, std::size_t n) { return compact::check_utf8(std::string_view(p, n)).valid; }

// nullptr with `why` filled (a payload outside the rules) or with the Python
// error set (the interpreter could not build an object).
PyObject* to_python(const msgpack::object& o, std::size_t depth, DecodeError& why) {
    switch (o.type) {
        case msgpack::type::NIL: Py_RETURN_NONE;
        case msgpack::type::BOOLEAN: return PyBool_FromLong(o.via.boolean ? 1 : 0);
        // Positive integers arrive through u64 and negative ones through i64, so the full range of
        // both becomes a Python int.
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
            // The root container, reached with depth 0, checks 1 here, so the limit matches the
            // encoder's count of open containers.
            if (depth + 1 > kMaxGenericDepth) {
                why.text = "depth limit exceeded";
                return nullptr;
            }
            // The list is sized up front; PyList_SET_ITEM fills each slot and takes over the
            // item's reference.
            PyObject* list = PyList_New(static_cast<Py_ssize_t>(o.via.array.size));
            if (!list) return nullptr;
            for (std::uint32_t i = 0; i < o.via.array.size; ++i) {
                PyObject* item = to_python(o.via.array.ptr[i], depth + 1, why);
                if (!item) {
                    // Freeing the list also frees the items already set; its slots that were never
                    // filled are still null.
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
                // Every key is checked before any value is converted, so a bad key fails before
                // any nested objects are built.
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
            // The stable sort keeps equal keys in payload order, so the later PyDict_SetItem
            // replaces the earlier value.
            PyObject* dict = PyDict_New();
            if (!dict) return nullptr;
            for (const msgpack::object_kv* kv : entries) {
                PyObject* v = to_python(kv->val, depth + 1, why);
                // The key is decoded only when the value succeeded; a null k then marks either
                // failure.
                PyObject* k = v ? PyUnicode_DecodeUTF8(kv->key.via.str.ptr,
                                                       static_cast<Py_ssize_t>(kv->key.via.str.size), "strict")
                                : nullptr;
                const bool stored = k && PyDict_SetItem(dict, k, v) == 0;
                // PyDict_SetItem takes its own references, so both are released whether or not it
                // stored them.
                Py_XDECREF(k);
                Py_XDECREF(v);
                if (!stored) {
                    Py_DECREF(dict);
                    return nullptr;
                }
            }
            return dict;
        }
        // Byte strings and extension types have no Python mapping here and are refused.
        case msgpack::type::BIN: why.text = "byte strings are not supported"; return nullptr;
        case msgpack::type::EXT: why.text = "extension types are not supported"; return nullptr;
    }
    // Reached only for a type value outside the cases above.
    why.text = "unknown value type";
    return nullptr;
}

// Turns the pending Python error into text and clears it, so a new error can be raised that
// carries its message.
std::string python_error_text() {
    PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
    PyErr_Fetch(&type, &value, &tb);
    // Normalizing makes value an exception instance, whose str gives the message.
    PyErr_NormalizeException(&type, &value, &tb);
    // Kept when no error was pending or its str could not be made.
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

bool msgpack_from_python(PyObject* value, std::vector<std::uint8_t>& out) {
    // Cleared first so nothing from an earlier call remains; after a failure the vector may hold a
    // partial encoding.
    out.clear();
    Refusal why;
    try {
        ByteSink sink{out};
        Packer pk(sink);
        if (pack_root(pk, value, why)) return true;
    } catch (const std::bad_alloc&) {
        PyErr_SetString(PyExc_RuntimeError, "Failed to serialize to MessagePack: out of memory");
        return false;
    } catch (const std::exception& e) {
        PyErr_Format(PyExc_RuntimeError, "Failed to serialize to MessagePack: %s", e.what());
        return false;
    }
    // A Python error already set, for example by the set copy or the int conversion, wins over the
    // refusal text.
    if (PyErr_Occurred()) return false;
    PyErr_Format(PyExc_TypeError, "Failed to convert Python object: %s", why.text.c_str());
    return false;
}

PyObject* python_from_msgpack(std::span<const std::uint8_t> bytes) {
    // No container or string holds more elements than the payload has bytes:
    // the limits stop a forged count from reserving memory for it.
    const std::size_t n = bytes.size();
    // Array, map, str, bin and ext sizes are each capped at n and the depth at one past
    // kMaxGenericDepth: a 10-byte payload that claims an array of a million elements is refused
    // before anything is reserved for it.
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
    // A broken payload rule: any Python error is cleared and replaced by the rule's text.
    if (!why.text.empty()) {
        PyErr_Clear();
        PyErr_Format(PyExc_RuntimeError, "Failed to deserialize MessagePack: %s", why.text.c_str());
        return nullptr;
    }
    // Otherwise the interpreter failed to build an object, and its message is carried into the new
    // RuntimeError.
    const std::string text = python_error_text();
    PyErr_Format(PyExc_RuntimeError, "Failed to convert to Python: %s", text.c_str());
    return nullptr;
}

}  // namespace tavik::py
