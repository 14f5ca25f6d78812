// The environment sensors: a three-axis magnetic field and three single
// readings with a variance (temperature, fluid pressure, illuminance). Their
// covariance and frame name have no property: values built here carry the
// constructor's covariance and an empty frame name. The three single readings
// share one layout and are made from one table.
#include "messages/sensor.hpp"
#include "python/messages/msg_classes.hpp"

namespace tavik::py {
namespace {

// ---- the single readings -------------------------------------------------------------------
struct ReadingClass {
    // The same name serves as the constructor keyword, the property, and the first entry of params
    // and fields in Reading::make. kFluidPressure uses "pressure" although the record member is
    // fluid_pressure, so the name need not match the C++ member.
    const char* value_name;  // constructor argument and property
    const char* value_doc;
    // Docstring whose text before the "--" line is the signature Python shows, so it must list
    // value_name, variance and timestamp_ns in the order of the params table.
    const char* doc;
    const char* topic_name;
    // Two placeholders, filled from the repr table in make: the reading first, then timestamp_ns.
    const char* repr_template;  // reading, then timestamp_ns
};

// One class over record R whose reading is the double at ValueOffset.
template <class R, std::size_t ValueOffset>
struct Reading {
    // One default record per instantiation, built by R's value-initialisation. The MsgClass keeps
    // only its address, and the inline static keeps that address valid for the life of the
    // program.
    static inline const R defaults{};

    // The tables below are function-local statics, filled from c on the first call only. A second
    // call for the same R and ValueOffset would reuse the first call's names, so each
    // instantiation serves one ReadingClass.
    static MsgClass make(const ReadingClass& c) {
        // Constructor arguments in positional order: the reading, its variance, then the time
        // stamp, each written at its byte offset in R.
        static const Param params[] = {
            {c.value_name, f64(), ValueOffset},
            {"variance", f64(), offsetof(R, variance)},
            {"timestamp_ns", u64(), offsetof(R, timestamp_ns)},
        };
        static const Field fields[] = {
            {c.value_name, f64(), ValueOffset, Access::ReadWrite, "v", c.value_doc},
            {"variance", f64(), offsetof(R, variance), Access::ReadWrite, "v", "Variance of the reading"},
            {"timestamp_ns", u64(), offsetof(R, timestamp_ns), Access::ReadWrite, "v",
             "Timestamp in nanoseconds since the UNIX epoch"},
        };
        static const ReprArg repr[] = {
            {ValueOffset, f64()},
            {offsetof(R, timestamp_ns), u64()},
        };
        // Members of MsgClass not named here take their defaults, as finish and methods do for
        // these three classes.
        return MsgClass{
            .record = record_info<R>(),
            .doc = c.doc,
            .topic_name = c.topic_name,
            .defaults = &defaults,
            .params = params,
            .fields = fields,
            .repr_template = c.repr_template,
            .repr_args = repr,
        };
    }
};

constexpr ReadingClass kTemperature{
    "temperature", "Temperature (degrees Celsius)",
    "Temperature(temperature=0.0, variance=0.0, timestamp_ns=0)\n--\n\nTemperature sensor reading",
    "temperature", "Temperature({:.2}\u00b0C, timestamp_ns={})"};
constexpr ReadingClass kFluidPressure{
    "pressure", "Pressure (pascals)",
    "FluidPressure(pressure=0.0, variance=0.0, timestamp_ns=0)\n--\n\nFluid pressure sensor reading (barometer, etc.)",
    "pressure", "FluidPressure({:.1} Pa, timestamp_ns={})"};
constexpr ReadingClass kIlluminance{
    "illuminance", "Illuminance (lux)",
    "Illuminance(illuminance=0.0, variance=0.0, timestamp_ns=0)\n--\n\nIlluminance sensor reading (light level in Lux)",
    "illuminance", "Illuminance({:.1} lux, timestamp_ns={})"};

// ---- the magnetic field ----------------------------------------------------------------------
using msg::MagneticField;

// Byte offset of element i of magnetic_field, counting on its elements being contiguous doubles;
// axis(2) is offsetof(MagneticField, magnetic_field) + 16.
constexpr std::size_t axis(int i) { return offsetof(MagneticField, magnetic_field) + sizeof(double) * i; }

const MagneticField kMagneticDefaults = [] {
    MagneticField m{};
    // Every covariance entry becomes -1.0, whatever the array's length; the other members keep the
    // values MagneticField{} gave them.
    for (double& c : m.magnetic_field_covariance) c = -1.0;
    return m;
}();

// x, y and z map to the three doubles of magnetic_field through axis(). The covariance has no
// argument, so it stays at the -1.0 entries of kMagneticDefaults.
const Param kMagneticParams[] = {
    {"x", f64(), axis(0)},
    {"y", f64(), axis(1)},
    {"z", f64(), axis(2)},
    {"timestamp_ns", u64(), offsetof(MagneticField, timestamp_ns)},
};

const Field kMagneticFields[] = {
    {"x", f64(), axis(0), Access::ReadWrite, "v", "Field along x"},
    {"y", f64(), axis(1), Access::ReadWrite, "v", "Field along y"},
    {"z", f64(), axis(2), Access::ReadWrite, "v", "Field along z"},
    {"timestamp_ns", u64(), offsetof(MagneticField, timestamp_ns), Access::ReadWrite, "v",
     "Timestamp in nanoseconds since the UNIX epoch"},
};

// Four offsets in the order of the placeholders in PyMagneticField's repr_template: x, y, z, then
// the time stamp.
const ReprArg kMagneticRepr[] = {
    {axis(0), f64()},
    {axis(1), f64()},
    {axis(2), f64()},
    {offsetof(MagneticField, timestamp_ns), u64()},
};

}  // namespace

// Defined outside the anonymous namespace, so other translation units can refer to it. It holds
// pointers to this file's static tables and defaults.
const MsgClass PyMagneticField{
    .record = record_info<MagneticField>(),
    .doc = "MagneticField(x=0.0, y=0.0, z=0.0, timestamp_ns=0)\n--\n\nMagnetometer data (3-axis magnetic field)",
    .topic_name = "mag",
    .defaults = &kMagneticDefaults,
    .params = kMagneticParams,
    .fields = kMagneticFields,
    .repr_template = "MagneticField(x={:.6}, y={:.6}, z={:.6}, timestamp_ns={})",
    .repr_args = kMagneticRepr,
};

// Built during dynamic initialisation of this file. The offset template argument tells make where
// the reading sits, here the temperature member.
const MsgClass PyTemperature =
    Reading<msg::Temperature, offsetof(msg::Temperature, temperature)>::make(kTemperature);
// A distinct instantiation per record type, so each class gets its own static tables and defaults.
const MsgClass PyFluidPressure =
    Reading<msg::FluidPressure, offsetof(msg::FluidPressure, fluid_pressure)>::make(kFluidPressure);
const MsgClass PyIlluminance =
    Reading<msg::Illuminance, offsetof(msg::Illuminance, illuminance)>::make(kIlluminance);

}  // namespace tavik::py
