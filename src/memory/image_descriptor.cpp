/*
 * Checks that the image a descriptor claims fits inside its bytes, and writes or reads a
 * descriptor field by field in compact form, with decode reading fields in the same order encode
 * writes them.
 */
#include "memory/image_descriptor.hpp"

namespace tavik {

bool ImageDescriptor::within_size() const noexcept {
    // The extents as read in full: a claim beyond 32 bits is refused, not cut.
    uint64_t extents[3] = {inner.ndim >= 1 ? inner.shape[0] : 0, inner.ndim >= 2 ? inner.shape[1] : 0,
                           inner.ndim >= 3 ? inner.shape[2] : 1};
    if (!inner.within_size() || !inner.reads_within({extents, inner.ndim >= 3 ? 3u : 2u})) return false;
    // Zero rows or columns address no bytes, so the tensor checks alone decide.
    if (extents[0] == 0 || extents[1] == 0) return true;
    uint64_t last_row = 0;
    uint64_t row_bytes = 0;
    uint64_t end = 0;
    // For 480 rows, step 1280, width 640 and 2-byte pixels: the last row starts at 479 * 1280 =
    // 613120, plus 1280 bytes gives 614400, which must not exceed inner.size.
    return !__builtin_mul_overflow(extents[0] - 1, uint64_t{step}, &last_row) &&
           !__builtin_mul_overflow(extents[1], uint64_t{pixel_bytes()}, &row_bytes) &&
           !__builtin_add_overflow(last_row, row_bytes, &end) && end <= inner.size;
}

void encode_image_descriptor(compact::Writer& w, const ImageDescriptor& d) {
    encode_tensor(w, d.inner);
    w.u64(d.timestamp_ns);
    w.u32(d.step);
    encode_image_encoding(w, d.image_encoding());
    w.bytes_raw(d.frame_id_bytes, kFrameIdBytes);
    w.u64(d.capture_ns);
}

ImageDescriptor decode_image_descriptor(compact::Reader& r) {
    ImageDescriptor d;
    d.inner = decode_tensor(r);
    d.timestamp_ns = r.u64();
    d.step = r.u32();
    d.encoding = static_cast<uint8_t>(decode_image_encoding(r));
    r.bytes_raw(d.frame_id_bytes, kFrameIdBytes);
    d.capture_ns = r.u64();
    // A failure anywhere in the read gives a default descriptor, never one with some fields filled
    // in.
    return r.ok() ? d : ImageDescriptor{};
}

}  // namespace tavik
