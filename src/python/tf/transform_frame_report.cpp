// Introspection and exports of the Python TransformFrame: names, ids, parents
// and children, frame descriptions as dicts, chains, the tree, DOT and YAML
// texts, statistics and the consistency check.
#include "python/tf/transform_frame_methods.hpp"

namespace tavik::py::frame_methods {
namespace {

// One str argument named `param`.
template <FunctionName Fn>
bool one_name(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, const char* param, std::string* out) {
    // The parameter list is built on each call from `param`, so one template serves every one-name
    // method; only the function name used in errors is fixed per instantiation.
    const char* const names[] = {param};
    const ArgSpec sig(Fn.text, names, 1);
    PyObject* a[1];
    // Short-circuits: the str conversion runs only once the argument has been matched, and a
    // non-str raises an argument error naming `param`.
    return match_args(sig, args, nargs, kwnames, a) && name_arg(a[0], out, param);
}

template <FunctionName Fn>
bool no_args(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    // One static signature per function name; with no parameters there is no output array, so any
    // argument passed is refused by match_args.
    static const ArgSpec sig(Fn.text);
    return match_args(sig, args, nargs, kwnames, nullptr);
}

// Maps an absent string to None and a present one, even an empty one, to a Python str.
PyObject* optional_str(const std::optional<std::string>& s) {
    if (!s) Py_RETURN_NONE;
    return str_result(*s);
}

// Builds the dict with the keys name, id, parent (None when absent), is_static, children_count,
// depth and time_range; nullptr with the Python error set on any failure.
PyObject* info_dict(const tf::FrameInfo& info) {
    nb::object dict = nb::steal(PyDict_New());
    if (!dict.is_valid()) return nullptr;
    // Takes ownership of `value`: a null value, from a failed build, fails the insertion, and the
    // dict keeps its own reference on success.
    auto set = [&](const char* key, PyObject* value) {
        nb::object v = nb::steal(value);
        return v.is_valid() && PyDict_SetItemString(dict.ptr(), key, v.ptr()) == 0;
    };
    // A present range becomes a tuple of two unsigned integers, for example (100, 250); an absent
    // one becomes None.
    PyObject* range = info.time_range ? Py_BuildValue("(KK)", static_cast<unsigned long long>(info.time_range->first),
                                                      static_cast<unsigned long long>(info.time_range->second))
                                      : Py_NewRef(Py_None);
    if (!set("name", str_result(info.name)) || !set("id", PyLong_FromUnsignedLong(info.id)) ||
        !set("parent", optional_str(info.parent)) || !set("is_static", PyBool_FromLong(info.is_static)) ||
        !set("children_count", PyLong_FromSize_t(info.children_count)) ||
        !set("depth", PyLong_FromSize_t(info.depth)) || !set("time_range", range))
        return nullptr;
    // Ownership passes to the caller only here; on an early return `dict` drops the partly filled
    // dict.
    return dict.release().ptr();
}

}  // namespace

// Arguments are checked before the borrow is taken, so a bad call fails without touching the tree;
// the tree is read only while `borrow` lives.
PyObject* has_frame(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    std::string name;
    if (!one_name<"TransformFrame.has_frame()">(args, nargs, kwnames, "name", &name)) return nullptr;
    SharedBorrow borrow(self);
    if (!borrow) return nullptr;
    return PyBool_FromLong(tree(self).has_frame(name));
}

PyObject* frame_id(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    std::string name;
    if (!one_name<"TransformFrame.frame_id()">(args, nargs, kwnames, "name", &name)) return nullptr;
    SharedBorrow borrow(self);
    if (!borrow) return nullptr;
    auto id = tree(self).frame_id(name);
    // An unknown name gives None rather than an error.
    if (!id) Py_RETURN_NONE;
    return PyLong_FromUnsignedLong(*id);
}

PyObject* frame_name(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const char* const names[] = {"id"};
    static const ArgSpec sig("TransformFrame.frame_name()", names, 1);
    PyObject* a[1];
    std::uint32_t id = 0;
    // The id goes through the u32 conversion, so a value outside 0 to 4294967295 or a non-integer
    // raises an argument error naming "id".
    if (!match_args(sig, args, nargs, kwnames, a) || !arg(a[0], u32(), &id, "id")) return nullptr;
    SharedBorrow borrow(self);
    if (!borrow) return nullptr;
    return optional_str(tree(self).frame_name(id));
}

PyObject* parent(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    std::string name;
    if (!one_name<"TransformFrame.parent()">(args, nargs, kwnames, "name", &name)) return nullptr;
    SharedBorrow borrow(self);
    if (!borrow) return nullptr;
    return optional_str(tree(self).parent(name));
}

PyObject* children(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    std::string name;
    if (!one_name<"TransformFrame.children()">(args, nargs, kwnames, "name", &name)) return nullptr;
    SharedBorrow borrow(self);
    if (!borrow) return nullptr;
    // An empty list is returned when the tree reports no children.
    return str_list(tree(self).children(name));
}

PyObject* all_frames(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    if (!no_args<"TransformFrame.all_frames()">(args, nargs, kwnames)) return nullptr;
    SharedBorrow borrow(self);
    if (!borrow) return nullptr;
    return str_list(tree(self).all_frames());
}

PyObject* frame_count(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    if (!no_args<"TransformFrame.frame_count()">(args, nargs, kwnames)) return nullptr;
    SharedBorrow borrow(self);
    if (!borrow) return nullptr;
    return PyLong_FromSize_t(tree(self).frame_count());
}

PyObject* frame_info(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    std::string name;
    if (!one_name<"TransformFrame.frame_info()">(args, nargs, kwnames, "name", &name)) return nullptr;
    SharedBorrow borrow(self);
    if (!borrow) return nullptr;
    auto info = tree(self).frame_info(name);
    if (!info) Py_RETURN_NONE;
    return info_dict(*info);
}

PyObject* frame_info_all(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    if (!no_args<"TransformFrame.frame_info_all()">(args, nargs, kwnames)) return nullptr;
    SharedBorrow borrow(self);
    if (!borrow) return nullptr;
    // The descriptions are taken in one call while the borrow is held; the dicts are built from
    // that copy.
    const auto infos = tree(self).frame_info_all();
    nb::object out = nb::steal(PyList_New(0));
    if (!out.is_valid()) return nullptr;
    for (const auto& info : infos) {
        // `d` owns the new dict; PyList_Append adds its own reference, so the list keeps the item
        // once `d` goes out of scope.
        nb::object d = nb::steal(info_dict(info));
        if (!d.is_valid() || PyList_Append(out.ptr(), d.ptr()) != 0) return nullptr;
    }
    return out.release().ptr();
}

PyObject* frame_chain(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const char* const names[] = {"src", "dst"};
    static const ArgSpec sig("TransformFrame.frame_chain()", names, 2);
    PyObject* a[2];
    std::string src, dst;
    // `src` is converted before `dst`, so when both are wrong the error names "src".
    if (!match_args(sig, args, nargs, kwnames, a) || !name_arg(a[0], &src, "src") || !name_arg(a[1], &dst, "dst"))
        return nullptr;
    SharedBorrow borrow(self);
    if (!borrow) return nullptr;
    auto chain = tree(self).frame_chain(src, dst);
    // A chain the tree cannot build becomes a Python exception through set_error instead of an
    // empty list.
    if (!chain) return set_error(chain.error());
    return str_list(*chain);
}

namespace {

// Shared body of the three text exports: the member pointer picks which const text method of the
// tree runs under the borrow.
template <FunctionName Fn, std::string (tf::TransformFrame::*Text)() const>
PyObject* text_of(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    if (!no_args<Fn>(args, nargs, kwnames)) return nullptr;
    SharedBorrow borrow(self);
    if (!borrow) return nullptr;
    return str_result((tree(self).*Text)());
}

}  // namespace

PyObject* format_tree(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return text_of<"TransformFrame.format_tree()", &tf::TransformFrame::format_tree>(self, args, nargs, kwnames);
}

PyObject* frames_as_dot(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return text_of<"TransformFrame.frames_as_dot()", &tf::TransformFrame::frames_as_dot>(self, args, nargs, kwnames);
}

PyObject* frames_as_yaml(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return text_of<"TransformFrame.frames_as_yaml()", &tf::TransformFrame::frames_as_yaml>(self, args, nargs, kwnames);
}

PyObject* stats(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    if (!no_args<"TransformFrame.stats()">(args, nargs, kwnames)) return nullptr;
    SharedBorrow borrow(self);
    if (!borrow) return nullptr;
    const auto s = tree(self).stats();
    // The seven counts are passed as Py_ssize_t to match the "n" format codes; a failed build
    // returns nullptr with the error set.
    return Py_BuildValue("{s:n,s:n,s:n,s:n,s:n,s:n,s:n}", "total_frames", static_cast<Py_ssize_t>(s.total_frames),
                         "static_frames", static_cast<Py_ssize_t>(s.static_frames), "dynamic_frames",
                         static_cast<Py_ssize_t>(s.dynamic_frames), "max_frames", static_cast<Py_ssize_t>(s.max_frames),
                         "history_len", static_cast<Py_ssize_t>(s.history_len), "tree_depth",
                         static_cast<Py_ssize_t>(s.tree_depth), "root_count", static_cast<Py_ssize_t>(s.root_count));
}

PyObject* validate(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    if (!no_args<"TransformFrame.validate()">(args, nargs, kwnames)) return nullptr;
    SharedBorrow borrow(self);
    if (!borrow) return nullptr;
    // The check's result carries either nothing or the inconsistency found.
    auto r = tree(self).validate();
    // An inconsistent tree raises; a consistent one returns None.
    if (!r) return set_error(r.error());
    Py_RETURN_NONE;
}

}  // namespace tavik::py::frame_methods
