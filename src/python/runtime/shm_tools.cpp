// `_tavik._settle_host_steering()`: drops the host steering holds of processes
// that ended without letting go and puts back what nobody holds any more
// (HostSteering); the lines saying what was done, as a list of str.
//
// `_tavik._clean_shm(namespace=None)`: cleans a namespace directory of every
// file no live process holds (sys::clean_namespace_dir; presence files are
// held by the live process they name) and reports what happened as
// (directory, [(removed path, allocated bytes)], [(kept path, reason)],
// [errors], whether the directory itself was removed).
// Without a namespace, the process's own; with one, the text is sanitised as
// TAVIK_NAMESPACE is.
#include "python/runtime/shm_tools.hpp"

#include <fmt/format.h>

#include <string>

#include "python/kit/kit.hpp"
#include "python/kit/thread_end.hpp"
#include "python/kit/value_class.hpp"
#include "scheduling/discovery/node_presence.hpp"
#include "scheduling/executors/host_steering.hpp"
#include "sys/shm_clean.hpp"
#include "sys/shm_layout.hpp"
#include "sys/shm_namespace.hpp"
#include "sys/terminal.hpp"

namespace tavik::py {

namespace {

PyObject* clean_shm(PyObject*, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"namespace", nullptr};
    const char* ns = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|z:_clean_shm", const_cast<char**>(keywords), &ns)) return nullptr;
    std::filesystem::path dir = sys::shm_base_dir();
    if (ns != nullptr) {
        const std::string clean = sys::sanitize_namespace(ns);
        if (clean.find_first_not_of('_') == std::string::npos) {
            raise_text(PyExc_ValueError,
                       fmt::format("invalid namespace '{}': it needs at least one ASCII letter or digit", sys::escape_control_chars(ns)));
            return nullptr;
        }
        dir = std::filesystem::path(sys::kShmRoot) / (std::string(sys::kNamespaceDirPrefix) + clean);
    }
    const sys::PresenceWriter presence_writer = [](const std::filesystem::path& p) -> std::optional<sys::FileWriter> {
        auto presence = NodePresence::read(p);
        if (!presence) return std::nullopt;
        return sys::FileWriter{static_cast<pid_t>(presence->pid), presence->pid_start_time, presence->pid_namespace};
    };
    sys::NamespaceCleanResult r;
    PyThreadState* saved = release_interpreter();
    r = sys::clean_namespace_dir(dir, presence_writer);
    reacquire_interpreter(saved);
    // Every object made is owned at once; the first that cannot be made
    // ends the call with its error (MemoryError) and everything made so far
    // is released.
    auto owned = [](PyObject* o) {
        if (!o) throw nb::python_error();
        return nb::steal(o);
    };
    // File names are shown as the file system encoding decodes them.
    auto path_text = [&](const std::filesystem::path& p) { return owned(PyUnicode_DecodeFSDefault(p.c_str())); };
    try {
        nb::list removed, kept, errors;
        for (const auto& f : r.removed) {
            nb::object path = path_text(f.path);
            nb::object bytes = owned(PyLong_FromUnsignedLongLong(f.bytes));
            removed.append(owned(PyTuple_Pack(2, path.ptr(), bytes.ptr())));
        }
        for (const auto& k : r.kept) {
            nb::object path = path_text(k.path);
            nb::object reason = owned(PyUnicode_FromStringAndSize(k.reason.data(), static_cast<Py_ssize_t>(k.reason.size())));
            kept.append(owned(PyTuple_Pack(2, path.ptr(), reason.ptr())));
        }
        for (const auto& e : r.errors) errors.append(owned(PyUnicode_DecodeFSDefault(e.c_str())));
        nb::object directory = path_text(dir);
        return PyTuple_Pack(5, directory.ptr(), removed.ptr(), kept.ptr(), errors.ptr(),
                            r.directory_removed ? Py_True : Py_False);
    } catch (nb::python_error& e) {
        e.restore();
        return nullptr;
    }
}

PyObject* settle_steering(PyObject*, PyObject*) {
    std::vector<std::string> lines;
    PyThreadState* saved = release_interpreter();
    lines = settle_host_steering(sys::HostPaths::system());
    reacquire_interpreter(saved);
    return str_list(lines);
}

PyMethodDef g_settle_steering = {
    "_settle_host_steering", settle_steering, METH_NOARGS,
    "_settle_host_steering()\n--\n\nPut back what real-time runs that ended without letting go changed on the host."};

PyMethodDef g_clean_shm = {
    "_clean_shm", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(clean_shm)), METH_VARARGS | METH_KEYWORDS,
    "_clean_shm(namespace=None)\n--\n\nRemove every shared-memory file of a namespace that no live process holds."};

}  // namespace

void register_shm_tools(nb::module_& m) {
    PyObject* module_name = PyModule_GetNameObject(m.ptr());
    if (!module_name) throw nb::python_error();
    for (PyMethodDef* def : {&g_clean_shm, &g_settle_steering}) {
        PyObject* fn = new_function(*def, m.ptr(), module_name);
        const int rc = fn ? PyObject_SetAttrString(m.ptr(), def->ml_name, fn) : -1;
        Py_XDECREF(fn);
        if (rc != 0) {
            Py_DECREF(module_name);
            throw nb::python_error();
        }
    }
    Py_DECREF(module_name);
}

}  // namespace tavik::py
