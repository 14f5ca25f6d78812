#include "python/kit/entry_guard.hpp"

#include <dlfcn.h>
#include <nanobind/nanobind.h>

#include <array>
#include <cstddef>
#include <exception>
#include <map>
#include <new>
#include <stdexcept>
#include <utility>

namespace tavik::py {
namespace {

namespace nb = nanobind;

// Takes the interpreter lock back when the exception left a section that had
// released it (its Py_END_ALLOW_THREADS or PyEval_RestoreThread never ran).
void hold_interpreter_lock() {
    if (PyGILState_Check()) return;
    if (PyThreadState* ts = PyGILState_GetThisThreadState()) PyEval_RestoreThread(ts);
}

// Whether `fn` is code of this extension (the binary holding the kit), not
// the interpreter's. Unknown code counts as the extension's.
bool is_own(const void* fn) {
    static const void* const own_base = [] {
        Dl_info info{};
        return dladdr(reinterpret_cast<const void*>(&set_error_from_exception), &info) != 0 ? info.dli_fbase
                                                                                          : nullptr;
    }();
    Dl_info info{};
    if (own_base == nullptr || dladdr(fn, &info) == 0) return true;
    return info.dli_fbase == own_base;
}

// ---- guards for functions known only at run time ------------------------------------
// A supply of N guard functions of one signature, each calling the function
// stored at its index. Handing out a guard stores the function; the same
// function gets the same guard, and a guard passed in is returned as it is.
// Written only while type and function objects are made, under the
// interpreter lock; read by the calls that follow.
template <class Sig>
inline constexpr std::size_t kSupply = 64;

template <class Sig, std::size_t N = kSupply<Sig>>
class Supply;

template <class R, class... A, std::size_t N>
class Supply<R(A...), N> {
public:
    using Fn = R (*)(A...);

    // The guard of `fn`; nullptr when all N are taken.
    static Fn guard_of(Fn fn) {
        for (std::size_t i = 0; i < used_; ++i) {
            if (targets_[i] == fn || call_at(i) == fn) return call_at(i);
        }
        if (used_ == N) return nullptr;
        targets_[used_] = fn;
        return call_at(used_++);
    }

private:
    template <std::size_t I>
    static R call(A... a) {
        try {
            return targets_[I](a...);
        } catch (abi::__forced_unwind&) {
            throw;
        } catch (...) {
            return failed_result<R>();
        }
    }

    template <std::size_t... I>
    static constexpr std::array<Fn, N> calls(std::index_sequence<I...>) {
        return {&call<I>...};
    }

    static Fn call_at(std::size_t i) {
        static constexpr std::array<Fn, N> table = calls(std::make_index_sequence<N>{});
        return table[i];
    }

