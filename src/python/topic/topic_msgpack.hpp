// Python values to MessagePack and back, for generic topics.
//
// Out: None, bool, int (within signed or unsigned 64 bits), float (any: NaN
// and the infinities too), str, list/tuple/set/frozenset as arrays, dict with
// str keys as maps in ascending key order (UTF-8 bytes). Integers take the
// shortest form, floats always float 64.
//
// In: nil, booleans, every integer form, float 32 and 64 (as float, NaN and
// the infinities too), str, arrays, maps with str keys; maps become dicts
// with keys inserted in ascending order. bin, ext and non-str keys are
// refused.
//
// Arrays and maps nest at most 1023 levels both ways, so a value that
// contains itself is refused instead of exhausting the stack.
//
// Packing holds its own references to everything it will still visit, so
// Python code run on the way (a set subclass's __iter__, a finaliser) can
// change or free the value's containers without harm; the snapshot is taken
// when each container is reached.
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tavik::py {

inline constexpr std::size_t kMaxGenericDepth = 1023;

// Writes the MessagePack bytes of `value` into `out` and answers their
// count. Encoding stops as soon as it would pass `out.size()` bytes: the
// answer is then above `out.size()` (the bytes reached so far, a lower
// bound of the whole encoding). Nothing with the error set: TypeError
// "Failed to convert Python object: {}" for a value outside the rules,
// RuntimeError "Failed to serialize to MessagePack: {}" when memory runs out.
std::optional<std::size_t> msgpack_from_python(PyObject* value, std::span<std::uint8_t> out);
// The same into two areas: the bytes fill `first`, then `second` (the inline
// and overflow areas of a generic message).
std::optional<std::size_t> msgpack_from_python(PyObject* value, std::span<std::uint8_t> first,
                                               std::span<std::uint8_t> second);

// The Python value of a MessagePack payload (a new reference), or nullptr
// with RuntimeError "Failed to deserialize MessagePack: {}" ("depth limit
// exceeded" for too deep nesting) or "Failed to convert to Python: {}".
PyObject* python_from_msgpack(std::span<const std::uint8_t> bytes);

}  // namespace tavik::py
