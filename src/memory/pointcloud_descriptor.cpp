/*
 * Checks the extents a point-cloud descriptor claims, reads its field names, and writes or reads
 * it in compact form. Decoding reads each field in the order encoding writes it.
 */
#include "memory/pointcloud_descriptor.hpp"

namespace tavik {

bool PointCloudDescriptor::within_size() const noexcept {
    // The same order as the tensor's shape: points, then values per point.
    const uint64_t extents[2] = {point_count(), values_per_point()};
    return inner.within_size() && inner.reads_within(extents);
}

std::string PointCloudDescriptor::field_name(size_t i) const {
    if (i >= kMaxPointFields) return {};
    size_t n = 0;
    while (n < 4 && field_names[i][n] != 0) ++n;
    // A name that fills all 4 bytes has no NUL, so the scan stops at 4.
    return std::string(field_names[i], n);
}

void encode_pointcloud_descriptor(compact::Writer& w, const PointCloudDescriptor& d) {
    encode_tensor(w, d.inner);
    w.u64(d.timestamp_ns);
    w.bytes_raw(d.field_names, sizeof d.field_names);
    for (uint16_t o : d.field_offsets) w.u16(o);
    w.bytes_raw(d.field_dtypes, sizeof d.field_dtypes);
    w.u8(d.field_count);
    w.u8(d.is_dense);
    w.bytes_raw(d.frame_id_bytes, kFrameIdBytes);
}

PointCloudDescriptor decode_pointcloud_descriptor(compact::Reader& r) {
    PointCloudDescriptor d;
    d.inner = decode_tensor(r);
    d.timestamp_ns = r.u64();
    r.bytes_raw(d.field_names, sizeof d.field_names);
    for (uint16_t& o : d.field_offsets) o = r.u16();
    r.bytes_raw(d.field_dtypes, sizeof d.field_dtypes);
    d.field_count = r.u8();
    d.is_dense = r.u8();
    r.bytes_raw(d.frame_id_bytes, kFrameIdBytes);
    // A reader that ran short or failed gives a default descriptor rather than one partly filled.
    return r.ok() ? d : PointCloudDescriptor{};
}

}  // namespace tavik
