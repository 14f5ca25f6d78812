// PointCloudDescriptor: the 272-byte record a point-cloud topic carries: the
// Tensor of N points of F values (shape [points, values]) and the layout of a
// point's named fields.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>

#include "core/compact.hpp"
#include "memory/frame_id.hpp"
#include "memory/tensor.hpp"

namespace tavik {

inline constexpr size_t kMaxPointFields = 8;

struct PointCloudDescriptor {
    Tensor inner;
    uint64_t timestamp_ns = 0;
    char field_names[kMaxPointFields][4] = {};  // NUL-padded, up to 4 bytes each
    uint16_t field_offsets[kMaxPointFields] = {};
    uint8_t field_dtypes[kMaxPointFields] = {};  // TensorDtype codes
    uint8_t field_count = 0;
    uint8_t is_dense = 0;
    uint8_t padding0[2] = {};
    uint8_t frame_id_bytes[kFrameIdBytes] = {};
    uint8_t padding1[4] = {};

    uint64_t point_count() const noexcept { return inner.ndim >= 1 ? inner.shape[0] : 0; }
    uint64_t values_per_point() const noexcept { return inner.ndim >= 2 ? inner.shape[1] : 0; }
    // Whether every dimension of the tensor (Tensor::within_size: a tensor
    // view carries them all), and the points and values per point the
    // descriptor claims (Tensor::reads_within), lie inside its tensor's bytes.
    bool within_size() const noexcept;
    std::string field_name(size_t i) const;
    std::string frame_id() const { return read_frame_id(frame_id_bytes); }
    void set_frame_id(std::string_view text) { write_frame_id(frame_id_bytes, text); }

    friend bool operator==(const PointCloudDescriptor&, const PointCloudDescriptor&) = default;
};

static_assert(std::is_trivially_copyable_v<PointCloudDescriptor> &&
              std::is_standard_layout_v<PointCloudDescriptor>);
static_assert(sizeof(PointCloudDescriptor) == 272 && alignof(PointCloudDescriptor) == 8);
static_assert(offsetof(PointCloudDescriptor, timestamp_ns) == 168);
static_assert(offsetof(PointCloudDescriptor, field_names) == 176);
static_assert(offsetof(PointCloudDescriptor, field_offsets) == 208);
static_assert(offsetof(PointCloudDescriptor, field_dtypes) == 224);
static_assert(offsetof(PointCloudDescriptor, field_count) == 232 && offsetof(PointCloudDescriptor, is_dense) == 233);
static_assert(offsetof(PointCloudDescriptor, frame_id_bytes) == 236);

void encode_pointcloud_descriptor(compact::Writer& w, const PointCloudDescriptor& d);
PointCloudDescriptor decode_pointcloud_descriptor(compact::Reader& r);

}  // namespace tavik
