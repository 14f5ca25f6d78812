// Exception types of the module and the conversion of core errors.
#include <mutex>
#include <new>

#include <fmt/format.h>

#include "python/kit/kit.hpp"
#include "sys/terminal.hpp"

namespace tavik::py {
namespace {

// Created once per process and kept for its lifetime (never released), so a
// second module object in the same process reuses them.
PyObject* make_exception_type(PyObject*& slot, const char* qualified_name, const char* doc) {
    if (slot) return slot;
    PyObject* type = PyErr_NewExceptionWithDoc(qualified_name, doc, PyExc_Exception, nullptr);
    if (!type) {
        PyErr_Clear();
        PyErr_SetString(PyExc_RuntimeError, "Failed to initialize new exception type.");
        throw nb::python_error();
    }
    slot = type;
    return slot;
}

PyObject* g_not_found = nullptr;
PyObject* g_transform = nullptr;
PyObject* g_timeout = nullptr;

}  // namespace

// Callers hold the interpreter lock, which serialises the first creation.
PyObject* not_found_error_type() {
    return make_exception_type(g_not_found, "_tavik.TavikNotFoundError",
                               "Raised when a topic, frame, or node is not found.");
}
PyObject* transform_error_type() {
    return make_exception_type(g_transform, "_tavik.TavikTransformError",
                               "Raised when a coordinate transform fails (extrapolation, stale data).");
}
PyObject* timeout_error_type() {
    return make_exception_type(g_timeout, "_tavik.TavikTimeoutError",
                               "Raised when a blocking operation times out.");
}

PyObject* internal_error_type() {
    static PyObject* type = nullptr;
    if (!type) {
        type = PyErr_NewExceptionWithDoc("_tavik.InternalError",
                                         "Raised when an internal check of the bindings fails.",
                                         PyExc_BaseException, nullptr);
    }
    return type;
}

namespace {

// `text` with every control character escaped but the line breaks before
// `line_start` (a continuation line's two spaces, or "" for every line break).
std::string kept_lines(std::string_view text, std::string_view line_start) {
    const std::string br = "\n" + std::string(line_start);
    std::string out;
    size_t from = 0;
    while (true) {
        size_t at = text.find(br, from);
        out += sys::escape_control_chars(text.substr(from, at == std::string_view::npos ? text.npos : at - from));
        if (at == std::string_view::npos) return out;
        out += '\n';
        from = at + 1;
    }
}

PyObject* raise_shown(PyObject* type, std::string_view text, std::string_view line_start) {
    std::string shown;
    try {
        shown = kept_lines(text, line_start);
    } catch (const std::bad_alloc&) {
        return PyErr_NoMemory();
    }
    PyObject* value = PyUnicode_DecodeUTF8(shown.data(), static_cast<Py_ssize_t>(shown.size()), "backslashreplace");
    if (!value) return nullptr;
    PyErr_SetObject(type, value);
    Py_DECREF(value);
    return nullptr;
}

}  // namespace

std::string shown_error_text(std::string_view text) {
    // A text of several lines (a core error's causes and hint, the lines of
    // a lookup that failed) goes on in lines indented by two spaces: the line
    // break before each stays, and every other control character is escaped.
    return kept_lines(text, "  ");
}

PyObject* raise_text(PyObject* type, std::string_view text) { return raise_shown(type, text, "  "); }

PyObject* raise_lines(PyObject* type, std::string_view text) { return raise_shown(type, text, ""); }

PyObject* raise_internal(const std::string& message) {
    if (PyObject* type = internal_error_type()) raise_text(type, message);
    return nullptr;
}

PyObject* raise_out_of_bounds(std::uint64_t len, std::uint64_t index) {
    return raise_internal(fmt::format("index out of bounds: the len is {} but the index is {}", len, index));
}

PyObject* exception_class_for(const TavikError& e) {
    using K = TavikError::Kind;
    switch (e.kind()) {
        case K::Io: return PyExc_OSError;
        case K::Config: return PyExc_ValueError;
        case K::Communication: return PyExc_RuntimeError;
        case K::Node: return PyExc_RuntimeError;
        case K::Memory: return PyExc_MemoryError;
        case K::Serialization: return PyExc_TypeError;
        case K::NotFound: return not_found_error_type();
        case K::Resource: return PyExc_RuntimeError;
        case K::InvalidInput: return PyExc_ValueError;
        case K::Parse: return PyExc_ValueError;
        case K::InvalidDescriptor: return PyExc_ValueError;
        case K::Transform: return transform_error_type();
        case K::Timeout: return timeout_error_type();
        case K::Internal: return PyExc_RuntimeError;
        case K::Contextual: return PyExc_RuntimeError;
    }
    return PyExc_RuntimeError;
}

std::string exception_message(const TavikError& e) {
    std::string text = e.to_string();
    if (auto hint = e.help()) {
        text += "\n  hint: ";
        text += *hint;
    }
    return text;
}

PyObject* set_error(const TavikError& e) {
    PyObject* cls = exception_class_for(e);
    // The message is the single argument: OSError's errno and filename stay None.
    return raise_text(cls, exception_message(e));
}

PyObject* set_runtime_error(const TavikError& e) { return raise_text(PyExc_RuntimeError, e.to_string()); }

void raise_error(const TavikError& e) {
    set_error(e);
    throw nb::python_error();
}

}  // namespace tavik::py
