/*
 * Builds, reshapes, slices, checks, copies and serialises tensor descriptors. make turns a shape
 * and element type into a row-major descriptor, and view reuses it to reshape a descriptor that is
 * already row-major. slice_first_dim and claim_fault do their own offset, size and reach
 * arithmetic on existing strides. Every product is overflow-checked: make aborts the process,
 * while the other functions return nullopt, false or a fault. encode_tensor and decode_tensor
 * write and read the fields in the same fixed order, and a failed read yields a default Tensor.
 */
#include "memory/tensor.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace tavik {
namespace {

[[noreturn]] void invariant_failure(const char* message) {
    std::fprintf(stderr, "%s\n", message);
    std::abort();
}

bool mul_overflows(uint64_t a, uint64_t b, uint64_t* out) noexcept {
    return __builtin_mul_overflow(a, b, out);
}

}  // namespace

// Starts at 1, so no dimensions give 1, and any extent of 0 gives 0; {2^32, 2^32} overflows and
// gives nullopt.
std::optional<uint64_t> checked_product(std::span<const uint64_t> dims) noexcept {
    uint64_t p = 1;
    for (uint64_t d : dims)
        if (mul_overflows(p, d, &p)) return std::nullopt;
    return p;
}

Tensor Tensor::make(uint32_t pool_id, uint32_t slot_id, uint64_t generation, uint64_t offset,
                    std::span<const uint64_t> shape, TensorDtype dtype, Device device) {
    // Aborts rather than returning a failure. Example: shape {2,3} of a 4-byte type gives count 6,
    // size 24 and strides {12,4}.
    if (shape.size() > kMaxTensorDims) invariant_failure("Tensor::new: more than 8 dimensions");
    const uint64_t esize = element_size(dtype);
    auto count = checked_product(shape);
    if (!count) invariant_failure("Tensor::new: shape product overflows u64");
    uint64_t bytes = 0;
    if (mul_overflows(*count, esize, &bytes)) invariant_failure("Tensor::new: total size overflows u64");

    Tensor t;
    t.pool_id = pool_id;
    t.slot_id = slot_id;
    t.generation = generation;
    t.offset = offset;
    t.size = bytes;
    t.dtype = static_cast<uint8_t>(dtype);
    t.ndim = static_cast<uint8_t>(shape.size());
    t.device_kind = device.is_cpu() ? 0 : 1;
    t.device_index = device.index;
    for (size_t i = 0; i < shape.size(); ++i) t.shape[i] = shape[i];
    if (!shape.empty()) {
        // Row-major: the last dimension is contiguous; products of extents
        // cannot overflow because the full product did not.
        t.strides[shape.size() - 1] = esize;
        for (size_t i = shape.size() - 1; i > 0; --i) t.strides[i - 1] = t.strides[i] * t.shape[i];
    }
    return t;
}

// Only a row-major descriptor with the same element count is reshaped; offset, slot and generation
// are kept, so {2,3} can become {6} or {3,2}.
std::optional<Tensor> Tensor::view(std::span<const uint64_t> new_shape) const {
    if (new_shape.size() > kMaxTensorDims) return std::nullopt;
    const size_t n = dims();
    auto old_count = checked_product({shape, n});
    auto new_count = checked_product(new_shape);
    if (!old_count || !new_count || *old_count != *new_count) return std::nullopt;
    if (!is_row_major()) return std::nullopt;
    return make(pool_id, slot_id, generation, offset, new_shape, element_type(), device());
}

// Walks from the last dimension, expecting each stride to equal the element bytes times the
// extents after it; shape {2,3} of 4-byte elements needs strides {12,4}. An overflowing
// expectation counts as not row-major.
bool Tensor::is_row_major() const noexcept {
    uint64_t expected = element_bytes();
    for (size_t i = dims(); i > 0; --i) {
        if (strides[i - 1] != expected) return false;
        if (mul_overflows(expected, shape[i - 1], &expected)) return false;
    }
    return true;
}

// Strides stay; only the first extent, the offset and the size change. Example: shape {5,3} with
// strides {12,4}, sliced 1..3, becomes shape {2,3} with the offset moved by 12 and size 24. An
// empty range or an end past the extent gives nullopt.
std::optional<Tensor> Tensor::slice_first_dim(uint64_t start, uint64_t end) const {
    if (start >= end || ndim == 0 || shape[0] < end) return std::nullopt;
    Tensor t = *this;
    t.shape[0] = end - start;
    uint64_t skip = 0;
    if (mul_overflows(start, strides[0], &skip) || __builtin_add_overflow(offset, skip, &t.offset))
        return std::nullopt;
    auto count = checked_product({t.shape, dims()});
    if (!count || mul_overflows(*count, element_bytes(), &t.size)) return std::nullopt;
    return t;
}

namespace {

// The product of the extents, an extent of 0 counted as 1; whether one is 0;
// whether the product overflows 64 bits.
struct Named {
    uint64_t product = 1;
    bool empty = false;
    bool overflow = false;
};

// Zero extents are left out of the product, so it measures the other extents; once set, the
// overflow flag stays set.
Named named_positions(std::span<const uint64_t> extents) noexcept {
    Named n;
    for (uint64_t e : extents) {
        if (e == 0)
            n.empty = true;
        else
            n.overflow = mul_overflows(n.product, e, &n.product) || n.overflow;
    }
    return n;
}

}  // namespace

// True only when some extent is 0 and the product of the others overflows or exceeds
// kMaxEmptyClaim.
bool empty_claim_too_large(std::span<const uint64_t> extents) noexcept {
    const Named n = named_positions(extents);
    return n.empty && (n.overflow || n.product > kMaxEmptyClaim);
}

