// Clock readings of the message classes that may fail, and the binding
// layer's panic: an unexpected failure inside a call, raised as the internal
// error exception (see kit.hpp) with the failure's text.
//
// Most classes stamp with msg::stamp_now(), which reads 0 before the UNIX
// epoch. The heartbeat, resource, diagnostics and safety classes refuse such a
// clock instead: their stamps fail with "system clock before UNIX epoch".
#pragma once

#include <Python.h>

#include <cstdint>
#include <optional>

namespace tavik::py {

// Raise the panic exception with `text`. Always returns nullptr.
PyObject* raise_panic(const char* text);

// A real-time clock reading as nanoseconds since the epoch; nothing when the
// reading lies before the epoch.
std::optional<std::uint64_t> epoch_ns(std::int64_t seconds, std::int64_t nanoseconds);

// The current time in nanoseconds since the epoch. False with the panic
// "system clock before UNIX epoch" set when the clock reads before it.
bool stamp_now_strict(std::uint64_t* out);

// The current time in whole seconds since the epoch, 0 before it.
std::uint64_t unix_seconds_now();

}  // namespace tavik::py
