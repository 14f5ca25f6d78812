// Node rates as every Python entry point takes them (Scheduler.add's `rate`,
// a node object's `rate` attribute, NodeBuilder.rate() and
// Scheduler.set_node_rate): one range for all of them, and one refusal but
// for set_node_rate's class and the words its text begins with.
#pragma once

#include <Python.h>

namespace tavik::py {

// The fastest rate a node may be given, in Hz.
inline constexpr double kMaxRateHz = 10000.0;
// The slowest: one tick in 1e9 s (about 31.7 years), the longest period a
// node keeps. Slower rates would be accepted by one entry point and refused
// by another (a period must fit in a duration), so none takes them.
inline constexpr double kMinRateHz = 1e-9;

// Whether `hz` is at least kMinRateHz and at most kMaxRateHz (NaN and the
// infinities are not). False with ValueError "rate must be greater than 0
// (at least 1e-09 Hz) and at most 10000 Hz (got <hz>)", headed by
// "frequency must be finite and positive (got <hz>): " for a value not above
// 0 or not finite, and the note naming `param` set.
bool check_rate_hz(double hz, const char* param);

// A float-convertible argument that passes check_rate_hz; false with the
// conversion's or the range's error (naming `param`) set.
bool arg_rate_hz(PyObject* o, double* out, const char* param);

// The rate Scheduler.set_node_rate gives a node: as arg_rate_hz, but a rate
// outside the range raises RuntimeError "Rate must be between 0 and 10000
// Hz: " followed by the range's text.
bool arg_new_node_rate_hz(PyObject* o, double* out, const char* param);

}  // namespace tavik::py
