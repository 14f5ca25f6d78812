/*
 * Holds one table, indexed by a dtype's code, of each element type's display name, byte size and
 * up to three aliases; element_size and dtype_name read one entry, and parse_dtype lowercases its
 * input and scans the table in code order for a name or alias.
 */
#include "memory/tensor_dtype.hpp"

#include <array>

#include "memory/lower_ascii.hpp"

namespace tavik {
namespace {

struct DtypeInfo {
    std::string_view name;
    uint64_t size;
    std::array<std::string_view, 3> aliases;  // empty entries unused
};

constexpr std::array<DtypeInfo, kTensorDtypeCount> kDtypes{{
    {"float32", 4, {"f32", "float", ""}},
    {"float64", 8, {"f64", "double", ""}},
    {"float16", 2, {"f16", "half", ""}},
    {"bfloat16", 2, {"bf16", "", ""}},
    {"int8", 1, {"i8", "", ""}},
    {"int16", 2, {"i16", "", ""}},
    {"int32", 4, {"i32", "int", ""}},
    {"int64", 8, {"i64", "long", ""}},
    {"uint8", 1, {"u8", "byte", ""}},
    {"uint16", 2, {"u16", "", ""}},
    {"uint32", 4, {"u32", "", ""}},
    {"uint64", 8, {"u64", "", ""}},
    {"bool", 1, {"boolean", "", ""}},
}};

// Folds a code above 12 to float32 through dtype_from_code first, so the index stays within the
// thirteen entries.
const DtypeInfo& info(TensorDtype d) noexcept {
    return kDtypes[static_cast<uint8_t>(dtype_from_code(static_cast<uint8_t>(d)))];
}

}  // namespace

uint64_t element_size(TensorDtype d) noexcept { return info(d).size; }

std::string_view dtype_name(TensorDtype d) noexcept { return info(d).name; }

std::optional<TensorDtype> parse_dtype(std::string_view name) {
    const std::string lowered = lower_ascii(name);
    for (uint32_t code = 0; code < kTensorDtypeCount; ++code) {
        const DtypeInfo& d = kDtypes[code];
        if (lowered == d.name) return static_cast<TensorDtype>(code);
        // Empty alias slots are skipped.
        for (std::string_view alias : d.aliases)
            if (!alias.empty() && lowered == alias) return static_cast<TensorDtype>(code);
    }
    return std::nullopt;
}

}  // namespace tavik
