/*
 * Checks that a depth descriptor's claimed rows and columns fit inside its tensor's bytes. Encodes
 * and decodes the descriptor field by field, tensor first, and both functions must keep the same
 * order.
 */
#include "memory/depth_image_descriptor.hpp"

namespace tavik {

bool DepthImageDescriptor::within_size() const noexcept {
    // The extents as read in full: a claim beyond 32 bits is refused, not cut.
    const uint64_t extents[2] = {inner.ndim >= 1 ? inner.shape[0] : 0, inner.ndim >= 2 ? inner.shape[1] : 0};
    return inner.within_size() && inner.reads_within(extents);
}

void encode_depth_image_descriptor(compact::Writer& w, const DepthImageDescriptor& d) {
    encode_tensor(w, d.inner);
    w.u64(d.timestamp_ns);
    w.f32(d.depth_scale);
    w.u16(d.min_depth);
    w.u16(d.max_depth);
    w.bytes_raw(d.frame_id_bytes, kFrameIdBytes);
    w.u64(d.capture_ns);
}

DepthImageDescriptor decode_depth_image_descriptor(compact::Reader& r) {
    DepthImageDescriptor d;
    d.inner = decode_tensor(r);
    d.timestamp_ns = r.u64();
    d.depth_scale = r.f32();
    d.min_depth = r.u16();
    d.max_depth = r.u16();
    r.bytes_raw(d.frame_id_bytes, kFrameIdBytes);
    d.capture_ns = r.u64();
    // If the reader failed anywhere, the result is a default descriptor rather than a partly
    // filled one.
    return r.ok() ? d : DepthImageDescriptor{};
}

}  // namespace tavik
