// Type objects of the message classes: creation from the class table, and the
// slots every class shares (construction, properties, representation,
// equality, deallocation).
#include "python/kit/msg_class.hpp"

#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "python/kit/entry_guard.hpp"
#include "python/kit/msg_repr.hpp"

namespace tavik::py {

// Made once per class with its type object and kept for the process: the type
// object points into these strings and tables.
struct MsgClassState {
    // Set only once creation has succeeded, and holds the type's one kept reference.
    PyTypeObject* type = nullptr;
    std::string qualified_name;  // "builtins.CmdVel": __module__ is "builtins"
    // These strings and names own the storage that `constructor` points into. They are filled
    // before it, and the state is allocated once and never moved.
    std::string constructor_name;
    std::vector<const char*> param_names;
    ArgSpec constructor{""};
    // Zero-terminated arrays whose data the type's slots point at, so they must not change once
    // the type exists.
    std::vector<PyGetSetDef> getset;
    std::vector<PyMethodDef> methods;
};

namespace {

// Also bounds the fixed `matched` arrays in msg_vectorcall and msg_new; create_type refuses any
// class with more parameters.
constexpr std::size_t kMaxParams = 64;  // bits of the `given` mask

// ---- type object -> class ----------------------------------------------------------
// A small open-addressing table; written once per class under the interpreter lock.
struct TypeEntry {
    PyTypeObject* type;
    const MsgClass* cls;
};
constexpr std::size_t kTypeTableSize = 256;
// Zero-initialised, so a null type marks an empty entry and ends every probe; entries are never
// removed.
TypeEntry g_type_table[kTypeTableSize];

std::size_t type_slot(PyTypeObject* t) {
    // Drops the four low address bits, multiplies, and keeps the product's top 8 bits: an index in
    // 0..255, matching kTypeTableSize.
    auto bits = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(t) >> 4);
    return static_cast<std::size_t>((bits * 0x9E3779B97F4A7C15ull) >> 56);
}

void remember_type(PyTypeObject* t, const MsgClass* cls) {
    std::size_t i = type_slot(t);
    while (g_type_table[i].type) i = (i + 1) % kTypeTableSize;
    g_type_table[i] = {t, cls};
}

// ---- objects ------------------------------------------------------------------------
// A new object of the class; the record is filled by `fill` (copy or move).
// nullptr with MemoryError set when the object or a buffer cannot be allocated.
template <class Fill>
PyObject* new_object_with(const MsgClass& cls, Fill fill) {
    PyTypeObject* type = cls.state->type;
    auto size = static_cast<std::size_t>(type->tp_basicsize);
    auto* o = static_cast<PyObject*>(PyObject_Malloc(size));
    if (!o) return PyErr_NoMemory();
    auto* bytes = reinterpret_cast<unsigned char*>(o);
    // The record is filled before PyObject_Init, so a failed fill frees raw memory without running
    // msg_dealloc on a record that was never built.
    if (!fill(bytes + kRecordOffset)) {
        PyObject_Free(o);
        return PyErr_NoMemory();
    }
    PyObject_Init(o, type);  // takes a reference to the (heap) type
    std::size_t tail = kRecordOffset + cls.record_size();
    // Zeroes the bytes between the end of the record and the borrow word, which takes the object's
    // last bytes.
    std::memset(bytes + tail, 0, size - sizeof(BorrowWord) - tail);
    // The borrow word starts at 0, meaning not borrowed.
    new (bytes + size - sizeof(BorrowWord)) BorrowWord(0);
    return o;
}

PyObject* new_object(const MsgClass& cls, const void* record) {
    return new_object_with(cls, [&](void* dst) {
        // An owned record copies through its hook, which can fail and then becomes MemoryError; a
        // plain record is copied byte for byte.
        if (cls.record.owned) return cls.record.owned->copy(dst, record);
        std::memcpy(dst, record, cls.record_size());
        return true;
    });
}

void msg_dealloc(PyObject* o) {
    PyTypeObject* type = Py_TYPE(o);
    const MsgClass* cls = class_of_type(type);
    // An owned record is destroyed before its memory is freed; for an unregistered type the memory
    // is only freed.
    if (cls && cls->record.owned) cls->record.owned->destroy(record_of(o));
    PyObject_Free(o);
    // Drops the type reference taken at PyObject_Init, after the free, so the type outlives its
    // last instance.
    Py_DECREF(type);
}

PyObject* construct(const MsgClass& cls, PyObject* const* args) {
    // Starts from a copy of the class defaults, so an omitted parameter keeps its default; each
    // given argument converts directly into the new record.
    PyObject* o = new_object(cls, cls.defaults);
    if (!o) return nullptr;
    auto* record = static_cast<char*>(record_of(o));
    std::uint64_t given = 0;
    for (std::size_t i = 0; i < cls.params.size(); ++i) {
        if (!args[i]) continue;
        const Param& p = cls.params[i];
        if (!convert_arg(args[i], p.conv, record + p.offset, p.name, cls.int_range)) {
            // The partly filled object is released through msg_dealloc, which destroys the record
            // as a whole.
            Py_DECREF(o);
            return nullptr;
        }
        // Bit i marks parameter i as given: arguments for parameters 0 and 2 give 0b101, which is
        // 5, passed to finish.
        given |= std::uint64_t{1} << i;
    }
    if (cls.finish && cls.finish(record, given) != 0) {
        Py_DECREF(o);
        return nullptr;
    }
    return o;
}

PyObject* msg_vectorcall(PyObject* callable, PyObject* const* args, std::size_t nargsf,
                         PyObject* kwnames) {
    // The vectorcall is installed on the type object, so `callable` is the class itself.
    const MsgClass* cls = class_of_type(reinterpret_cast<PyTypeObject*>(callable));
    PyObject* matched[kMaxParams];
    if (!match_args(cls->state->constructor, args, static_cast<Py_ssize_t>(nargsf), kwnames, matched)) {
        return nullptr;
    }
    return construct(*cls, matched);
}

PyObject* msg_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    const MsgClass* cls = class_of_type(type);
    if (!cls) {
        // Reached for a type never passed to remember_type.
        PyErr_Format(PyExc_TypeError, "cannot create '%s' instances", type->tp_name);
        return nullptr;
    }
    PyObject* matched[kMaxParams];
    if (!match_args(cls->state->constructor, args, kwargs, matched)) return nullptr;
    return construct(*cls, matched);
}

