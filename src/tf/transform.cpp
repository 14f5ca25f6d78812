/*
 * Holds the heavier Transform arithmetic: blending two poses, extracting a pose from a homogeneous
 * matrix, and checking or rescaling a stored quaternion. The blending and matrix paths both end by
 * normalising the rotation. validate only reports, and checks translation before rotation.
 * renormalised rescales a copy and leaves the original alone.
 */
#include "tf/transform.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "core/format.hpp"

namespace tavik::tf {

namespace {

using Quat = std::array<double, 4>;

double norm(const Quat& q) noexcept { return std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]); }

// max that yields the other operand when one is NaN (std::fmax does exactly that).
double max_ignoring_nan(double a, double b) noexcept { return std::fmax(a, b); }

}  // namespace

Transform Transform::interpolate(const Transform& other, double t) const noexcept {
    if (t < 0.0) t = 0.0;
    if (t > 1.0) t = 1.0;
    const Quat& a = rotation;
    Quat b = other.rotation;
    const double d = a[0] * b[0] + a[1] * b[1] + a[2] * b[2] + a[3] * b[3];
    // A negative dot product means b lies in the far hemisphere; negating it gives the same
    // rotation reached over the shorter arc.
    if (d < 0.0)
        for (double& x : b) x = -x;
    const double c = std::fabs(d);

    Transform out;
    // For nearly parallel rotations sin(theta) would be tiny or zero, so the slerp division is
    // avoided; c = 1 gives theta = 0 and s = 0.
    if (c > 0.9995) {
        Quat q;
        for (int i = 0; i < 4; ++i) q[i] = a[i] + (b[i] - a[i]) * t;
        const double n = norm(q);
        for (int i = 0; i < 4; ++i) out.rotation[i] = q[i] / n;
    } else {
        const double theta = std::acos(c);
        const double s = std::sin(theta);
        // This is sin((1 - t) theta) / sin(theta) expanded as cos(t theta) - cos(theta) sin(t
        // theta) / sin(theta), with c = cos(theta); at t = 0, wa = 1 and wb = 0, giving back a.
        const double wa = std::cos(t * theta) - c * std::sin(t * theta) / s;
        const double wb = std::sin(t * theta) / s;
        for (int i = 0; i < 4; ++i) out.rotation[i] = wa * a[i] + wb * b[i];
    }
    // Translation blends linearly whichever rotation branch ran.
    for (int i = 0; i < 3; ++i)
        out.translation[i] = translation[i] + (other.translation[i] - translation[i]) * t;
    return out;
}

Transform Transform::from_matrix(const std::array<std::array<double, 4>, 4>& m) noexcept {
    Transform out;
    out.translation = {m[0][3], m[1][3], m[2][3]};
    // The branch follows the dominant component so the divisor s stays away from zero: a positive
    // trace means w dominates, and otherwise the largest diagonal entry picks x, y or z.
    const double trace = m[0][0] + m[1][1] + m[2][2];
    double x, y, z, w;
    if (trace > 0.0) {
        // Here sqrt(trace + 1) = 2w, so s = 1 / (4w). The inner fmax clamps a negative radicand
        // and the outer keeps s finite. For the identity block the trace is 3, the root is 2, s =
        // 0.25 and w = 1.
        const double s = 0.5 / max_ignoring_nan(std::sqrt(max_ignoring_nan(trace + 1.0, 0.0)), 1e-12);
        x = (m[2][1] - m[1][2]) * s;
        y = (m[0][2] - m[2][0]) * s;
        z = (m[1][0] - m[0][1]) * s;
        w = 0.25 / s;
    } else if (m[0][0] > m[1][1] && m[0][0] > m[2][2]) {
        // Here s = 4x; a half turn about x has diagonal 1, -1, -1, so the radicand is 4, s = 4 and
        // x = 1.
        const double s =
            2.0 * max_ignoring_nan(std::sqrt(max_ignoring_nan(1.0 + m[0][0] - m[1][1] - m[2][2], 0.0)), 1e-12);
        x = 0.25 * s;
        y = (m[0][1] + m[1][0]) / s;
        z = (m[0][2] + m[2][0]) / s;
        w = (m[2][1] - m[1][2]) / s;
    } else if (m[1][1] > m[2][2]) {
        const double s =
            2.0 * max_ignoring_nan(std::sqrt(max_ignoring_nan(1.0 + m[1][1] - m[0][0] - m[2][2], 0.0)), 1e-12);
        x = (m[0][1] + m[1][0]) / s;
        y = 0.25 * s;
        z = (m[1][2] + m[2][1]) / s;
        w = (m[0][2] - m[2][0]) / s;
    } else {
        const double s =
            2.0 * max_ignoring_nan(std::sqrt(max_ignoring_nan(1.0 + m[2][2] - m[0][0] - m[1][1], 0.0)), 1e-12);
        x = (m[0][2] + m[2][0]) / s;
        y = (m[1][2] + m[2][1]) / s;
        z = 0.25 * s;
        w = (m[1][0] - m[0][1]) / s;
    }
    const double n = std::sqrt(x * x + y * y + z * z + w * w);
    // A near-zero norm falls back to the identity rotation rather than dividing by it.
    if (n > 1e-10)
        out.rotation = {x / n, y / n, z / n, w / n};
    else
        out.rotation = {0.0, 0.0, 0.0, 1.0};
    return out;
}

std::optional<std::string> Transform::validate() const {
    static constexpr const char* kAxes[] = {"x", "y", "z", "w"};
    for (int i = 0; i < 3; ++i)
        if (!std::isfinite(translation[i]))
            return fmt::format("translation.{} is {} (must be finite)", kAxes[i], display_float(translation[i]));
    for (int i = 0; i < 4; ++i)
        if (!std::isfinite(rotation[i]))
            return fmt::format("rotation.{} is {} (must be finite)", kAxes[i], display_float(rotation[i]));
    const Quat& q = rotation;
    const double s = q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3];
    // Tested before the norm range so an all-zero rotation gets its own message.
    if (s < 1e-20) return std::string("rotation is zero quaternion [0,0,0,0]");
    const double n = std::sqrt(s);
    // Finite components can still overflow s to infinity; the range test then refuses the value.
    if (!(n >= 0.5 && n <= 2.0))
        return fmt::format("rotation quaternion norm {} is outside valid range [0.5, 2.0]", short_float(n));
    return std::nullopt;
}

Transform Transform::renormalised() const noexcept {
    Transform out = *this;
    const double n = norm(rotation);
    // Norms within 1e-10 of 1 are left as they are, so an already-unit quaternion comes back bit
    // for bit.
    if (std::fabs(n - 1.0) > 1e-10)
        for (double& x : out.rotation) x /= n;
    return out;
}

}  // namespace tavik::tf
