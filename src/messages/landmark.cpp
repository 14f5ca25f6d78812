/*
 * Defines the record operations of Landmark and LandmarkArray through the shared macro and writes
 * those of the packed Landmark3D by hand, copying each member into a local before it is encoded,
 * compared or formatted.
 */
#include "messages/landmark.hpp"

#include <fmt/format.h>

#include "core/format.hpp"

namespace tavik::msg {

TAVIK_DEFINE_RECORD_OPS(Landmark)
TAVIK_DEFINE_RECORD_OPS(LandmarkArray)

static_assert(dense_layout<Landmark3D>() && kEncodedSize<Landmark3D> == sizeof(Landmark3D));
// Packing must not cost trivial copyability, so a Landmark3D can still be moved as raw bytes.
static_assert(std::is_trivially_copyable_v<Landmark3D> && std::is_standard_layout_v<Landmark3D>);

std::string Landmark::log_summary() const {
    return fmt::format("Landmark(idx={}, {},{} vis={})", index, fixed_float(x, 1), fixed_float(y, 1),
                       fixed_float(visibility, 2));
}

// Every member is copied out by value: a packed member is never bound to a
// reference.
void Landmark3D::encode(compact::Writer& w) const {
    w.f32(float{x});
    w.f32(float{y});
    w.f32(float{z});
    w.f32(float{visibility});
    w.u32(uint32_t{index});
}

// Reads in encoding order; any reader failure discards the partly filled point and returns a zero
// point, so callers check r.ok() rather than the value.
Landmark3D Landmark3D::decode(compact::Reader& r) {
    Landmark3D l{};
    l.x = r.f32();
    l.y = r.f32();
    l.z = r.f32();
    l.visibility = r.f32();
    l.index = r.u32();
    if (!r.ok()) return {};
    return l;
}

bool Landmark3D::operator==(const Landmark3D& o) const noexcept {
    // Floats compare by value: a NaN coordinate makes a point unequal to itself, and 0.0 equals
    // -0.0.
    const float ax = x, ay = y, az = z, av = visibility, bx = o.x, by = o.y, bz = o.z, bv = o.visibility;
    const uint32_t ai = index, bi = o.index;
    return ax == bx && ay == by && az == bz && av == bv && ai == bi;
}

std::string Landmark3D::log_summary() const {
    const float vx = x, vy = y, vz = z, vis = visibility;
    const uint32_t idx = index;
    return fmt::format("Landmark3D(idx={}, {},{},{} vis={})", idx, fixed_float(vx, 1), fixed_float(vy, 1),
                       fixed_float(vz, 1), fixed_float(vis, 2));
}

std::string LandmarkArray::log_summary() const {
    return fmt::format("LandmarkArray(n={}, {}D, conf={})", num_landmarks, dimension, fixed_float(confidence, 2));
}

}  // namespace tavik::msg