// ---- properties -----------------------------------------------------------------------
PyObject* field_get(PyObject* self, void* closure) {
    const auto* f = static_cast<const Field*>(closure);
    SharedBorrow borrow(self);
    if (!borrow) return nullptr;
    // The shared borrow is held while the value is read, so a write attempted meanwhile fails with
    // "Already borrowed".
    return to_python(static_cast<const char*>(record_of(self)) + f->offset, f->conv);
}

int field_set(PyObject* self, PyObject* value, void* closure) {
    const auto* f = static_cast<const Field*>(closure);
    // A null value means `del obj.field`.
    if (!value) return refuse_delete();
    const MsgClass* cls = class_of_type(Py_TYPE(self));
    Staged staged;
    // The value is converted into `staged` before the exclusive borrow is taken, because
    // conversion may run Python code that reads this same object; commit then only stores. An
    // unregistered type falls back to IntRange::Bounds.
    if (!stage(value, f->conv, staged, cls ? cls->int_range : IntRange::Bounds)) {
        add_param_note(f->setter_arg);
        return -1;
    }
    ExclusiveBorrow borrow(self);
    if (!borrow) return -1;
    commit(staged, f->conv, static_cast<char*>(record_of(self)) + f->offset);
    return 0;
}

// ---- representation and equality ---------------------------------------------------------
PyObject* msg_repr(PyObject* self) {
    const MsgClass* cls = class_of_type(Py_TYPE(self));
    SharedBorrow borrow(self);
    if (!borrow) return nullptr;
    // A class's own repr function takes precedence over the template.
    if (cls->repr) return cls->repr(self);
    return format_repr(cls->repr_template, cls->repr_args, record_of(self));
}

PyObject* msg_richcompare(PyObject* a, PyObject* b, int op) {
    if (op == Py_NE) {
        // The negation of whatever == gives for the pair, fallbacks included.
        PyObject* eq = PyObject_RichCompare(a, b, Py_EQ);
        if (!eq) return nullptr;
        int truth = PyObject_IsTrue(eq);
        Py_DECREF(eq);
        if (truth < 0) return nullptr;
        return PyBool_FromLong(!truth);
    }
    // Ordering comparisons return NotImplemented, so Python raises TypeError for them.
    if (op != Py_EQ) Py_RETURN_NOTIMPLEMENTED;
    const MsgClass* cls = class_of_type(Py_TYPE(a));
    // The left object's borrow is checked first, so comparing a message that is being written
    // raises RuntimeError even against another type.
    SharedBorrow left(a);
    if (!left) return nullptr;
    // Another type gets NotImplemented, which lets Python try the reflected comparison and then
    // fall back to identity.
    if (Py_TYPE(b) != Py_TYPE(a)) Py_RETURN_NOTIMPLEMENTED;
    SharedBorrow right(b);
    // `a == a` works: shared borrows of one object stack.
    if (!right) return nullptr;
    return PyBool_FromLong(cls->equals(record_of(a), record_of(b)));
}