std::string empty_claim_text(std::span<const uint64_t> extents) {
    return fmt::format("shape [{}] has an extent of 0 beside extents whose product exceeds {}, the most an empty "
                       "tensor may name",
                       fmt::join(extents, ", "), kMaxEmptyClaim);
}

// An extent of 0 returns before the reach loop, so extents[i] - 1 never wraps there. Extents past
// dims() get stride 0.
Tensor::ClaimFault Tensor::claim_fault(std::span<const uint64_t> extents) const noexcept {
    const Named n = named_positions(extents);
    const uint64_t named = n.product;
    const bool overflow = n.overflow;
    if (n.empty) return overflow || named > kMaxEmptyClaim ? ClaimFault::Empty : ClaimFault::None;
    const uint64_t esize = element_bytes();
    // Reach is the element size plus each stride times (extent - 1). Example: strides {12,4} and
    // extents {2,3} of 4-byte elements reach 4 + 12 + 8 = 24, within a size of 24.
    uint64_t reach = esize;
    for (size_t i = 0; i < extents.size(); ++i) {
        const uint64_t stride = i < dims() ? strides[i] : 0;
        uint64_t step = 0;
        if (mul_overflows(stride, extents[i] - 1, &step) || __builtin_add_overflow(reach, step, &reach))
            return ClaimFault::Bytes;
    }
    if (reach > size) return ClaimFault::Bytes;
    uint64_t bytes = 0;
    // Also requires the named element count times the element size to fit in size; 6 elements of 4
    // bytes need 24.
    if (overflow || mul_overflows(named, esize, &bytes) || bytes > size) return ClaimFault::Elements;
    return ClaimFault::None;
}

void copy_row_major(const Tensor& t, std::span<const uint8_t> src, std::span<uint8_t> dst) noexcept {
    // Already dense: one copy of as many bytes as both spans hold.
    if (t.is_row_major()) {
        if (!dst.empty()) std::memcpy(dst.data(), src.data(), std::min(src.size(), dst.size()));
        return;
    }
    const size_t n = t.dims();
    // A zero extent means there are no elements, so nothing is copied.
    for (size_t d = 0; d < n; ++d)
        if (t.shape[d] == 0) return;
    const uint64_t esize = t.element_bytes();
    uint64_t index[kMaxTensorDims] = {};
    uint64_t in = 0;
    // Works like an odometer. The last index advances by its stride; an index that wraps resets to
    // 0, takes back stride × (extent - 1) and carries into the dimension before it.
    for (uint64_t out = 0;; out += esize) {
        // Every element lies inside the bytes of a tensor that is within its
        // size; the test keeps a broken promise from reading past them.
        if (in > src.size() || src.size() - in < esize || dst.size() - out < esize) return;
        std::memcpy(dst.data() + out, src.data() + in, esize);
        size_t d = n;
        for (;;) {
            if (d == 0) return;  // every index went round: all elements copied
            --d;
            if (++index[d] < t.shape[d]) {
                in += t.strides[d];
                break;
            }
            index[d] = 0;
            in -= t.strides[d] * (t.shape[d] - 1);
        }
    }
}

void encode_dtype(compact::Writer& w, TensorDtype d) {
    w.variant(static_cast<uint32_t>(dtype_from_code(static_cast<uint8_t>(d))));
}

TensorDtype decode_dtype(compact::Reader& r) {
    return static_cast<TensorDtype>(r.variant(kTensorDtypeCount));
}

void encode_device(compact::Writer& w, Device d) { w.string(d.to_string()); }

// On a bad or unreadable name the reader is failed and cpu is returned only to fill the field;
// decode_tensor then discards the whole descriptor.
Device decode_device(compact::Reader& r) {
    std::string text = r.string();
    if (!r.ok()) return Device::cpu();
    auto d = Device::parse(text);
    if (!d) {
        r.fail(fmt::format("invalid value: string \"{}\", expected a device name (cpu, cuda:N)", text));
        return Device::cpu();
    }
    return *d;
}

namespace {

// Always writes all kMaxTensorDims entries whatever ndim is; decode_dims refuses any other length.
void encode_dims(compact::Writer& w, const uint64_t (&v)[kMaxTensorDims]) {
    w.count(kMaxTensorDims);
    for (uint64_t x : v) w.u64(x);
}

void decode_dims(compact::Reader& r, uint64_t (&v)[kMaxTensorDims]) {
    const uint64_t n = r.count(8);
    if (r.ok() && n != kMaxTensorDims) {
        r.fail(fmt::format("invalid length {}, expected an array of length 8", n));
        return;
    }
    for (uint64_t& x : v) x = r.u64();
}

}  // namespace

void encode_tensor(compact::Writer& w, const Tensor& t) {
    w.u32(t.pool_id);
    w.u32(t.slot_id);
    w.u64(t.generation);
    w.u64(t.offset);
    w.u64(t.size);
    encode_dtype(w, t.element_type());
    w.u8(t.ndim);
    encode_device(w, t.device());
    encode_dims(w, t.shape);
    encode_dims(w, t.strides);
}

// Reads the fields in exactly the order encode_tensor writes them; a failure anywhere returns a
// default Tensor in place of the partly read one.
Tensor decode_tensor(compact::Reader& r) {
    Tensor t;
    t.pool_id = r.u32();
    t.slot_id = r.u32();
    t.generation = r.u64();
    t.offset = r.u64();
    t.size = r.u64();
    t.dtype = static_cast<uint8_t>(decode_dtype(r));
    t.ndim = r.u8();
    const Device d = decode_device(r);
    t.device_kind = d.is_cpu() ? 0 : 1;
    t.device_index = d.index;
    decode_dims(r, t.shape);
    decode_dims(r, t.strides);
    return r.ok() ? t : Tensor{};
}

}  // namespace tavik
