// The hardware submodule: driver classes registered from Python by driver
// source name, and loading of the manifest's driver entries into instances of
// those classes (or into NodeParams when no class is registered).
//
// Loading never imports or runs anything the manifest names: an entry's
// source is only a key into the registry of classes Python code registered.
#include <fmt/format.h>

#include "params/manifest.hpp"
#include "python/kit/kit.hpp"
#include "python/kit/path_arg.hpp"
#include "python/runtime/params.hpp"
#include "sys/shm_util.hpp"

namespace tavik::py {
namespace {

// The registered objects live in a dict (driver source bytes -> object) that
// the submodule's functions are bound to (their `self`): the interpreter sees
// the references, and releases them with the submodule when it finalises, so
// a driver class keeps nothing of the program (its globals) alive past the
// program's end. Used under the interpreter lock only.

// A new reference to the object registered for `source`; nullptr, with the
// error set when the lookup failed.
PyObject* registered_for(PyObject* registry, const std::string& source) {
    PyObject* key = PyBytes_FromStringAndSize(source.data(), static_cast<Py_ssize_t>(source.size()));
    if (!key) return nullptr;
    PyObject* found = PyDict_GetItemWithError(registry, key);  // borrowed
    Py_DECREF(key);
    return Py_XNewRef(found);
}

// The path in double quotes, each byte that is not part of valid UTF-8
// written as \xNN.
std::string path_debug_text(std::string_view s) {
    std::string out = "\"";
    for (std::size_t i = 0; i < s.size();) {
        const auto lead = static_cast<unsigned char>(s[i]);
        const std::size_t len = lead < 0x80 ? 1 : lead >> 5 == 6 ? 2 : lead >> 4 == 14 ? 3 : lead >> 3 == 30 ? 4 : 0;
        if (len == 0 || i + len > s.size() || !sys::is_valid_utf8(s.substr(i, len))) {
            out += fmt::format("\\x{:02X}", lead);
            ++i;
            continue;
        }
        if (s[i] == '"' || s[i] == '\\') out += '\\';
        out.append(s.substr(i, len));
        i += len;
    }
    return out + "\"";
}

// The driver entries of the manifest at `path`: (name, instance of the
// registered class or NodeParams) tuples in entry order.
PyObject* load_entries(PyObject* registry, const std::filesystem::path& path) {
    auto entries = load_config_entries(path);
    if (!entries.ok()) return set_runtime_error(entries.error());
    nb::list out;
    for (DriverEntry& entry : entries.value()) {
        nb::object cls = nb::steal(registered_for(registry, entry.source));
        if (!cls.is_valid() && PyErr_Occurred()) return nullptr;
        nb::object params = nb::steal(make_node_params(std::move(entry.params)));
        if (!params.is_valid()) return nullptr;
        nb::object obj = params;
        if (cls.is_valid()) {
            obj = nb::steal(PyObject_CallOneArg(cls.ptr(), params.ptr()));
            if (!obj.is_valid()) return nullptr;  // the class's exception, unchanged
        }
        nb::object name = nb::steal(str_result(entry.name));
        nb::object pair = name.is_valid() ? nb::steal(PyTuple_Pack(2, name.ptr(), obj.ptr())) : nb::object();
        if (!pair.is_valid() || PyList_Append(out.ptr(), pair.ptr()) != 0) return nullptr;
    }
    return out.release().ptr();
}

PyObject* robot_name_result(const TResult<std::optional<std::string>>& name) {
    if (!name.ok()) return set_runtime_error(name.error());
    if (!name.value()) Py_RETURN_NONE;
    return str_result(*name.value());
}

PyObject* load(PyObject* registry, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const ArgSpec sig("load()");
    if (!match_args(sig, args, nargs, kwnames, nullptr)) return nullptr;
    auto found = find_manifest();
    if (!found.ok()) return set_runtime_error(found.error());
    const std::string& text = found.value().native();
    if (!sys::is_valid_utf8(text)) {
        raise_text(PyExc_RuntimeError, fmt::format("tavik.toml path contains non-UTF8 characters: {}", path_debug_text(text)));
        return nullptr;
    }
    return load_entries(registry, found.value());
}

PyObject* load_from(PyObject* registry, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const char* const names[] = {"path"};
    static const ArgSpec sig("load_from()", names, 1);
    PyObject* a[1];
    std::filesystem::path path;
    if (!match_args(sig, args, nargs, kwnames, a) || !arg_path(a[0], &path, "path")) return nullptr;
    return load_entries(registry, path);
}

PyObject* register_driver(PyObject* registry, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const char* const names[] = {"name", "cls"};
    static const ArgSpec sig("register_driver()", names, 2);
    PyObject* a[2];
    std::string name;
    if (!match_args(sig, args, nargs, kwnames, a) || !arg_string(a[0], &name, "name")) return nullptr;
    PyObject* key = PyBytes_FromStringAndSize(name.data(), static_cast<Py_ssize_t>(name.size()));
    if (!key) return nullptr;
    // The dict drops a replaced object once the new one is in place (which
    // may run Python code that registers again).
    const int stored = PyDict_SetItem(registry, key, a[1]);
    Py_DECREF(key);
    if (stored != 0) return nullptr;
    Py_RETURN_NONE;
}

PyObject* robot_name_fn(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const ArgSpec sig("robot_name()");
    if (!match_args(sig, args, nargs, kwnames, nullptr)) return nullptr;
    return robot_name_result(robot_name());
}

PyObject* robot_name_from_fn(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const char* const names[] = {"path"};
    static const ArgSpec sig("robot_name_from()", names, 1);
    PyObject* a[1];
    std::filesystem::path path;
    if (!match_args(sig, args, nargs, kwnames, a) || !arg_path(a[0], &path, "path")) return nullptr;
    return robot_name_result(robot_name_from(path));
}

PyMethodDef g_functions[] = {
    method("load", load,
           "load()\n--\n\n"
           "Load the hardware configuration from the ``[hardware]`` section of tavik.toml.\n\n"
           "Returns a list of ``(name, obj)`` tuples: ``obj`` is an instance of the Python\n"
           "class registered for the entry's driver when there is one, else a dict-like\n"
           "``NodeParams``. This lets Python code inspect the configuration of node types\n"
           "that have no Python class, without instantiating them."),
    method("load_from", load_from, "load_from(path)\n--\n\nLoad hardware config from a specific config file path."),
    method("register_driver", register_driver,
           "register_driver(name, cls)\n--\n\n"
           "Register a Python node class by name.\n\n"
           "The class will be instantiated with a ``NodeParams`` argument when\n"
           "``hardware.load()`` finds a matching ``use`` field."),
    method("robot_name", robot_name_fn,
           "robot_name()\n--\n\n"
           "The robot's name, from the ``name`` key of the ``[robot]`` table in tavik.toml.\n\n"
           "The runtime names nothing after it: a program may use it in its own topic\n"
           "names, the robot name, sensor and data type joined by dots\n"
           "(\"rover.front_lidar.scan\").\n\n"
           "Returns ``None`` when the manifest has no ``[robot]`` table."),
    method("robot_name_from", robot_name_from_fn,
           "robot_name_from(path)\n--\n\nThe robot's name from a specific manifest path."),
};

}  // namespace

void register_drivers_module(nb::module_& parent) {
    nb::module_ sub = nb::steal<nb::module_>(PyModule_New("hardware"));
    if (!sub.is_valid()) throw nb::python_error();
    nb::object registry = nb::steal(PyDict_New());
    if (!registry.is_valid()) throw nb::python_error();
    for (PyMethodDef& def : g_functions) add_function(sub, &def, registry.ptr());
    export_value_class(sub, kNodeParams);
    nb::object doc = nb::steal(PyUnicode_FromString("TAVIK hardware configuration and node loading support."));
    if (!doc.is_valid() || PyObject_SetAttrString(sub.ptr(), "__doc__", doc.ptr()) != 0) throw nb::python_error();
    export_name(parent, "hardware", sub);
    PyObject* modules = PyImport_GetModuleDict();  // borrowed: sys.modules
    if (PyDict_SetItemString(modules, "tavik._tavik.hardware", sub.ptr()) != 0 ||
        PyDict_SetItemString(modules, "tavik._tavik.drivers", sub.ptr()) != 0)
        throw nb::python_error();
}

}  // namespace tavik::py
