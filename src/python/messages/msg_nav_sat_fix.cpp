// NavSatFix: a satellite-navigation position fix, with the great-circle
// (haversine) distance between two fixes.
#include <algorithm>
#include <cmath>

#include "messages/sensor.hpp"
#include "messages/stamp.hpp"
#include "python/kit/msg_method.hpp"
#include "python/messages/msg_classes.hpp"

namespace tavik::py {
namespace {

using msg::NavSatFix;

// Multiplying degrees by this factor gives radians.
constexpr double kDegree = 0.017453292519943295;  // pi / 180
// Mean Earth radius; the central angle times this gives the distance in metres.
constexpr double kEarthRadius = 6371000.0;         // m

// a = sin²(dlat/2) + cos(lat1)·cos(lat2)·sin²(dlon/2), c = 2·atan2(√a, √(1−a)), and the result is
// c·R. Two equator points 1° of longitude apart give a ≈ 7.615e-5 and c ≈ 0.017453, about 111195
// m.
double haversine(const NavSatFix& from, const NavSatFix& to) {
    double dlat = (to.latitude - from.latitude) * kDegree;
    double dlon = (to.longitude - from.longitude) * kDegree;
    double s_lat = std::sin(dlat * 0.5);
    double s_lon = std::sin(dlon * 0.5);
    double a = s_lat * s_lat +
               (std::cos(from.latitude * kDegree) * std::cos(to.latitude * kDegree)) * (s_lon * s_lon);
    // Rounding can leave a just outside [0, 1]; both roots need it inside.
    if (a < 0.0) a = 0.0;
    if (a > 1.0) a = 1.0;
    // At the clamp bound a = 1, c is pi/2, so the result is half the circumference, about 20015
    // km, for antipodal points.
    double c = std::atan2(std::sqrt(a), std::sqrt(1.0 - a));
    return (c + c) * kEarthRadius;
}

// Any nonzero status counts as a fix.
PyObject* has_fix(const NavSatFix& f) { return bool_result(f.status != 0); }

// The range bounds are inclusive. A NaN latitude or longitude fails the comparisons, and an
// infinite or NaN altitude fails isfinite, so each yields False.
PyObject* is_valid(const NavSatFix& f) {
    return bool_result(f.latitude >= -90.0 && f.latitude <= 90.0 && f.longitude >= -180.0 && f.longitude <= 180.0 &&
                       std::isfinite(f.altitude));
}

// The product is taken in single precision; the default hdop of 99.9 gives about 499.5.
PyObject* horizontal_accuracy(const NavSatFix& f) { return PyFloat_FromDouble(f.hdop * 5.0f); }

// self is the start point and other the end point; the formula gives the same distance either way.
PyObject* distance(const NavSatFix& f, const NavSatFix& other) { return PyFloat_FromDouble(haversine(f, other)); }

// Status 1 means a fresh value already counts as a fix. hdop and vdop are 99.9 and everything else
// is zero.
const NavSatFix kDefaults = [] {
    NavSatFix f{};
    f.status = 1;
    f.hdop = 99.9f;
    f.vdop = 99.9f;
    return f;
}();

// A static method, so the first parameter is unused. It starts from kDefaults, so the result has
// status 1 and hdop 99.9. The coordinates are stored without a range check.
PyObject* from_coordinates(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const char* const names[] = {"lat", "lon", "alt"};
    static const ArgSpec sig("NavSatFix.from_coordinates()", names, 3);
    PyObject* a[3];
    if (!match_args(sig, args, nargs, kwnames, a)) return nullptr;
    NavSatFix f = kDefaults;
    if (!arg(a[0], f64(), &f.latitude, "lat") || !arg(a[1], f64(), &f.longitude, "lon") ||
        !arg(a[2], f64(), &f.altitude, "alt")) {
        return nullptr;
    }
    // Stamped only after all three arguments have converted.
    f.timestamp_ns = msg::stamp_now();
    return wrap(PyNavSatFix, f);
}

// Only position and timestamp are constructor keywords; status, satellites, dop, speed and heading
// come from kDefaults.
const Param kParams[] = {
    {"latitude", f64(), offsetof(NavSatFix, latitude)},
    {"longitude", f64(), offsetof(NavSatFix, longitude)},
    {"altitude", f64(), offsetof(NavSatFix, altitude)},
    {"timestamp_ns", u64(), offsetof(NavSatFix, timestamp_ns)},
};

// vdop is held in the record but has no attribute here.
const Field kFields[] = {
    {"latitude", f64(), offsetof(NavSatFix, latitude), Access::ReadWrite, "v", "Latitude (degrees)"},
    {"longitude", f64(), offsetof(NavSatFix, longitude), Access::ReadWrite, "v", "Longitude (degrees)"},
    {"altitude", f64(), offsetof(NavSatFix, altitude), Access::ReadWrite, "v", "Altitude (metres)"},
    {"status", u8(), offsetof(NavSatFix, status), Access::ReadWrite, "v", "Fix status (0: no fix)"},
    {"satellites_visible", u16(), offsetof(NavSatFix, satellites_visible), Access::ReadWrite, "v",
     "Satellites in view"},
    {"hdop", f32(), offsetof(NavSatFix, hdop), Access::ReadWrite, "v", "Horizontal dilution of precision"},
    {"speed", f32(), offsetof(NavSatFix, speed), Access::ReadWrite, "v", "Ground speed"},
    {"heading", f32(), offsetof(NavSatFix, heading), Access::ReadWrite, "v", "Heading"},
    {"timestamp_ns", u64(), offsetof(NavSatFix, timestamp_ns), Access::ReadWrite, "v",
     "Timestamp in nanoseconds since the UNIX epoch"},
};

// Listed in the order of the repr_template placeholders.
const ReprArg kRepr[] = {
    {offsetof(NavSatFix, latitude), f64()},
    {offsetof(NavSatFix, longitude), f64()},
    {offsetof(NavSatFix, altitude), f64()},
    {offsetof(NavSatFix, satellites_visible), u16()},
    {offsetof(NavSatFix, timestamp_ns), u64()},
};

const PyMethodDef kMethods[] = {
    static_method("from_coordinates", from_coordinates,
                  "from_coordinates(lat, lon, alt)\n--\n\nCreate from GPS coordinates."),
    method("has_fix", reader<"NavSatFix.has_fix()", NavSatFix, has_fix>, "has_fix($self)\n--\n\n"),
    method("is_valid", reader<"NavSatFix.is_valid()", NavSatFix, is_valid>, "is_valid($self)\n--\n\n"),
    method("horizontal_accuracy", reader<"NavSatFix.horizontal_accuracy()", NavSatFix, horizontal_accuracy>,
           "horizontal_accuracy($self)\n--\n\n"),
    method("distance_to", with_other<"NavSatFix.distance_to()", NavSatFix, PyNavSatFix, distance>,
           "distance_to($self, other)\n--\n\nGreat-circle distance to another GPS position in meters."),
};

}  // namespace

// Published under the topic name "gps", not the class name.
const MsgClass PyNavSatFix{
    .record = record_info<NavSatFix>(),
    .doc = "NavSatFix(latitude=0.0, longitude=0.0, altitude=0.0, timestamp_ns=0)\n--\n\n"
           "GPS/GNSS position data\n\n"
           "Example:\n"
           "    fix = NavSatFix.from_coordinates(48.1173, 11.5167, 545.4)\n"
           "    fix.distance_to(NavSatFix(48.1180, 11.5170, 545.0))  # metres",
    .topic_name = "gps",
    .defaults = &kDefaults,
    .params = kParams,
    .fields = kFields,
    .repr_template = "NavSatFix(lat={:.6}, lon={:.6}, alt={:.1}, sats={}, timestamp_ns={})",
    .repr_args = kRepr,
    .methods = kMethods,
};

}  // namespace tavik::py
