// Text forms shared by every part of the runtime: durations inside messages,
// the display and debug forms of floats, and fixed-precision numbers.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace tavik {

// Duration form: the value in the largest of s, ms, µs, ns whose integer part
// is non-zero (ns for zero), with the remaining fractional digits of that unit
// and trailing zeros removed: 1.5s, 250ms, 1.000001ms, 10µs, 0ns.
std::string format_duration(std::chrono::nanoseconds d);

// Display form of a float: the shortest text that reads back to the same value,
// in plain notation (never an exponent), with no fraction on whole values:
// 1.5, 0.1, 3, -0, 1e20 as "100000000000000000000", NaN, inf, -inf.
std::string display_float(double v);
std::string display_float(float v);

// Debug form of a float: shortest round-trip digits, always with a fraction
// (3.0), exponent form for magnitudes below 1e-4 or from 1e16 on (1e16, 1.5e-7),
// NaN, inf, -inf.
std::string debug_float(double v);
std::string debug_float(float v);

// The value rounded to `precision` decimals, exact decimal expansion rounded
// half to even ("{:.N}"): fixed_float(0.125, 2) == "0.12".
std::string fixed_float(double v, int precision);

// A text in double quotes with backslash escapes for quotes, backslashes and
// control characters (the debug form of a string).
std::string debug_string(std::string_view s);

}  // namespace tavik
