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

// The value rounded to `precision` decimals as it reads: its shortest
// round-trip decimal rounded half away from zero, for numbers inside
// sentences. fixed_decimal(0.95, 1) == "1.0" (the double nearest 0.95 lies
// just below it), fixed_decimal(0.125, 2) == "0.13", fixed_decimal(-2.5, 0)
// == "-3"; NaN, inf, -inf.
std::string fixed_decimal(double v, int precision);

// Short form of a float, for numbers inside sentences: the shortest text that
// reads back to the same value, as {fmt}'s "{}" writes it - plain from 1e-4
// up to 1e16 with no fraction on whole values (1.5, 100, 0.0001), else with
// an exponent of at least two digits (1e-10, 5e-324, 2.5e+16); NaN, inf, -inf.
std::string short_float(double v);

// The short form of `v` rounded to `significant` digits (1 to 17): a value
// computed in floating point shown as the decimal it stands for, 5.0001 / 1e3
// as 0.0050001 rather than 0.0050000999999999995.
std::string rounded_float(double v, int significant);

// The fixed form with `precision` decimals (fixed_decimal) where it shows the
// value: zero, or a magnitude from 10^-precision up to 1e9 (exclusive); the
// short form otherwise, so that a rate of 1e-09 Hz is not shown as 0.0.
std::string fixed_or_short(double v, int precision);

// A duration in milliseconds with `precision` decimals (fixed_decimal: 950 µs
// is 1.0ms), or with the shortest digits for a negative precision (16.0ms,
// 0.3ms, 5000ms), from 10^-precision
// ms (1 µs for the shortest digits) up to 100 s (exclusive); shorter ones in
// the duration form (5µs, 1.5µs), longer ones in seconds rounded to six
// digits (800000000s, 123.457s).
std::string ms_or_duration(std::chrono::nanoseconds d, int precision);

// A text in double quotes with backslash escapes for quotes, backslashes and
// control characters (the debug form of a string).
std::string debug_string(std::string_view s);

}  // namespace tavik
