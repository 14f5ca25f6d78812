// Tensor: the fixed 168-byte descriptor of one block of tensor data in a pool.
//
// It names the pool, the slot and the slot's generation at allocation time,
// where the bytes lie in the pool's data area and how many there are, the
// element type, up to eight dimensions with their byte strides, and the
// device. It holds no pointer and owns nothing: it is copied byte for byte
// into topic slots and between processes, so its layout is a wire format, and
// whoever wants the data checks it against the pool's slot records first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <type_traits>

#include "core/compact.hpp"
#include "memory/device.hpp"
#include "memory/tensor_dtype.hpp"

namespace tavik {

inline constexpr size_t kMaxTensorDims = 8;
// The most positions a claim with an extent of 0 may name: the product of its
// other extents (see Tensor::claim_fault).
inline constexpr uint64_t kMaxEmptyClaim = uint64_t{1} << 20;

// Whether `extents` hold an extent of 0 beside extents whose product exceeds
// kMaxEmptyClaim (or 64 bits): an empty claim no descriptor may make
// (Tensor::claim_fault's Empty), so no value is allocated with that shape.
bool empty_claim_too_large(std::span<const uint64_t> extents) noexcept;

// "shape [0, 1048577] has an extent of 0 beside extents whose product exceeds
// 1048576, the most an empty tensor may name".
std::string empty_claim_text(std::span<const uint64_t> extents);

struct Tensor {
    uint32_t pool_id = 0;
    uint32_t slot_id = 0;
    uint64_t generation = 0;
    uint64_t offset = 0;  // from the start of the pool's data area
    uint64_t size = 0;    // bytes
    uint8_t dtype = 0;    // TensorDtype code
    uint8_t ndim = 0;     // 0 to 8
    uint8_t device_kind = 0;  // 0 CPU, anything else CUDA
    uint8_t reserved = 0;
    uint32_t device_index = 0;
    uint64_t shape[kMaxTensorDims] = {};
    uint64_t strides[kMaxTensorDims] = {};  // bytes

    // A contiguous row-major descriptor. The caller guarantees at most eight
    // dimensions and that the element count and byte size fit in 64 bits
    // (the pool checks both before it calls); a broken guarantee stops the
    // process.
    static Tensor make(uint32_t pool_id, uint32_t slot_id, uint64_t generation, uint64_t offset,
                       std::span<const uint64_t> shape, TensorDtype dtype, Device device);

    // The same bytes under another shape: nothing when the element counts
    // differ or overflow, when this descriptor is not contiguous row-major, or
    // when the new shape has more than eight dimensions.
    std::optional<Tensor> view(std::span<const uint64_t> new_shape) const;
    // Rows [start, end) of the first dimension; strides stay, offset moves.
    std::optional<Tensor> slice_first_dim(uint64_t start, uint64_t end) const;

    // What keeps a claim of `extents` over this descriptor's bytes from lying
    // within its allocation, the first of these that holds:
    //   Empty: an extent is 0 and the product of the other extents exceeds
    //     kMaxEmptyClaim (or 64 bits). An empty claim reads no byte, but what
    //     operations make of it grows with those extents: the lists of
    //     tolist(), the rows of a reduction along the empty dimension.
    //   Bytes: the bytes the extents reach with the descriptor's strides (one
    //     element, plus stride x (extent - 1) per dimension, with the first
    //     extents.size() strides and 0 past the descriptor's dimensions) end
    //     past `size`, or a product or sum overflows 64 bits.
    //   Elements: the element count times the element size exceeds `size`
    //     (a stride of 0 repeats bytes, not elements), or overflows.
    // None when the claim lies within. An empty list of extents reads one
    // element.
    //
    // The rule bounds the work of every operation on a value by its
    // allocation: a claim that lies within names at most size / element size
    // elements, or, when empty, at most kMaxEmptyClaim positions, and every
    // result an operation makes (a list, a copy, a reduction, a view) has at
    // most as many. A descriptor received from another process says what it
    // likes: every operation that reads or writes a value's bytes, or makes
    // anything of its dimensions, asks this first, so that a claim beyond the
    // allocation is refused at once instead of walked.
    enum class ClaimFault : uint8_t { None, Empty, Bytes, Elements };
    ClaimFault claim_fault(std::span<const uint64_t> extents) const noexcept;
    bool reads_within(std::span<const uint64_t> extents) const noexcept {
        return claim_fault(extents) == ClaimFault::None;
    }
    // reads_within(shape_span()): every dimension of the descriptor.
    bool within_size() const noexcept { return reads_within(shape_span()); }
    // Whether the strides are those make() gives the shape: row-major and
    // packed, each dimension's elements one after another.
    bool is_row_major() const noexcept;

    TensorDtype element_type() const noexcept { return dtype_from_code(dtype); }
    uint64_t element_bytes() const noexcept { return element_size(element_type()); }
    Device device() const noexcept {
        return device_kind == 0 ? Device::cpu() : Device::cuda(device_index);
    }
    size_t dims() const noexcept { return ndim < kMaxTensorDims ? ndim : kMaxTensorDims; }
    std::span<const uint64_t> shape_span() const noexcept { return {shape, dims()}; }
    std::span<const uint64_t> strides_span() const noexcept { return {strides, dims()}; }

    friend bool operator==(const Tensor&, const Tensor&) = default;
};

static_assert(std::is_trivially_copyable_v<Tensor> && std::is_standard_layout_v<Tensor>);
static_assert(sizeof(Tensor) == 168 && alignof(Tensor) == 8);
static_assert(offsetof(Tensor, generation) == 8 && offsetof(Tensor, offset) == 16);
static_assert(offsetof(Tensor, size) == 24 && offsetof(Tensor, dtype) == 32);
static_assert(offsetof(Tensor, ndim) == 33 && offsetof(Tensor, device_kind) == 34);
static_assert(offsetof(Tensor, reserved) == 35 && offsetof(Tensor, device_index) == 36);
static_assert(offsetof(Tensor, shape) == 40 && offsetof(Tensor, strides) == 104);

// Copies the elements of `t`, whose bytes are `src` (a tensor within its
// size), into `dst` in row-major order, as a tensor of its shape made by
// make() holds them; `dst` holds the element count times the element size.
// Copies no more than either span holds.
void copy_row_major(const Tensor& t, std::span<const uint8_t> src, std::span<uint8_t> dst) noexcept;

// Product of `dims` (1 for none); nothing on overflow.
std::optional<uint64_t> checked_product(std::span<const uint64_t> dims) noexcept;

// Compact encoding. A dtype is its u32 variant index; a device its display
// text; a tensor its fields in order with shape and strides as sequences of 8.
void encode_dtype(compact::Writer& w, TensorDtype d);
TensorDtype decode_dtype(compact::Reader& r);
void encode_device(compact::Writer& w, Device d);
Device decode_device(compact::Reader& r);
void encode_tensor(compact::Writer& w, const Tensor& t);
Tensor decode_tensor(compact::Reader& r);

}  // namespace tavik
