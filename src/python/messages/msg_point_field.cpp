// PointField: one field of a point-cloud point record (name, byte offset,
// element type, element count). The element type is a tensor element type.
#include "memory/tensor_dtype.hpp"
#include "messages/perception.hpp"
#include "python/kit/msg_method.hpp"
#include "python/messages/msg_classes.hpp"

namespace tavik::py {
namespace {

using msg::PointField;

// The element type a constructor code selects: codes 1 to 10 by their short
// names; 0, uint64, bool and every higher code give float32.
std::uint8_t stored_code(std::uint8_t code) {
    static constexpr const char* kShortNames[] = {"f32", "f64", "f16", "bf16", "i8", "i16",
                                                  "i32", "i64", "u8",  "u16",  "u32"};
    const char* name = code >= 1 && code <= 10 ? kShortNames[code] : "f32";
    return static_cast<std::uint8_t>(parse_dtype(name).value_or(TensorDtype::Float32));
}

int finish(void* record, std::uint64_t) {
    auto& f = *static_cast<PointField*>(record);
    f.datatype = stored_code(f.datatype);
    return 0;
}

// The element type's code: a received code above 12 reads as float32.
int refuse_write(PyObject*, void*) {
    PyErr_SetString(PyExc_SystemError, "read-only conversion");
    return -1;
}
PyObject* dtype_code(const void* src) {
    return PyLong_FromUnsignedLong(static_cast<unsigned>(dtype_from_code(*static_cast<const std::uint8_t*>(src))));
}
constexpr Conv kDtypeCode = custom(refuse_write, dtype_code, 1);

// Element size times count, in 64 bits: a 32-bit product would wrap and
// report a huge field as small (536870912 float64 elements as 0 bytes).
PyObject* field_size(const PointField& f) {
    return PyLong_FromUnsignedLongLong(element_size(f.dtype()) * std::uint64_t{f.count});
}

const PointField kDefaults = [] {
    PointField f{};
    f.count = 1;
    return f;
}();

const Param kParams[] = {
    {"name", text(16), offsetof(PointField, name)},
    {"offset", u32(), offsetof(PointField, offset)},
    {"datatype", u8(), offsetof(PointField, datatype)},
    {"count", u32(), offsetof(PointField, count)},
};

const Field kFields[] = {
    {"name", text(16), offsetof(PointField, name), Access::ReadOnly, "v", "Field name"},
    {"offset", u32(), offsetof(PointField, offset), Access::ReadWrite, "v", "Byte offset within a point"},
    {"datatype", kDtypeCode, offsetof(PointField, datatype), Access::ReadOnly, "v", "Element type code (0 to 12)"},
    {"count", u32(), offsetof(PointField, count), Access::ReadWrite, "v", "Elements in the field"},
};

const ReprArg kRepr[] = {
    {offsetof(PointField, name), text(16)},
    {offsetof(PointField, offset), u32()},
    {offsetof(PointField, datatype), kDtypeCode},
    {offsetof(PointField, count), u32()},
};

const PyMethodDef kMethods[] = {
    method("field_size", reader<"PointField.field_size()", PointField, field_size>,
           "field_size($self)\n--\n\nBytes of the field: element size times count."),
};

}  // namespace

const MsgClass PyPointField{
    .record = record_info<PointField>(),
    .doc = "PointField(name=\"\", offset=0, datatype=0, count=1)\n--\n\n"
           "Point cloud field descriptor\n\n"
           "datatype codes: 0 float32, 1 float64, 2 float16, 3 bfloat16, 4 int8, 5 int16,\n"
           "6 int32, 7 int64, 8 uint8, 9 uint16, 10 uint32 (any other code stores float32).",
    .topic_name = "point_field",
    .defaults = &kDefaults,
    .params = kParams,
    .finish = finish,
    .fields = kFields,
    .repr_template = "PointField('{}', offset={}, dtype={}, count={})",
    .repr_args = kRepr,
    .methods = kMethods,
};

}  // namespace tavik::py
