// CompressedImage: an encoded image (JPEG, PNG, ...) with its format name and
// pixel size. The object owns its byte buffer; nothing checks the bytes
// against the format or the size.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "messages/compressed_image.hpp"
#include "messages/stamp.hpp"
#include "messages/text_field.hpp"
#include "python/kit/msg_method.hpp"
#include "python/messages/msg_classes.hpp"

namespace tavik::py {
namespace {

using msg::CompressedImage;

CompressedImage& value(PyObject* self) { return value_of<CompressedImage>(self); }

// bytes and bytearray (and their subclasses) are copied whole; any other
// sequence but str item by item, each an integer 0 to 255. `out` is replaced
// only when everything converted.
bool to_bytes(PyObject* o, PayloadBytes& out) {
    const char* data = nullptr;
    Py_ssize_t size = 0;
    // Holds the converted items on the generic path so that data still points at live storage when
    // assign copies from it.
    std::vector<std::uint8_t> items;
    if (PyBytes_Check(o)) {
        data = PyBytes_AS_STRING(o);
        size = PyBytes_GET_SIZE(o);
    } else if (PyByteArray_Check(o)) {
        data = PyByteArray_AS_STRING(o);
        size = PyByteArray_GET_SIZE(o);
    } else {
        // On failure the function returns here, before out is touched.
        if (!to_vector(o, Kind::U8, items)) return false;
        data = reinterpret_cast<const char*>(items.data());
        size = static_cast<Py_ssize_t>(items.size());
    }
    // Allocation failure inside assign becomes MemoryError. Since out is only written here, a
    // failed conversion leaves it as it was.
    try {
        out.assign(std::span(reinterpret_cast<const std::uint8_t*>(data), static_cast<size_t>(size)));
    } catch (const std::exception&) {
        PyErr_NoMemory();
        return false;
    }
    return true;
}

// The constructor's `data`, into the live buffer of the record being built.
int data_argument(PyObject* o, void* dst) {
    // Converted into a local first and then swapped in, so a bad argument leaves the record's
    // buffer untouched. The swap hands the record's previous buffer to the local, which frees it
    // on return.
    PayloadBytes bytes;
    if (!to_bytes(o, bytes)) return -1;
    static_cast<PayloadBytes*>(dst)->swap(bytes);
    return 0;
}

// Only data_argument is used, while the record is being built. The opposite direction, record to
// Python value, reports SystemError if it is ever reached.
PyObject* no_python_value(const void*) {
    PyErr_SetString(PyExc_SystemError, "constructor-only conversion");
    return nullptr;
}

PyObject* get_data(PyObject* self, void*) {
    // A shared borrow is enough for reading. The returned bytes object is built from the buffer's
    // contents, so later writes to the buffer do not change it.
    SharedBorrow borrow(self);
    if (!borrow) return nullptr;
    const auto& data = value(self).data;
    return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(data.data()),
                                     static_cast<Py_ssize_t>(data.size()));
}

// Replaces the whole buffer; the old one is released.
int set_data(PyObject* self, PyObject* v, void*) {
    // A null value means del, which is refused.
    if (!v) return refuse_delete();
    PayloadBytes bytes;
    // Conversion runs before the exclusive borrow is taken, so a failing conversion never holds
    // the object. add_param_note attaches the name v to the error.
    if (!to_bytes(v, bytes)) {
        add_param_note("v");
        return -1;
    }
    ExclusiveBorrow borrow(self);
    if (!borrow) return -1;
    // Swap rather than assign: the old buffer moves into bytes and is freed when bytes leaves
    // scope.
    value(self).data.swap(bytes);
    return 0;
}

PyObject* data_len(const CompressedImage& c) { return PyLong_FromSize_t(c.data.size()); }

PyObject* repr(PyObject* self) {
    const CompressedImage& c = value(self);
    // Example: a 640 by 480 image in format jpeg with 35000 bytes prints as CompressedImage(jpeg,
    // 640x480, 35000 bytes). The bytes themselves are never printed.
    return str_result(fmt::format("CompressedImage({}, {}x{}, {} bytes)", c.format_str(), c.width, c.height,
                                  c.data.size()));
}

// Finish hook that ignores the mask of given arguments. timestamp_ns is not a constructor
// parameter, so every constructed image is stamped with the current clock.
int stamp(void* record, std::uint64_t) {
    static_cast<CompressedImage*>(record)->timestamp_ns = msg::stamp_now();
    return 0;
}

// Only the format differs from a default record. An image built without a format argument reports
// jpeg.
const CompressedImage kDefaults = [] {
    CompressedImage c;
    msg::write_text(c.format, "jpeg");
    return c;
}();

const Param kParams[] = {
    {"format", text(8), offsetof(CompressedImage, format)},
    {"data", custom(data_argument, no_python_value, sizeof(PayloadBytes)),
     offsetof(CompressedImage, data)},
    {"width", u32(), offsetof(CompressedImage, width)},
    {"height", u32(), offsetof(CompressedImage, height)},
};

// format is read-only: it is set through the constructor, limited to text(8), and cannot be
// changed afterwards.
const Field kFields[] = {
    {"format", text(8), offsetof(CompressedImage, format), Access::ReadOnly, "v", "Format name (\"jpeg\", \"png\", ...)"},
    {"width", u32(), offsetof(CompressedImage, width), Access::ReadWrite, "v", "Image width (pixels)"},
    {"height", u32(), offsetof(CompressedImage, height), Access::ReadWrite, "v", "Image height (pixels)"},
    {"timestamp_ns", u64(), offsetof(CompressedImage, timestamp_ns), Access::ReadWrite, "v",
     "Timestamp in nanoseconds since the UNIX epoch"},
};

// data is a property rather than a Field row because its buffer is owned storage. It is read and
// replaced whole by get_data and set_data instead of through a fixed offset.
const PyGetSetDef kGetSet[] = {
    {"data", get_data, set_data, "The encoded image (a copy)", nullptr},
};

const PyMethodDef kMethods[] = {
    method("data_len", reader<"CompressedImage.data_len()", CompressedImage, data_len>,
           "data_len($self)\n--\n\nNumber of bytes of the encoded image."),
};

}  // namespace

// There is no repr_template; the custom repr prints a summary of the buffer rather than its
// contents.
const MsgClass PyCompressedImage{
    .record = record_info<CompressedImage>(),
    .doc = "CompressedImage(format=\"jpeg\", data=..., width=0, height=0)\n--\n\n",
    .topic_name = "compressed_image",
    .defaults = &kDefaults,
    .params = kParams,
    .finish = stamp,
    .fields = kFields,
    .repr = repr,
    .methods = kMethods,
    .getset = kGetSet,
};

}  // namespace tavik::py
