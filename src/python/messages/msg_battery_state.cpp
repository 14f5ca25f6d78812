// BatteryState: charge and health of a battery. Charge and capacity are not
// reachable from Python (NaN in every value built here), so the discharge
// estimate answers only for values received with a known charge.
#include <cmath>
#include <limits>

#include "messages/sensor.hpp"
#include "python/kit/msg_method.hpp"
#include "python/messages/msg_classes.hpp"

namespace tavik::py {
namespace {

using msg::BatteryState;

// A NaN percentage compares false, so is_low answers False for it at any threshold; the test is
// strict, so 20.0 at a threshold of 20.0 is not low.
bool low(const BatteryState& v, float threshold) { return v.percentage < threshold; }

// The threshold is fixed at 10 percent: 9.9 is critical, 10.0 is not; NaN is never critical.
PyObject* is_critical(const BatteryState& b) { return bool_result(b.percentage < 10.0f); }

// Seconds until empty at the present current, while discharging with a known charge.
PyObject* time_remaining(const BatteryState& b) {
    // The negated test also sends a NaN current to None, along with zero, positive current and any
    // current not below -1e-9.
    if (!(b.current < -1e-9f) || std::isnan(b.charge)) Py_RETURN_NONE;
    // Dividing by the negative current and scaling by -3600 gives positive seconds: charge 2.0 at
    // current -4.0 gives 0.5 times 3600, which is 1800 seconds.
    float seconds = (b.charge / b.current) * -3600.0f;
    return PyFloat_FromDouble(seconds);
}

// BatteryState::create with its time stamp replaced by the argument's default.
const BatteryState kDefaults = [] {
    // Fields that no argument sets keep the values create gives them.
    BatteryState b = BatteryState::create(0.0f, 0.0f);
    b.timestamp_ns = 0;
    return b;
}();

// Parameter order matches the documented signature; charge and capacity have no entry.
const Param kParams[] = {
    {"voltage", f32(), offsetof(BatteryState, voltage)},
    {"percentage", f32(), offsetof(BatteryState, percentage)},
    {"current", f32(), offsetof(BatteryState, current)},
    {"temperature", f32(), offsetof(BatteryState, temperature)},
    {"power_supply_status", u8(), offsetof(BatteryState, power_supply_status)},
    {"timestamp_ns", u64(), offsetof(BatteryState, timestamp_ns)},
};

const Field kFields[] = {
    {"voltage", f32(), offsetof(BatteryState, voltage), Access::ReadWrite, "v", "Voltage (volts)"},
    {"current", f32(), offsetof(BatteryState, current), Access::ReadWrite, "v",
     "Current (amperes, negative while discharging)"},
    {"percentage", f32(), offsetof(BatteryState, percentage), Access::ReadWrite, "v", "State of charge (percent)"},
    {"temperature", f32(), offsetof(BatteryState, temperature), Access::ReadWrite, "v", "Temperature (Celsius)"},
    {"power_supply_status", u8(), offsetof(BatteryState, power_supply_status), Access::ReadWrite, "v",
     "Power supply status code"},
    {"timestamp_ns", u64(), offsetof(BatteryState, timestamp_ns), Access::ReadWrite, "v",
     "Timestamp in nanoseconds since the UNIX epoch"},
};

// Fills the four placeholders of repr_template in order; current and temperature are not shown.
const ReprArg kRepr[] = {
    {offsetof(BatteryState, voltage), f32()},
    {offsetof(BatteryState, percentage), f32()},
    {offsetof(BatteryState, power_supply_status), u8()},
    {offsetof(BatteryState, timestamp_ns), u64()},
};

// is_low takes its threshold from the caller; is_critical and time_remaining take no arguments.
const PyMethodDef kMethods[] = {
    method("is_low", threshold_test<"BatteryState.is_low()", BatteryState, low>,
           "is_low($self, threshold)\n--\n\n"),
    method("is_critical", reader<"BatteryState.is_critical()", BatteryState, is_critical>,
           "is_critical($self)\n--\n\n"),
    method("time_remaining", reader<"BatteryState.time_remaining()", BatteryState, time_remaining>,
           "time_remaining($self)\n--\n\nEstimated time remaining in seconds, or None if not discharging."),
};

}  // namespace

const MsgClass PyBatteryState{
    .record = record_info<BatteryState>(),
    .doc = "BatteryState(voltage=0.0, percentage=0.0, current=0.0, temperature=25.0, power_supply_status=0, "
           "timestamp_ns=0)\n--\n\n"
           "Battery status message\n\n"
           "Example:\n"
           "    battery = BatteryState(voltage=12.4, percentage=80.0)\n"
           "    battery.is_low(20.0)  # False",
    .topic_name = "battery",
    .defaults = &kDefaults,
    .params = kParams,
    .fields = kFields,
    .repr_template = "BatteryState(voltage={:.2}V, {:.1}%, status={}, timestamp_ns={})",
    .repr_args = kRepr,
    .methods = kMethods,
};

}  // namespace tavik::py
