// TensorDtype: the thirteen element types a tensor can hold, one byte in a
// descriptor. A stored code above 12 is read as float32 wherever a descriptor's
// element type is consulted.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace tavik {

enum class TensorDtype : uint8_t {
    Float32 = 0,
    Float64 = 1,
    Float16 = 2,
    BFloat16 = 3,
    Int8 = 4,
    Int16 = 5,
    Int32 = 6,
    Int64 = 7,
    UInt8 = 8,
    UInt16 = 9,
    UInt32 = 10,
    UInt64 = 11,
    Bool = 12,
};

inline constexpr uint32_t kTensorDtypeCount = 13;

// The element type of a stored code; codes above 12 give float32.
constexpr TensorDtype dtype_from_code(uint8_t code) noexcept {
    return code < kTensorDtypeCount ? static_cast<TensorDtype>(code) : TensorDtype::Float32;
}

// Bytes of one element.
uint64_t element_size(TensorDtype d) noexcept;
// Display name: "float32", "bfloat16", "bool", ...
std::string_view dtype_name(TensorDtype d) noexcept;
// Accepts the display names and their aliases ("f32", "float", "double",
// "half", "int", "long", "byte", "boolean", ...) in any case, with no trimming.
std::optional<TensorDtype> parse_dtype(std::string_view name);

}  // namespace tavik
