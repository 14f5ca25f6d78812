/*
 * Builds a message object's repr text from a template and a list of fields. format_repr walks the
 * template, copying literal characters, turning "{{" and "}}" into single braces, and replacing
 * each "{...}" placeholder with the next field in order. append_value renders one field: numbers
 * and booleans straight from the record bytes, other kinds through the same conversion a property
 * read uses.
 */
#include "python/kit/msg_repr.hpp"

#include <cstring>

#include <fmt/format.h>

#include "core/format.hpp"

namespace tavik::py {
namespace {

// Copies the bytes into a T, so a field at any offset is read without an aligned, typed access.
template <class T>
T load(const void* p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

}  // namespace

bool append_value(std::string& out, const void* field, const Conv& conv, int precision) {
    switch (conv.kind) {
        case Kind::F64: {
            auto v = load<double>(field);
            // A precision of 0 or more gives that many fixed digits; -1, meaning no ":.N" in the
            // placeholder, uses display_float.
            out += precision >= 0 ? fixed_float(v, precision) : display_float(v);
            return true;
        }
        case Kind::F32: {
            auto v = load<float>(field);
            // Widening is exact, so the digits are those of the f32 value.
            out += precision >= 0 ? fixed_float(static_cast<double>(v), precision) : display_float(v);
            return true;
        }
        case Kind::I8: fmt::format_to(std::back_inserter(out), "{}", load<std::int8_t>(field)); return true;
        case Kind::U8: fmt::format_to(std::back_inserter(out), "{}", load<std::uint8_t>(field)); return true;
        case Kind::U16: fmt::format_to(std::back_inserter(out), "{}", load<std::uint16_t>(field)); return true;
        case Kind::U32: fmt::format_to(std::back_inserter(out), "{}", load<std::uint32_t>(field)); return true;
        case Kind::U64: fmt::format_to(std::back_inserter(out), "{}", load<std::uint64_t>(field)); return true;
        case Kind::I64: fmt::format_to(std::back_inserter(out), "{}", load<std::int64_t>(field)); return true;
        // Any nonzero byte prints as true.
        case Kind::Bool: out += load<unsigned char>(field) ? "true" : "false"; return true;
        default: break;
    }
    // Texts and the composite kinds: as the property reads them.
    PyObject* value = to_python(field, conv);
    if (!value) return false;
    // A str is used as it is, with a reference of its own so both paths end with one reference to
    // release; anything else goes through str().
    PyObject* text = PyUnicode_Check(value) ? (Py_INCREF(value), value) : PyObject_Str(value);
    Py_DECREF(value);
    if (!text) return false;
    Py_ssize_t size = 0;
    // Texts read from records hold no lone surrogates, so UTF-8 always exists.
    const char* utf8 = PyUnicode_AsUTF8AndSize(text, &size);
    if (utf8) out.append(utf8, static_cast<std::size_t>(size));
    Py_DECREF(text);
    return utf8 != nullptr;
}

PyObject* format_repr(const char* tmpl, std::span<const ReprArg> args, const void* record) {
    std::string out;
    std::size_t next = 0;
    const auto* base = static_cast<const char*>(record);
    for (const char* p = tmpl; *p; ++p) {
        if (p[0] == '{' && p[1] == '{') {
            out += '{';
            ++p;
            continue;
        }
        if (p[0] == '}' && p[1] == '}') {
            out += '}';
            ++p;
            continue;
        }
        if (*p != '{') {
            out += *p;
            continue;
        }
        const char* close = std::strchr(p, '}');
        int precision = -1;
        // Only a "{:.N}" placeholder sets a precision: for "{:.3}", close - p is 4 and atoi reads
        // "3}" as 3.
        if (close && close - p > 3 && p[1] == ':' && p[2] == '.') precision = std::atoi(p + 3);
        // An unclosed brace or more placeholders than fields raises SystemError and yields no
        // text.
        if (!close || next >= args.size()) {
            PyErr_SetString(PyExc_SystemError, "representation template does not match its fields");
            return nullptr;
        }
        const ReprArg& a = args[next++];
        if (!append_value(out, base + a.offset, a.conv, precision)) return nullptr;
        // The loop's ++p then steps past the '}'.
        p = close;
    }
    return PyUnicode_FromStringAndSize(out.data(), static_cast<Py_ssize_t>(out.size()));
}

}  // namespace tavik::py
