#include "memory/image_descriptor.hpp"

namespace tavik {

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
    return r.ok() ? d : ImageDescriptor{};
}

}  // namespace tavik
