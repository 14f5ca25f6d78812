// DepthImageDescriptor: the 224-byte record a depth-image topic carries: the
// Tensor of one depth per pixel (shape [height, width], float32 metres or
// uint16 units that depth_scale turns into millimetres) and its metadata.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>

#include "core/compact.hpp"
#include "memory/frame_id.hpp"
#include "memory/tensor.hpp"

namespace tavik {

struct DepthImageDescriptor {
    Tensor inner;
    uint64_t timestamp_ns = 0;
    float depth_scale = 1.0f;  // millimetres per stored uint16 unit
    uint16_t min_depth = 200;
    uint16_t max_depth = 10000;
    uint8_t frame_id_bytes[kFrameIdBytes] = {};
    uint64_t capture_ns = 0;

    uint32_t height() const noexcept { return inner.ndim >= 1 ? static_cast<uint32_t>(inner.shape[0]) : 0; }
    uint32_t width() const noexcept { return inner.ndim >= 2 ? static_cast<uint32_t>(inner.shape[1]) : 0; }
    // Whether every dimension of the tensor (Tensor::within_size: a tensor
    // view carries them all), and the rows and columns the descriptor claims
    // (Tensor::reads_within), lie inside its tensor's bytes, so that one
    // depth per pixel, row by row, ends inside them too.
    bool within_size() const noexcept;
    std::string frame_id() const { return read_frame_id(frame_id_bytes); }
    void set_frame_id(std::string_view text) { write_frame_id(frame_id_bytes, text); }

    friend bool operator==(const DepthImageDescriptor&, const DepthImageDescriptor&) = default;
};

static_assert(std::is_trivially_copyable_v<DepthImageDescriptor> &&
              std::is_standard_layout_v<DepthImageDescriptor>);
static_assert(sizeof(DepthImageDescriptor) == 224 && alignof(DepthImageDescriptor) == 8);
static_assert(offsetof(DepthImageDescriptor, timestamp_ns) == 168);
static_assert(offsetof(DepthImageDescriptor, depth_scale) == 176);
static_assert(offsetof(DepthImageDescriptor, min_depth) == 180 && offsetof(DepthImageDescriptor, max_depth) == 182);
static_assert(offsetof(DepthImageDescriptor, frame_id_bytes) == 184);
static_assert(offsetof(DepthImageDescriptor, capture_ns) == 216);

void encode_depth_image_descriptor(compact::Writer& w, const DepthImageDescriptor& d);
DepthImageDescriptor decode_depth_image_descriptor(compact::Reader& r);

}  // namespace tavik