// ---- creation ---------------------------------------------------------------------------
PyTypeObject* create_type(const MsgClass& cls) {
    // Checked before anything is allocated.
    if (cls.params.size() > kMaxParams) {
        PyErr_Format(PyExc_SystemError, "message class %s has too many parameters", cls.name());
        return nullptr;
    }
    auto* st = new MsgClassState;
    st->qualified_name = std::string("builtins.") + cls.name();
    st->constructor_name = std::string(cls.name()) + ".__new__()";
    for (const Param& p : cls.params) st->param_names.push_back(p.name);
    st->constructor = ArgSpec(st->constructor_name.c_str(), st->param_names.data(),
                              st->param_names.size(), cls.required);
    for (const Field& f : cls.fields) {
        // The closure is the class's Field, from which field_get and field_set take the offset and
        // conversion. A read-only field gets no setter, so assigning to it raises AttributeError.
        st->getset.push_back({f.name, field_get, f.access == Access::ReadWrite ? field_set : nullptr,
                              f.doc, const_cast<Field*>(&f)});
    }
    // The class's extra properties follow its fields; the empty entry then terminates the array.
    st->getset.insert(st->getset.end(), cls.getset.begin(), cls.getset.end());
    st->getset.push_back({});
    st->methods.assign(cls.methods.begin(), cls.methods.end());
    st->methods.push_back({});

    std::vector<PyType_Slot> slots = {
        {Py_tp_doc, const_cast<char*>(cls.doc)},
        {Py_tp_new, reinterpret_cast<void*>(msg_new)},
        {Py_tp_dealloc, reinterpret_cast<void*>(msg_dealloc)},
        {Py_tp_free, reinterpret_cast<void*>(PyObject_Free)},
        {Py_tp_getset, st->getset.data()},
        {Py_tp_methods, st->methods.data()},
        {Py_tp_repr, reinterpret_cast<void*>(msg_repr)},
    };
    // With == and no hash, the host makes the class unhashable.
    if (cls.equals) slots.push_back({Py_tp_richcompare, reinterpret_cast<void*>(msg_richcompare)});
    slots.insert(slots.end(), cls.slots.begin(), cls.slots.end());
    slots.push_back({0, nullptr});
    // guard_slots rewrites the entries; on failure the state is freed and the error stays set.
    if (!guard_slots(slots)) {
        delete st;
        return nullptr;
    }

    // No Py_TPFLAGS_BASETYPE: the class cannot be subclassed. No dict or
    // weak-reference offsets: neither exists on its objects.
    PyType_Spec sig = {st->qualified_name.c_str(), static_cast<int>(object_size(cls.record_size())), 0,
                        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE, slots.data()};
    // Named "builtins.<name>", so the class's __module__ is "builtins".
    auto* type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&sig));
    if (!type) {
        delete st;
        return nullptr;
    }
    // Construction through the vectorcall slot goes to msg_vectorcall, wrapped by guarded; msg_new
    // serves tuple-and-dict calls.
    type->tp_vectorcall = guarded<&msg_vectorcall>;
    if (cls.topic_name) {
        PyObject* topic = PyUnicode_FromString(cls.topic_name);
        int rc = topic ? PyDict_SetItemString(type->tp_dict, "__topic_name__", topic) : -1;
        Py_XDECREF(topic);
        if (rc != 0) {
            Py_DECREF(type);
            delete st;
            return nullptr;
        }
        // The dict was written directly, so the type's attribute cache is told it changed.
        PyType_Modified(type);
    }
    st->type = type;  // one reference, kept for the process
    cls.state = st;
    // Registered last, so class_of_type finds the class only once its type is complete.
    remember_type(type, &cls);
    return type;
}

}  // namespace

PyTypeObject* class_type(const MsgClass& cls) {
    // The interpreter lock serialises creation.
    if (cls.state) return cls.state->type;
    return create_type(cls);
}

const MsgClass* class_of_type(PyTypeObject* type) {
    std::size_t i = type_slot(type);
    // Probes until an empty entry; a type never remembered yields nullptr.
    while (g_type_table[i].type) {
        if (g_type_table[i].type == type) return g_type_table[i].cls;
        i = (i + 1) % kTypeTableSize;
    }
    return nullptr;
}

int refuse_delete() {
    PyErr_SetString(PyExc_AttributeError, "property has no deleter");
    return -1;
}

bool is_instance(PyObject* o, const MsgClass& cls) {
    // False until the class's type exists; only the exact type matches.
    return cls.state != nullptr && Py_TYPE(o) == cls.state->type;
}

PyObject* wrap_record(const MsgClass& cls, const void* record) {
    if (!class_type(cls)) return nullptr;
    return new_object(cls, record);
}

PyObject* wrap_record_moved(const MsgClass& cls, void* record) {
    if (!class_type(cls)) return nullptr;
    return new_object_with(cls, [&](void* dst) {
        // The move hook reports no failure, so this fill always succeeds.
        if (cls.record.owned) cls.record.owned->move(dst, record);
        else std::memcpy(dst, record, cls.record_size());
        return true;
    });
}

bool copy_value(const MsgClass& cls, void* dst, const void* src) {
    if (!cls.record.owned) {
        std::memcpy(dst, src, cls.record_size());
        return true;
    }
    // Assigns into an existing record rather than building one; false becomes MemoryError.
    if (cls.record.owned->assign(dst, src)) return true;
    PyErr_NoMemory();
    return false;
}

bool arg_record(PyObject* o, const MsgClass& cls, void* out, const char* param) {
    if (!is_instance(o, cls)) {
        // class_type may create the type just to name it in the error.
        not_an_instance(o, class_type(cls));
        add_param_note(param);
        return false;
    }
    SharedBorrow borrow(o);
    if (!borrow) return false;
    // The copy happens under a shared borrow, so it fails with RuntimeError if the object is being
    // written.
    return copy_value(cls, out, record_of(o));
}

}  // namespace tavik::py
