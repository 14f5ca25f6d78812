// Transform: a rigid-body transform, a translation and a rotation quaternion.
//
// For a frame F with parent P, the transform of F maps a point p given in F to
// P as translation + R(rotation) p. `a.compose(b)` applied to a point applies b
// first, then a. The quaternion is stored x, y, z, w (scalar last) and is used
// as it is: no operation but `from_matrix` and `interpolate` normalises it.
//
// A plain value: no operation allocates, locks or fails; `validate` reports a
// text for values the frame store refuses to keep.
#pragma once

#include <array>
#include <optional>
#include <string>

namespace tavik::tf {

struct Transform {
    std::array<double, 3> translation{0.0, 0.0, 0.0};
    std::array<double, 4> rotation{0.0, 0.0, 0.0, 1.0};

    static constexpr Transform identity() noexcept { return Transform{}; }

    // self * other: applies `other`, then `self`. Not renormalised.
    Transform compose(const Transform& other) const noexcept;
    // Conjugate rotation (not divided by the norm), translation -(R* t).
    Transform inverse() const noexcept;
    // From `self` (t = 0) to `other` (t = 1) on the shorter arc; t is clamped
    // to [0, 1] (NaN passes through). Rotations closer than 0.9995 in dot
    // product blend linearly and are normalised; others use slerp.
    Transform interpolate(const Transform& other, double t) const noexcept;
    // Upper-left 3 x 3 block as rotation, last column as translation; the
    // bottom row is ignored. A degenerate block gives the identity rotation.
    static Transform from_matrix(const std::array<std::array<double, 4>, 4>& m) noexcept;

    // Why the store would refuse this value: a non-finite component, a zero
    // quaternion, or a quaternion norm outside [0.5, 2]. None when acceptable.
    std::optional<std::string> validate() const;
    // The rotation divided by its norm when that norm is further than 1e-10
    // from 1; the translation unchanged. Applied to every stored transform.
    Transform renormalised() const noexcept;

    // v rotated by the rotation as stored (no normalisation).
    std::array<double, 3> rotate(const std::array<double, 3>& v) const noexcept;

    bool operator==(const Transform&) const = default;
};

// compose, inverse and rotate run in every chain lookup, once per frame: they
// are defined here so the lookup loop keeps them inline.

inline std::array<double, 3> Transform::rotate(const std::array<double, 3>& v) const noexcept {
    // c = 2 (u x v); v' = v + w c + u x c, with u the vector part.
    const double ux = rotation[0], uy = rotation[1], uz = rotation[2], w = rotation[3];
    const double cx = 2.0 * (uy * v[2] - uz * v[1]);
    const double cy = 2.0 * (uz * v[0] - ux * v[2]);
    const double cz = 2.0 * (ux * v[1] - uy * v[0]);
    return {v[0] + w * cx + (uy * cz - uz * cy), v[1] + w * cy + (uz * cx - ux * cz),
            v[2] + w * cz + (ux * cy - uy * cx)};
}

inline Transform Transform::compose(const Transform& other) const noexcept {
    const auto rt = rotate(other.translation);
    const double ax = rotation[0], ay = rotation[1], az = rotation[2], aw = rotation[3];
    const double bx = other.rotation[0], by = other.rotation[1], bz = other.rotation[2], bw = other.rotation[3];
    return Transform{{translation[0] + rt[0], translation[1] + rt[1], translation[2] + rt[2]},
                     {aw * bx + ax * bw + ay * bz - az * by, aw * by - ax * bz + ay * bw + az * bx,
                      aw * bz + ax * by - ay * bx + az * bw, aw * bw - ax * bx - ay * by - az * bz}};
}

inline Transform Transform::inverse() const noexcept {
    Transform out;
    out.rotation = {-rotation[0], -rotation[1], -rotation[2], rotation[3]};
    const auto rt = out.rotate(translation);
    out.translation = {-rt[0], -rt[1], -rt[2]};
    return out;
}

}  // namespace tavik::tf