    static inline Fn targets_[N] = {};
    static inline std::size_t used_ = 0;
};

// The shapes of what the interpreter calls, and how many functions of each
// the extension may hand it: at least twice what it has (444 methods taking
// keywords, 72 of the binary shape, at most 30 of any other).
using Fast = PyObject*(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);  // METH_FASTCALL | METH_KEYWORDS
using FastPositional = PyObject*(PyObject*, PyObject* const*, Py_ssize_t);    // METH_FASTCALL
using DefiningClass = PyObject*(PyObject*, PyTypeObject*, PyObject* const*, Py_ssize_t, PyObject*);  // METH_METHOD
using Binary = PyObject*(PyObject*, PyObject*);               // METH_NOARGS, METH_O, METH_VARARGS, binaryfunc
using Ternary = PyObject*(PyObject*, PyObject*, PyObject*);   // METH_VARARGS | METH_KEYWORDS, ternaryfunc
using Unary = PyObject*(PyObject*);
using Length = Py_ssize_t(PyObject*);                         // lenfunc and hashfunc
using Item = PyObject*(PyObject*, Py_ssize_t);
using StoreItem = int(PyObject*, Py_ssize_t, PyObject*);
using Test = int(PyObject*, PyObject*);                       // sq_contains
using Store = int(PyObject*, PyObject*, PyObject*);           // objobjargproc, setattro, descr_set, init
using Truth = int(PyObject*);
using Compare = PyObject*(PyObject*, PyObject*, int);
using New = PyObject*(PyTypeObject*, PyObject*, PyObject*);
using Dealloc = void(PyObject*);
using GetBuffer = int(PyObject*, Py_buffer*, int);
using ReleaseBuffer = void(PyObject*, Py_buffer*);

template <>
inline constexpr std::size_t kSupply<Fast> = 1024;
template <>
inline constexpr std::size_t kSupply<Binary> = 192;

// The guard of `fn` taken as Sig; nullptr with SystemError set when the
// supply is used up.
template <class Sig>
void* guard_as(void* fn) {
    using Fn = Sig*;
    Fn guard = Supply<Sig>::guard_of(reinterpret_cast<Fn>(fn));
    if (guard == nullptr) {
        PyErr_Format(PyExc_SystemError, "all %zu entry guards of one shape are taken; raise kSupply in entry_guard.cpp",
                     kSupply<Sig>);
        return nullptr;
    }
    return reinterpret_cast<void*>(guard);
}

void* unknown_shape(const char* what, int id) {
    PyErr_Format(PyExc_SystemError, "the binding kit has no entry guard for %s %d", what, id);
    return nullptr;
}

// The guard of the function of slot `id`; nullptr with the error set.
void* guard_slot_function(int id, void* fn) {
    switch (id) {
        case Py_tp_repr: case Py_tp_str: case Py_tp_iter: case Py_tp_iternext: case Py_nb_negative:
        case Py_nb_positive: case Py_nb_absolute: case Py_nb_invert: case Py_nb_int: case Py_nb_float:
        case Py_nb_index: case Py_am_await: case Py_am_aiter: case Py_am_anext:
            return guard_as<Unary>(fn);
        case Py_nb_add: case Py_nb_subtract: case Py_nb_multiply: case Py_nb_remainder: case Py_nb_divmod:
        case Py_nb_lshift: case Py_nb_rshift: case Py_nb_and: case Py_nb_xor: case Py_nb_or:
        case Py_nb_floor_divide: case Py_nb_true_divide: case Py_nb_matrix_multiply: case Py_nb_inplace_add:
        case Py_nb_inplace_subtract: case Py_nb_inplace_multiply: case Py_nb_inplace_remainder:
        case Py_nb_inplace_lshift: case Py_nb_inplace_rshift: case Py_nb_inplace_and: case Py_nb_inplace_xor:
        case Py_nb_inplace_or: case Py_nb_inplace_floor_divide: case Py_nb_inplace_true_divide:
        case Py_nb_inplace_matrix_multiply: case Py_mp_subscript: case Py_tp_getattro: case Py_sq_concat:
        case Py_sq_inplace_concat:
            return guard_as<Binary>(fn);
        case Py_nb_power: case Py_nb_inplace_power: case Py_tp_call: case Py_tp_descr_get:
            return guard_as<Ternary>(fn);
        case Py_mp_length: case Py_sq_length: case Py_tp_hash:
            return guard_as<Length>(fn);
        case Py_sq_item: case Py_sq_repeat: case Py_sq_inplace_repeat:
            return guard_as<Item>(fn);
        case Py_sq_ass_item:
            return guard_as<StoreItem>(fn);
        case Py_sq_contains:
            return guard_as<Test>(fn);
        case Py_mp_ass_subscript: case Py_tp_setattro: case Py_tp_descr_set: case Py_tp_init:
            return guard_as<Store>(fn);
        case Py_nb_bool:
            return guard_as<Truth>(fn);
        case Py_tp_richcompare:
            return guard_as<Compare>(fn);
        case Py_tp_new:
            return guard_as<New>(fn);
        case Py_tp_dealloc: case Py_tp_finalize: case Py_tp_del:
            return guard_as<Dealloc>(fn);
        case Py_bf_getbuffer:
            return guard_as<GetBuffer>(fn);
        case Py_bf_releasebuffer:
            return guard_as<ReleaseBuffer>(fn);
        default:
            return unknown_shape("type slot", id);
    }
}

// A property's own getter, setter and closure, behind the guarded pair.
struct Accessor {
    getter get;
    setter set;
    void* closure;
};

PyObject* guarded_get(PyObject* self, void* closure) {
    const auto* a = static_cast<const Accessor*>(closure);
    try {
        return a->get(self, a->closure);
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (...) {
        return failed_result<PyObject*>();
    }
}

int guarded_set(PyObject* self, PyObject* value, void* closure) {
    const auto* a = static_cast<const Accessor*>(closure);
    try {
        return a->set(self, value, a->closure);
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (...) {
        return failed_result<int>();
    }
}

template <class Def>
const char* name_of(const Def& d);
template <>
const char* name_of(const PyMethodDef& d) {
    return d.ml_name;
}
template <>
const char* name_of(const PyGetSetDef& d) {
    return d.name;
}

// A guarded copy, kept for the process, of the table ending in an entry
// whose name is null; nullptr with the error set.
template <class Def, bool (*GuardEntry)(Def&)>
void* guarded_copy(void* table) {
    const auto* first = static_cast<const Def*>(table);
    std::size_t n = 0;
    while (name_of(first[n]) != nullptr) ++n;
    auto* copy = new (std::nothrow) Def[n + 1];
    if (copy == nullptr) return PyErr_NoMemory();
    for (std::size_t i = 0; i <= n; ++i) copy[i] = first[i];
    for (std::size_t i = 0; i < n; ++i) {
        if (!GuardEntry(copy[i])) {
            delete[] copy;
            return nullptr;
        }
    }
    return copy;  // kept for the process, as the type that points to it
}

}  // namespace

void set_error_from_exception() {
    hold_interpreter_lock();
    try {
        throw;
    } catch (nb::python_error& e) {
        e.restore();
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::length_error&) {
        PyErr_NoMemory();
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    } catch (...) {
        PyErr_SetString(PyExc_RuntimeError, "unexpected C++ exception");
    }
}

void report_exception_unraisable() {
    hold_interpreter_lock();
    PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    set_error_from_exception();
    PyErr_WriteUnraisable(nullptr);
    PyErr_Restore(type, value, traceback);
}

bool guard_method(PyMethodDef& def) {
    void* fn = reinterpret_cast<void*>(def.ml_meth);
    if (fn == nullptr || !is_own(fn)) return true;
    void* guard = nullptr;
    switch (def.ml_flags & (METH_VARARGS | METH_KEYWORDS | METH_NOARGS | METH_O | METH_FASTCALL | METH_METHOD)) {
        case METH_FASTCALL | METH_KEYWORDS: guard = guard_as<Fast>(fn); break;
        case METH_FASTCALL: guard = guard_as<FastPositional>(fn); break;
        case METH_METHOD | METH_FASTCALL | METH_KEYWORDS: guard = guard_as<DefiningClass>(fn); break;
        case METH_NOARGS:
        case METH_O:
        case METH_VARARGS: guard = guard_as<Binary>(fn); break;
        case METH_VARARGS | METH_KEYWORDS: guard = guard_as<Ternary>(fn); break;
        default: guard = unknown_shape("method flags", def.ml_flags); break;
    }
    if (guard == nullptr) return false;
    def.ml_meth = reinterpret_cast<PyCFunction>(guard);
    return true;
}

bool guard_getset(PyGetSetDef& def) {
    if (def.get == guarded_get || def.set == guarded_set) return true;  // guarded already
    const bool own = (def.get != nullptr && is_own(reinterpret_cast<void*>(def.get))) ||
                     (def.set != nullptr && is_own(reinterpret_cast<void*>(def.set)));
    if (!own) return true;
    auto* a = new (std::nothrow) Accessor{def.get, def.set, def.closure};  // kept for the process
    if (a == nullptr) {
        PyErr_NoMemory();
        return false;
    }
    if (def.get != nullptr) def.get = guarded_get;
    if (def.set != nullptr) def.set = guarded_set;
    def.closure = a;
    return true;
}

bool guard_slots(std::vector<PyType_Slot>& slots) {
    for (PyType_Slot& s : slots) {
        void* guarded_fn = s.pfunc;
        switch (s.slot) {
            case 0:
            case Py_tp_doc:
            case Py_tp_base:
            case Py_tp_bases:
            case Py_tp_members:
            case Py_tp_free:
            case Py_tp_alloc:
            case Py_tp_traverse:
            case Py_tp_clear:
            case Py_tp_is_gc:
                continue;
            case Py_tp_methods:
                guarded_fn = guarded_copy<PyMethodDef, guard_method>(s.pfunc);
                break;
            case Py_tp_getset:
                guarded_fn = guarded_copy<PyGetSetDef, guard_getset>(s.pfunc);
                break;
            default:
                if (s.pfunc == nullptr || !is_own(s.pfunc)) continue;
                guarded_fn = guard_slot_function(s.slot, s.pfunc);
                break;
        }
        if (guarded_fn == nullptr) return false;
        s.pfunc = guarded_fn;
    }
    return true;
}

PyObject* new_function(const PyMethodDef& def, PyObject* self, PyObject* module) {
    // One guarded copy per table entry, kept for the process (a function
    // object points to it).
    static auto* copies = new std::map<const PyMethodDef*, PyMethodDef*>;
    PyMethodDef* copy = nullptr;
    try {
        PyMethodDef*& slot = (*copies)[&def];
        if (slot == nullptr) {
            auto* made = new PyMethodDef(def);
            if (!guard_method(*made)) {
                delete made;
                copies->erase(&def);
                return nullptr;
            }
            slot = made;
        }
        copy = slot;
    } catch (const std::bad_alloc&) {
        return PyErr_NoMemory();
    }
    return PyCFunction_NewEx(copy, self, module);
}

}  // namespace tavik::py
