// Python to MessagePack, for generic topics (the rules are in
// topic_msgpack.hpp).
#include "python/kit/kit.hpp"
#include "python/topic/topic_msgpack.hpp"

#include <algorithm>
#include <cstring>
#include <new>
#include <string_view>
#include <utility>

// The packer is used header-only.
#ifndef MSGPACK_NO_BOOST
#define MSGPACK_NO_BOOST
#endif
#include <msgpack.hpp>

namespace tavik::py {
namespace {

// Raised by the sink as soon as the encoding passes its limit.
struct PastLimit {};

// A byte sink of fixed capacity for the packer: the bytes fill `first`, then
// `second`. It counts every byte the encoding produces and stops the
// encoding (PastLimit) at the first write that would pass the capacity, so
// no more work is done for a value that cannot be sent.
struct ByteSink {
    std::span<std::uint8_t> first;
    std::span<std::uint8_t> second;
    std::size_t length = 0;

    std::size_t capacity() const { return first.size() + second.size(); }

    void write(const char* p, std::size_t n) {
        need(n);
        if (length + n <= first.size()) {
            std::memcpy(first.data() + length, p, n);
        } else {
            const std::size_t head = length < first.size() ? first.size() - length : 0;
            if (head != 0) std::memcpy(first.data() + length, p, head);
            std::memcpy(second.data() + (length + head - first.size()), p + head, n - head);
        }
        length += n;
    }
    // Stops the encoding when `n` more bytes cannot fit: the length then
    // counts them, a lower bound of what the whole encoding would take.
    void need(std::size_t n) {
        if (n > capacity() - length) {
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
        pack_float64(sink, PyFloat_AS_DOUBLE(o));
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
            f.items = gather_set(o, sink.capacity() - sink.length);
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

}  // namespace

std::optional<std::size_t> msgpack_from_python(PyObject* value, std::span<std::uint8_t> out) {
    return msgpack_from_python(value, out, {});
}

std::optional<std::size_t> msgpack_from_python(PyObject* value, std::span<std::uint8_t> first,
                                               std::span<std::uint8_t> second) {
    Refusal why;
    ByteSink sink{first, second};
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
    raise_text(PyExc_TypeError, "Failed to convert Python object: " + why.text);
    return std::nullopt;
}

}  // namespace tavik::py
