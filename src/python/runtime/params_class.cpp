// Params: dictionary-like access to a runtime parameter store of its own,
// and PyParamsKeyIter, the iterator over a snapshot of its names. Values
// cross through the JSON conversion; core errors are raised through the
// error conversion. Only a save gives the interpreter lock up, for as long as
// it waits for another program's save of the file and writes its own: the
// store is safe beside the calls of other threads meanwhile.
#include <fmt/format.h>

#include <memory>

#include "params/runtime_params.hpp"
#include "python/kit/json_convert.hpp"
#include "python/kit/path_arg.hpp"
#include "python/kit/thread_end.hpp"
#include "python/runtime/params.hpp"

namespace tavik::py {
namespace {

// The boxed object owns its store through the pointer. Moving the ParamsValue into the box
// therefore leaves the store at the same address.
struct ParamsValue {
    std::unique_ptr<RuntimeParams> store;
};

// `names` is a snapshot taken when iteration starts, and `next` is the index of the name to hand
// out next. A set or remove on the Params after iter() is not seen by an iterator already made.
struct KeyIter {
    std::vector<std::string> names;
    std::size_t next = 0;
};

// Dereferences without a check and relies on construct having boxed the store it created.
RuntimeParams& store_of(PyObject* self) { return *unbox<ParamsValue>(self).store; }

// None, or the error converted.
PyObject* done(const TResult<void>& r) {
    if (!r.ok()) return set_error(r.error());
    Py_RETURN_NONE;
}

// The value of `key`, or none; false with the error set. Only that value is
// copied out of the store.
bool lookup(PyObject* self, const std::string& key, PyObject** out) {
    *out = nullptr;
    // A missing key yields true with *out left null. This lets callers tell absence (null) apart
    // from a failed conversion (false).
    const std::optional<JsonValue> value = store_of(self).get(key);
    if (!value) return true;
    *out = json_to_python(*value);
    return *out != nullptr;
}

// The single `key` argument of a method.
bool key_arg(const ArgSpec& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, std::string* key) {
    // Both the argument match and the text conversion must succeed before *key is set.
    PyObject* a[1];
    return match_args(sig, args, nargs, kwnames, a) && arg_string(a[0], key, "key");
}

// Shared by has and remove; each requires exactly this one argument.
const char* const kKeyParam[] = {"key"};

PyObject* construct(PyObject*, PyObject* const* args, std::size_t nargsf, PyObject* kwnames) {
    static const char* const names[] = {"path"};
    // No required arguments: `path` is optional, and a[0] stays null when it is omitted.
    static const ArgSpec sig("Params.__new__()", names, 0);
    PyObject* a[1];
    if (!match_args(sig, args, static_cast<Py_ssize_t>(nargsf), kwnames, a)) return nullptr;
    std::optional<std::filesystem::path> path;
    // An omitted path and None both mean no file is loaded. emplace() gives arg_path a place to
    // write its result into.
    if (a[0] && a[0] != Py_None && !arg_path(a[0], &path.emplace(), "path")) return nullptr;
    // The store is created first and then loaded. If the load fails, the unique_ptr frees the new
    // store before the error returns.
    auto created = RuntimeParams::create();
    if (!created.ok()) return set_error(created.error());
    std::unique_ptr<RuntimeParams> store = std::move(created).value();
    if (path) {
        if (auto r = store->load_from_disk(path->string()); !r.ok()) return set_error(r.error());
    }
    return box(kParams, ParamsValue{std::move(store)});
}

PyObject* get(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const char* const names[] = {"key", "default"};
    static const ArgSpec sig("Params.get()", names, 1);
    PyObject* a[2];
    if (!match_args(sig, args, nargs, kwnames, a)) return nullptr;
    std::string key;
    if (!arg_string(a[0], &key, "key")) return nullptr;
    // The borrow is taken only after argument conversion, so a bad argument never needs it. Every
    // accessor below returns an error if the borrow cannot be taken.
    SharedBorrow borrow(self);
    if (!borrow) return nullptr;
    PyObject* value = nullptr;
    if (!lookup(self, key, &value)) return nullptr;
    if (value) return value;
    // A missing key returns a new reference to the given default, or to None when none was passed.
    return Py_NewRef(a[1] ? a[1] : Py_None);
}

PyObject* has(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const ArgSpec sig("Params.has()", kKeyParam, 1);
    std::string key;
    if (!key_arg(sig, args, nargs, kwnames, &key)) return nullptr;
    SharedBorrow borrow(self);
    if (!borrow) return nullptr;
    return bool_result(store_of(self).has(key));
}

PyObject* keys(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const ArgSpec sig("Params.keys()");
    if (!match_args(sig, args, nargs, kwnames, nullptr)) return nullptr;
    SharedBorrow borrow(self);
    if (!borrow) return nullptr;
    // The names are copied into a new Python list, so later changes to the store do not alter it.
    return str_list(store_of(self).list_keys());
}

PyObject* save(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const ArgSpec sig("Params.save()");
    if (!match_args(sig, args, nargs, kwnames, nullptr)) return nullptr;
    SharedBorrow borrow(self);
    if (!borrow) return nullptr;
    // A fork() child of another thread may use the object meanwhile.
    const KeptBorrow kept(self, KeptBorrow::Kind::Shared);
    // The reference is taken while the lock is still held. save_to_disk then runs without the
    // lock, so it must not touch Python objects.
    RuntimeParams& store = store_of(self);
    PyThreadState* saved = release_interpreter();
    const TResult<void> r = store.save_to_disk();
    // The lock must be back before done(), because raising the converted error creates Python
    // objects.
    reacquire_interpreter(saved);
    return done(r);
}

PyObject* remove(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const ArgSpec sig("Params.remove()", kKeyParam, 1);
    std::string key;
    if (!key_arg(sig, args, nargs, kwnames, &key)) return nullptr;
    SharedBorrow borrow(self);
    if (!borrow) return nullptr;
    // Returns True only when remove's result holds a value, which is the case for a key that
    // existed.
    return bool_result(store_of(self).remove(key).has_value());
}

PyObject* reset(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const ArgSpec sig("Params.reset()");
    if (!match_args(sig, args, nargs, kwnames, nullptr)) return nullptr;
    SharedBorrow borrow(self);
    if (!borrow) return nullptr;
    return done(store_of(self).reset());
}

// params[key] for a missing key raises KeyError, while get() returns a default instead.
PyObject* subscript(PyObject* self, PyObject* key_object) {
    std::string key;
    if (!arg_string(key_object, &key, "key")) return nullptr;
    SharedBorrow borrow(self);
    if (!borrow) return nullptr;
    PyObject* value = nullptr;
    if (!lookup(self, key, &value)) return nullptr;
    return value ? value : raise_key_error(key_object);
}

int assign(PyObject* self, PyObject* key_object, PyObject* value) {
    // A null value means `del params[key]`, which is refused. remove() is the only way to delete.
    if (!value) {
        PyErr_SetString(PyExc_NotImplementedError, "can't delete item");
        return -1;
    }
    std::string key;
    if (!arg_string(key_object, &key, "key")) return -1;
    SharedBorrow borrow(self);
    if (!borrow) return -1;
    JsonValue json;
    // The value is converted before the store is touched. A value that cannot be expressed as JSON
    // leaves the store unchanged.
    if (!json_from_python(value, &json)) return -1;
    if (auto r = store_of(self).set(key, json); !r.ok()) {
        set_error(r.error());
        return -1;
    }
    return 0;
}

int contains(PyObject* self, PyObject* key_object) {
    std::string key;
    // A key that arg_string rejects makes `in` raise, rather than answer False.
    if (!arg_string(key_object, &key, "key")) return -1;
    SharedBorrow borrow(self);
    if (!borrow) return -1;
    return store_of(self).has(key) ? 1 : 0;
}

Py_ssize_t length(PyObject* self) {
    SharedBorrow borrow(self);
    if (!borrow) return -1;
    return static_cast<Py_ssize_t>(store_of(self).size());
}

// Iterating a Params yields a fresh key iterator over a snapshot of its names.
PyObject* iter(PyObject* self) {
    SharedBorrow borrow(self);
    if (!borrow) return nullptr;
    return box(kParamsKeyIter, KeyIter{store_of(self).list_keys(), 0});
}

PyObject* repr(PyObject* self) {
    SharedBorrow borrow(self);
    if (!borrow) return nullptr;
    return str_result(fmt::format("Params({} keys)", store_of(self).size()));
}

// The iterator returns itself, so iter(it) is it, as the iterator protocol requires.
PyObject* iter_self(PyObject* self) { return Py_NewRef(self); }

PyObject* iter_next(PyObject* self) {
    // Exclusive, because the call advances `next`. A call from another thread on the same iterator
    // fails instead of racing.
    ExclusiveBorrow borrow(self);
    if (!borrow) return nullptr;
    KeyIter& it = unbox<KeyIter>(self);
    // Returning nullptr with no error set ends the loop. `next` is never reset, so an exhausted
    // iterator stays exhausted.
    if (it.next >= it.names.size()) return nullptr;  // StopIteration
    // Post-increment: with names {"a","b"}, the first call returns "a" and sets next to 1.
    return str_result(it.names[it.next++]);
}

const PyMethodDef kMethods[] = {
    method("get", get,
           "get($self, key, default=None)\n--\n\nGet a parameter value, returning *default* if not found.\n\n"
           "Returns ``None`` if key is missing and no default is given."),
    method("has", has, "has($self, key)\n--\n\nCheck if a parameter exists."),
    method("keys", keys, "keys($self)\n--\n\nReturn all parameter keys (sorted)."),
    method("save", save,
           "save($self)\n--\n\nPersist parameters to disk (``.tavik/config/params.yaml``): this program's "
           "changes since it last read or saved the file are written onto what the file holds now, so names "
           "other programs saved are kept and names they removed stay out; where two changed a name, the later "
           "save wins. Afterwards the store holds what the file holds, but for names ``TAVIK_PARAM_*`` "
           "variables set."),
    method("remove", remove, "remove($self, key)\n--\n\nRemove a parameter. Returns ``True`` if it existed."),
    method("reset", reset, "reset($self)\n--\n\nReset all parameters to built-in defaults."),
};

// There is no tp_hash slot. The sq_contains slot lets `in` ask the store directly instead of
// iterating over the keys.
const PyType_Slot kSlots[] = {
    {Py_tp_repr, reinterpret_cast<void*>(repr)},
    {Py_mp_length, reinterpret_cast<void*>(length)},
    {Py_mp_subscript, reinterpret_cast<void*>(subscript)},
    {Py_mp_ass_subscript, reinterpret_cast<void*>(assign)},
    {Py_sq_contains, reinterpret_cast<void*>(contains)},
    {Py_tp_iter, reinterpret_cast<void*>(iter)},
};

const PyType_Slot kIterSlots[] = {
    {Py_tp_iter, reinterpret_cast<void*>(iter_self)},
    {Py_tp_iternext, reinterpret_cast<void*>(iter_next)},
};

}  // namespace

// The KeyError shows the key quoted, matching how a dict's missing key is displayed.
PyObject* raise_key_error(PyObject* key) {
    // Packed, so that a text is never taken for the argument tuple.
    PyObject* text = PyUnicode_FromFormat("'%U'", key);
    // If the text cannot be built, no tuple is made, and the error from that failure stays set
    // instead.
    PyObject* args = text ? PyTuple_Pack(1, text) : nullptr;
    if (args) PyErr_SetObject(PyExc_KeyError, args);
    // PyErr_SetObject keeps its own reference, so both locals are released here on every path.
    Py_XDECREF(args);
    Py_XDECREF(text);
    return nullptr;
}

const ValueClass kParams = value_class<ParamsValue>(
    "Params",
    "Params(path=None)\n--\n\n"
    "Runtime parameter store with dict-like access.\n\n"
    "Loads defaults from ``.tavik/config/params.yaml`` or built-in defaults.\n"
    "Values are auto-converted between Python and JSON types.\n\n"
    "Example::\n\n"
    "    params = Params()\n"
    "    kp = params[\"pid_kp\"]          # KeyError if missing\n"
    "    kp = params.get(\"pid_kp\", 1.0)\n"
    "    params[\"pid_kp\"] = 2.5\n"
    "    params.save()",
    construct, kMethods, {}, kSlots);

// No constructor: an iterator can only be obtained through iter() on a Params.
const ValueClass kParamsKeyIter = value_class<KeyIter>(
    "PyParamsKeyIter", "Iterator over parameter keys (for ``for key in params``).", nullptr, {}, {}, kIterSlots);

}  // namespace tavik::py
